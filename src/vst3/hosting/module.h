#pragma once

#include <memory>
#include <string>

#include "vst3/hosting/plugin_factory.h"

namespace vell::vst3 {

// The shared object that Module::create would load for `modulePath`, without
// loading it; false with the reason when there is none.
bool moduleLibraryPath(const std::string& modulePath, std::string& library, std::string& reason);

// One loaded VST3 module: the shared object, its entry having been called,
// and its plug-in factory. The shared object stays loaded while any shared
// pointer to the module lives; everything created from the factory must be
// released before the last one goes.
//
// Thread: control; loading and unloading run the module's own start-up and
// shut-down code.
class Module {
public:
    using Ptr = std::shared_ptr<Module>;

    // Loads a bundle (Name.vst3/Contents/<machine>-linux/Name.so) or the
    // shared object itself. Null on failure, with a text in `error` that
    // names the path and what failed (the dynamic loader's own words where it
    // gave any).
    static Ptr create(const std::string& path, std::string& error);

    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const PluginFactory& getFactory() const { return factory; }
    // The path as given to create, and the shared object actually loaded.
    const std::string& getPath() const { return path; }
    const std::string& getLibraryPath() const { return libraryPath; }

private:
    using ExitFunction = bool (*)();

    Module(std::string modulePath, std::string sharedObject, void* dlHandle,
           ExitFunction exitFunction, PluginFactory pluginFactory);

    std::string path;
    std::string libraryPath;
    void* handle;
    ExitFunction moduleExit;
    PluginFactory factory;
};

}  // namespace vell::vst3
