#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "vst3/bundle_search.h"
#include "support/temp_dir.h"

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void makeFolder(const std::string& path) { fs::create_directories(path); }
void makeFile(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).put('x');
}

// A tree with a bundle at each depth, a bundle reached twice (by a link to it
// and by a link to its folder), a link loop, a ".vst3" file module, a plain
// file and an empty ".vst3"-less folder.
class BundleTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path()).string();
        makeFolder(root + "/a/Top.vst3/Contents/x86_64-linux");
        makeFolder(root + "/a/deep/er/Deep.vst3/Contents");
        // A bundle is not searched for bundles inside it.
        makeFolder(root + "/a/Top.vst3/Contents/Inner.vst3");
        makeFile(root + "/a/Single.vst3");
        makeFile(root + "/a/readme.txt");
        makeFolder(root + "/a/empty");
        fs::create_symlink(root + "/a/Top.vst3", root + "/a/Alias.vst3");
        fs::create_symlink(root + "/a/deep", root + "/a/deepLink");
        fs::create_symlink(root + "/a", root + "/a/deep/loop");
        makeFolder(root + "/b/Other.vst3");
    }

    TempDir dir;
    std::string root;
};

TEST_F(BundleTree, FindsEachBundleOnceByItsCanonicalPath) {
    const std::vector<std::string> expected = {root + "/a/Single.vst3", root + "/a/Top.vst3",
                                               root + "/a/deep/er/Deep.vst3"};
    EXPECT_EQ(findVst3Bundles({root + "/a"}), expected);
    // Trailing slashes, a second way in, and a root given twice change nothing.
    EXPECT_EQ(findVst3Bundles({root + "/a//", root + "/a/deepLink", root + "/a"}), expected);
}

TEST_F(BundleTree, MergesSeveralFoldersInPathOrderAndPassesOverMissingOnes) {
    const std::vector<std::string> expected = {root + "/a/Single.vst3", root + "/a/Top.vst3",
                                               root + "/a/deep/er/Deep.vst3", root + "/b/Other.vst3"};
    EXPECT_EQ(findVst3Bundles({root + "/b", root + "/missing", root + "/a"}), expected);
    EXPECT_TRUE(findVst3Bundles({root + "/a/empty", root + "/a/readme.txt"}).empty());
}

TEST_F(BundleTree, TellsModulesFromFoldersOfModules) {
    struct Case {
        std::string path;
        bool module;
    };
    const Case cases[] = {
        {root + "/a/Top.vst3", true},       {root + "/a/Top.vst3/", true},
        {root + "/a/Alias.vst3", true},     {root + "/a/Single.vst3", true},
        {root + "/a/readme.txt", true},     {root + "/missing.vst3", true},
        {root + "/a/Top.vst3/..", false},   {root + "/a", false},
        {root + "/a/", false},              {root + "/a/empty", false},
        {root + "/b/Other.vst3", true},  // named as a bundle, though it has no Contents
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isVst3ModulePath(c.path), c.module);
    }
    // A folder with Contents is a bundle whatever its name.
    makeFolder(root + "/Plain/Contents");
    EXPECT_TRUE(isVst3ModulePath(root + "/Plain"));
}

// Restores one environment variable when it goes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(StandardVst3Folders, HomeThenSystemThenEachEntryOfVst3Path) {
    struct Case {
        const char* home;
        const char* vst3Path;
        std::vector<std::string> folders;
    };
    const Case cases[] = {
        {"/home/u", nullptr, {"/home/u/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"}},
        {nullptr, "", {"/usr/lib/vst3", "/usr/local/lib/vst3"}},
        {"", "/x", {"/usr/lib/vst3", "/usr/local/lib/vst3", "/x"}},
        {"/h", ":/x::/y/:", {"/h/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3", "/x", "/y/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + (c.vst3Path ? c.vst3Path : "(unset)"));
        ScopedEnv home("HOME", c.home);
        ScopedEnv path("VST3_PATH", c.vst3Path);
        EXPECT_EQ(standardVst3Folders(), c.folders);
    }
}

}  // namespace
}  // namespace vell
