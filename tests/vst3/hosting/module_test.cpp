/*
 * Loads fake VST3 modules through Module::create and checks the order in which entry, factory and
 * exit calls happen and how long the shared object stays loaded. LoggedModule opens the same
 * library first and hands it a callback, so the library's calls land in the shared moduleCalls
 * vector, which is cleared before each path is tried. The plain tests hold no handle of their own,
 * so they can see the library being unloaded.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_modules.h"
#include "vst3/hosting/module.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

using vell::vst3::Module;

std::vector<std::string> moduleCalls;

extern "C" void recordModuleCall(const char* call) { moduleCalls.emplace_back(call); }

// RTLD_NOLOAD makes dlopen succeed only for a library that is already loaded, but that success
// still adds a reference. It is dropped at once, or the probe itself would keep the library
// loaded.
bool isLoaded(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// Keeps the fixture loaded by the test itself so that its log survives the
// module and can be attached before the loader runs.
class LoggedModule : public ::testing::Test {
protected:
    void SetUp() override {
        handle = dlopen(library.c_str(), RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto setLog = reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(handle, "fakeModuleSetLog"));
        ASSERT_NE(setLog, nullptr);
        setLog(recordModuleCall);
        moduleCalls.clear();
    }
    void TearDown() override {
        if (handle != nullptr) dlclose(handle);
    }

    const std::string library = fakeModule("fake_module_complete");
    void* handle = nullptr;
};

TEST_F(LoggedModule, EntryRunsBeforeTheFactoryAndExitAfterTheFactoryIsReleased) {
    TempDir dir;
    // The callback was set in the library the fixture opened, so the bundle path can give the
    // expected calls only if it leads to that same loaded library.
    for (const std::string& path : {makeBundle(dir.path(), "Fake", library), library}) {
        SCOPED_TRACE(path);
        moduleCalls.clear();
        std::string error;
        Module::Ptr module = Module::create(path, error);
        ASSERT_TRUE(module) << error;
        EXPECT_EQ(module->getPath(), path);
        EXPECT_EQ(module->getFactory().info().vendor(), "Fake Module Maker");
        EXPECT_EQ(moduleCalls, (std::vector<std::string>{"ModuleEntry", "GetPluginFactory"}));
        auto entryHandleSet = reinterpret_cast<bool (*)()>(dlsym(handle, "fakeModuleEntryHandleSet"));
        EXPECT_TRUE(entryHandleSet());
        module.reset();
        EXPECT_EQ(moduleCalls, (std::vector<std::string>{"ModuleEntry", "GetPluginFactory",
                                                         "factory destroyed", "ModuleExit"}));
    }
}

TEST(Module, SharedObjectStaysLoadedWhileAnyPointerLives) {
    const std::string library = fakeModule("fake_module_complete");
    // Precondition for the last check: if something else already held the library, it would stay
    // loaded after both pointers are gone.
    ASSERT_FALSE(isLoaded(library));
    std::string error;
    Module::Ptr first = Module::create(library, error);
    ASSERT_TRUE(first) << error;
    Module::Ptr second = first;
    first.reset();
    EXPECT_TRUE(isLoaded(library));
    EXPECT_EQ(second->getFactory().classInfos().size(), 3u);
    second.reset();
    EXPECT_FALSE(isLoaded(library));
}

TEST(Module, AcceptsABundlePathWithATrailingSlashAndARelativeLibraryPath) {
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Slash", fakeModule("fake_module_complete"));
    std::string error;
    Module::Ptr module = Module::create(bundle + "/", error);
    ASSERT_TRUE(module) << error;
    const std::string& library = module->getLibraryPath();
    // rfind from position 0 matches only at the start, so this is a prefix test. It also shows
    // that the slash passed in is not doubled, as in "Slash.vst3//Contents/".
    EXPECT_EQ(library.rfind(bundle + "/Contents/", 0), 0u) << library;
    EXPECT_TRUE(library.ends_with("-linux/Slash.so")) << library;

    const auto cwd = std::filesystem::current_path();
    // dlopen looks up a name without a slash in the library search path, not in the working
    // directory, so the loader has to turn the bare name into a path. The directory belongs to the
    // whole process and is put back before anything is checked.
    std::filesystem::current_path(std::filesystem::path(fakeModule("fake_module_complete")).parent_path());
    Module::Ptr relative = Module::create("fake_module_complete.so", error);
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(relative) << error;
}

}  // namespace
}  // namespace vell::test
