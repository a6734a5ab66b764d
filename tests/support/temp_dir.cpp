#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <system_error>

namespace vell::test {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = ::testing::TempDir() + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a directory from " << pattern;
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace vell::test
