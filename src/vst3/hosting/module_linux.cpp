/*
 * Turns a module path into a loaded shared object and its factory. moduleLibraryPath resolves a
 * bundle folder or a plain file to the object to load; create then opens it, looks up three
 * exports, calls the entry function and asks for the factory. A failure undoes just the steps that
 * had succeeded and returns null with a reason. The destructor performs the full undo for a module
 * that loaded completely.
 */
#include "vst3/hosting/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vell::vst3 {
namespace {

using EntryFunction = bool (*)(void*);
using FactoryFunction = Steinberg::IPluginFactory* (*)();

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// dlerror clears the error it returns, so a failure's text can be read only once; a second read
// gives the fallback.
std::string loaderText() {
    const char* text = dlerror();
    return text != nullptr ? text : "no reason given";
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The shared object inside a bundle: Contents/<machine>-linux/<Name>.so,
// Name being the bundle's folder name without ".vst3".
bool bundleLibrary(const std::string& bundle, std::string& library, std::string& reason) {
    // For "/plugins/Echo.vst3/" on an x86_64 machine the trailing slash goes, name becomes Echo,
    // and the library is /plugins/Echo.vst3/Contents/x86_64-linux/Echo.so.
    std::string folder = bundle;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which takes the whole
    // text.
    std::string name = folder.substr(folder.find_last_of('/') + 1);
    // The size must exceed 5, so a folder called just ".vst3" keeps its name instead of ending up
    // empty.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vst3") == 0) {
        name.resize(name.size() - 5);
    }
    if (!isDirectory(folder + "/Contents")) {
        reason = "it is a folder without a Contents folder, not a VST3 bundle";
        return false;
    }
    utsname machine{};
    if (::uname(&machine) != 0) {
        reason = std::string("the machine name is unknown: ") + std::strerror(errno);
        return false;
    }
    const std::string relative =
        "Contents/" + std::string(machine.machine) + "-linux/" + name + ".so";
    library = folder + "/" + relative;
    if (!isRegularFile(library)) {
        reason = "the bundle has no " + relative;
        return false;
    }
    return true;
}

// A symbol as a function pointer; dlsym hands out object pointers, which
// POSIX guarantees to be convertible.
template <class Function>
Function lookUp(void* handle, const char* name, std::string& reason) {
    // Drops any older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        reason = std::string("the shared object does not export ") + name + " (" + loaderText() + ")";
        return nullptr;
    }
    Function function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

}  // namespace

bool moduleLibraryPath(const std::string& modulePath, std::string& library, std::string& reason) {
    struct stat info {};
    if (::stat(modulePath.c_str(), &info) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) return bundleLibrary(modulePath, library, reason);
    if (!S_ISREG(info.st_mode)) {
        reason = "it is neither a bundle folder nor a shared object";
        return false;
    }
    // Without a slash dlopen would search the library path instead.
    library = modulePath.find('/') == std::string::npos ? "./" + modulePath : modulePath;
    return true;
}

Module::Module(std::string modulePath, std::string sharedObject, void* dlHandle,
               ExitFunction exitFunction, PluginFactory pluginFactory)
    : path(std::move(modulePath)),
      libraryPath(std::move(sharedObject)),
      handle(dlHandle),
      moduleExit(exitFunction),
      factory(std::move(pluginFactory)) {}

// Members are destroyed only after this body has run, which would release the factory once its
// code was gone; hence the explicit reset.
Module::~Module() {
    // The factory goes first, then the module is told it is done, and only
    // then is its code unmapped.
    factory = PluginFactory({});
    moduleExit();
    dlclose(handle);
}

Module::Ptr Module::create(const std::string& modulePath, std::string& error) {
    const auto fail = [&](const std::string& reason) {
        error = "cannot load VST3 module " + quoted(modulePath) + ": " + reason;
        return nullptr;
    };
    if (modulePath.empty()) return fail("no path given");

    std::string sharedObject;
    if (std::string reason; !moduleLibraryPath(modulePath, sharedObject, reason)) return fail(reason);

    // RTLD_LOCAL keeps the module's symbols from resolving references in objects loaded later, so
    // modules can export the same names. RTLD_LAZY puts off binding functions until they are first
    // called.
    void* dlHandle = dlopen(sharedObject.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (dlHandle == nullptr) return fail("dlopen failed: " + loaderText());

    std::string reason;
    const auto entry = lookUp<EntryFunction>(dlHandle, "ModuleEntry", reason);
    // Each lookup runs only if the one before it succeeded, so reason names the first missing
    // export and a null getFactory stands for a failure of any of the three.
    const auto exitFunction = entry ? lookUp<ExitFunction>(dlHandle, "ModuleExit", reason) : nullptr;
    const auto getFactory =
        exitFunction ? lookUp<FactoryFunction>(dlHandle, "GetPluginFactory", reason) : nullptr;
    if (getFactory == nullptr) {
        dlclose(dlHandle);
        return fail(reason);
    }
    if (!entry(dlHandle)) {
        // An entry that refused is not paired with ModuleExit; only the mapping is undone.
        dlclose(dlHandle);
        return fail("ModuleEntry returned false");
    }
    Steinberg::IPluginFactory* pluginFactory = getFactory();
    if (pluginFactory == nullptr) {
        // The entry has succeeded by now, so the module gets its exit call before it is unmapped.
        exitFunction();
        dlclose(dlHandle);
        return fail("GetPluginFactory returned no factory");
    }
    // The constructor is private, so make_shared could not call it. adopt takes over the reference
    // that getFactory returned.
    return Ptr(new Module(modulePath, sharedObject, dlHandle, exitFunction,
                          PluginFactory(ComPtr<Steinberg::IPluginFactory>::adopt(pluginFactory))));
}

}  // namespace vell::vst3
