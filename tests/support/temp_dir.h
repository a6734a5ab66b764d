#pragma once

#include <filesystem>
#include <string>

namespace vell::test {

// A fresh directory under the test's temporary directory, removed with
// everything in it when the object goes. A failure to create it fails the
// current test.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace vell::test
