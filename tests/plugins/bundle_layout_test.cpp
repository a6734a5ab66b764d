// Every bundle the build makes must load like a third-party one: the
// layout the VST3 loader expects and nothing exported but the entry points.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/test_plugins.h"
#include "support/child_process.h"

namespace vell {
namespace {

namespace fs = std::filesystem;
namespace tp = testplugins;

// The DPF synth bundle is added by hand because its name is kept apart from the kBundleContents
// table.
std::vector<std::string> allBundles() {
    std::vector<std::string> bundles;
    for (const auto& contents : tp::kBundleContents) bundles.push_back(contents.bundle);
    bundles.push_back(tp::kDpfSynthBundle);
    return bundles;
}

// On a 64-bit x86 machine this gives "x86_64-linux", the folder name VST3 prescribes for the
// module.
std::string machineFolder() {
    utsname names{};
    uname(&names);
    return std::string(names.machine) + "-linux";
}

// Looks at one level only. A set makes the comparison independent of directory order; a missing
// folder throws.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class BundleLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(BundleLayout, HoldsOnlyTheModuleForThisMachine) {
    const fs::path bundle = tp::bundlePath(GetParam());
    // Stops here if the bundle is missing, before entriesOf() would throw on it.
    ASSERT_TRUE(fs::is_directory(bundle)) << bundle;
    // Each level is compared as a whole set, so a stray file fails the test just as a missing one
    // does.
    EXPECT_EQ(entriesOf(bundle), std::set<std::string>{"Contents"});
    EXPECT_EQ(entriesOf(bundle / "Contents"), std::set<std::string>{machineFolder()});
    const fs::path module = bundle / "Contents" / machineFolder() / (GetParam() + ".so");
    EXPECT_EQ(entriesOf(module.parent_path()), std::set<std::string>{module.filename().string()});
    EXPECT_TRUE(fs::is_regular_file(module));
}

TEST_P(BundleLayout, ExportsExactlyTheThreeEntryPoints) {
    const fs::path module =
        fs::path(tp::bundlePath(GetParam())) / "Contents" / machineFolder() / (GetParam() + ".so");
    // -D reads the dynamic symbol table, which is what a loader sees, and --defined-only leaves
    // out the symbols the module imports.
    test::ProcessResult nm = test::runProcess({VELL_NM, "-D", "--defined-only", module.string()});
    ASSERT_EQ(nm.exitStatus, 0) << nm.err;
    std::set<std::string> symbols;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        // "address type name"; only the name matters.
        auto space = line.rfind(' ');
        // From "0000000000001139 T ModuleExit" this keeps "ModuleExit"; a line without a space is
        // passed over.
        if (space != std::string::npos) symbols.insert(line.substr(space + 1));
    }
    EXPECT_EQ(symbols, (std::set<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit"}));
}

// The bundle name becomes part of the test name, so it must be unique and made of characters
// googletest accepts there.
INSTANTIATE_TEST_SUITE_P(AllBundles, BundleLayout, ::testing::ValuesIn(allBundles()),
                         [](const auto& bundle) { return bundle.param; });

}  // namespace
}  // namespace vell
