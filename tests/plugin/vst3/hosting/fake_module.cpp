// A shared object that looks like a VST3 module to a varying degree, chosen
// at build time:
//   FAKE_MODULE_EXPORTS_ENTRY   exports ModuleEntry and ModuleExit
//   FAKE_MODULE_EXPORTS_FACTORY exports GetPluginFactory
//   FAKE_MODULE_ENTRY_RESULT    what ModuleEntry returns
//   FAKE_MODULE_HAS_FACTORY     GetPluginFactory returns a factory (else null)
// A test that loads it itself first can hand it a log through
// fakeModuleSetLog and read the order of the loader's calls.
#include <pluginterfaces/base/ipluginbase.h>

#include "plugin/vst3/hosting/funknown_impl.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using LogFunction = void (*)(const char*);
LogFunction logFunction = nullptr;

void log(const char* call) {
    if (logFunction != nullptr) logFunction(call);
}

[[maybe_unused]] void* entryHandle = nullptr;

class EmptyFactory : public Steinberg::FUnknownImpl<Steinberg::IPluginFactory> {
public:
    ~EmptyFactory() override { log("factory destroyed"); }
    Steinberg::tresult PLUGIN_API getFactoryInfo(Steinberg::PFactoryInfo* info) override {
        *info = Steinberg::PFactoryInfo("Fake Module Maker", "", "", 0);
        return Steinberg::kResultOk;
    }
    Steinberg::int32 PLUGIN_API countClasses() override { return 0; }
    Steinberg::tresult PLUGIN_API getClassInfo(Steinberg::int32, Steinberg::PClassInfo*) override {
        return Steinberg::kInvalidArgument;
    }
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::FIDString, Steinberg::FIDString,
                                                void** obj) override {
        *obj = nullptr;
        return Steinberg::kResultFalse;
    }
};

}  // namespace

FAKE_EXPORT void fakeModuleSetLog(LogFunction function);
FAKE_EXPORT bool fakeModuleEntryHandleSet();
FAKE_EXPORT bool ModuleEntry(void* handle);
FAKE_EXPORT bool ModuleExit();
FAKE_EXPORT Steinberg::IPluginFactory* GetPluginFactory();

FAKE_EXPORT void fakeModuleSetLog(LogFunction function) { logFunction = function; }

FAKE_EXPORT bool fakeModuleEntryHandleSet() { return entryHandle != nullptr; }

#if FAKE_MODULE_EXPORTS_ENTRY
FAKE_EXPORT bool ModuleEntry(void* handle) {
    log("ModuleEntry");
    entryHandle = handle;
    return FAKE_MODULE_ENTRY_RESULT;
}

FAKE_EXPORT bool ModuleExit() {
    log("ModuleExit");
    return true;
}
#endif

#if FAKE_MODULE_EXPORTS_FACTORY
FAKE_EXPORT Steinberg::IPluginFactory* GetPluginFactory() {
    log("GetPluginFactory");
#if FAKE_MODULE_HAS_FACTORY
    return new EmptyFactory;
#else
    return nullptr;
#endif
}
#endif
