// A shared object that looks like a VST3 module to a varying degree, chosen
// at build time:
//   FAKE_MODULE_EXPORTS_ENTRY   exports ModuleEntry and ModuleExit
//   FAKE_MODULE_EXPORTS_FACTORY exports GetPluginFactory
//   FAKE_MODULE_ENTRY_RESULT    what ModuleEntry returns
//   FAKE_MODULE_HAS_FACTORY     GetPluginFactory returns a factory (else null)
//   FAKE_MODULE_FAULT           1: ModuleEntry crashes, 2: ModuleEntry never
//                               returns, 3: ModuleExit crashes
//   FAKE_MODULE_CONTROLLERS_ONLY the factory lists one controller class only;
//                               otherwise two audio classes around a
//                               controller class (see fake_modules.h)
// A test that loads it itself first can hand it a log through
// fakeModuleSetLog and read the order of the loader's calls.
#include <unistd.h>

#include <cstring>

#include <pluginterfaces/base/ipluginbase.h>

#include "vst3/hosting/funknown_impl.h"

// The C linkage keeps each name unmangled, so it can be looked up by its plain string, and default
// visibility exports it even from a build that hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using LogFunction = void (*)(const char*);
// Null until fakeModuleSetLog is called, so a module loaded without a log runs silently.
LogFunction logFunction = nullptr;

void log(const char* call) {
    if (logFunction != nullptr) logFunction(call);
}

// Written only by ModuleEntry, after its fault branches. It stays null in a build without
// ModuleEntry, and ModuleExit does not reset it.
[[maybe_unused]] void* entryHandle = nullptr;

// One row of the class table. getClassInfo and getClassInfo2 both read from it, so their answers
// for an index agree.
struct FakeClass {
    Steinberg::TUID id;
    const char* category;
    const char* name;
    const char* subCategories;
    const char* vendor;
    const char* version;
};

#if FAKE_MODULE_CONTROLLERS_ONLY
const FakeClass kClasses[] = {
    {INLINE_UID(0x0C0C0C0C, 0, 0, 1), "Component Controller Class", "Fake Controller", "", "", "1"},
};
#else
// The controller sits between the audio classes, so an index among audio classes differs from the
// factory index: "Fake Effect" is the second audio class but has index 2. Its sub-categories hold
// only near misses of "Instrument"; a substring search would wrongly match "Instrumental", while
// comparing whole, case-sensitive parts matches "Fake Synth" alone.
const FakeClass kClasses[] = {
    {INLINE_UID(0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF), "Audio Module Class",
     "Fake Synth", "Fx|Instrument", "", "1.2.3"},
    {INLINE_UID(0x0C0C0C0C, 0, 0, 1), "Component Controller Class", "Fake Controller", "", "",
     "1.2.3"},
    {INLINE_UID(0xFFEEDDCC, 0xBBAA9988, 0x77665544, 0x33221100), "Audio Module Class",
     "Fake Effect", "Instrumental|instrument|Fx", "Other Maker", "0.9"},
};
#endif

class FakeFactory : public vell::vst3::FUnknownImpl<Steinberg::IPluginFactory2> {
public:
    // Shows when the last reference went, so a test can compare that moment with the ModuleExit
    // entry.
    ~FakeFactory() override { log("factory destroyed"); }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queried, void** obj) override {
        // The base template is given IPluginFactory2 alone, so the id of its parent interface is
        // matched here. The reference is taken for the caller, who must release it.
        if (std::memcmp(queried, Steinberg::IPluginFactory::iid.toTUID(), sizeof(Steinberg::TUID)) == 0) {
            addRef();
            *obj = static_cast<Steinberg::IPluginFactory2*>(this);
            return Steinberg::kResultOk;
        }
        return FUnknownImpl::queryInterface(queried, obj);
    }
    Steinberg::tresult PLUGIN_API getFactoryInfo(Steinberg::PFactoryInfo* info) override {
        *info = Steinberg::PFactoryInfo("Fake Module Maker", "", "", 0);
        return Steinberg::kResultOk;
    }
    Steinberg::int32 PLUGIN_API countClasses() override {
        // Follows whichever table was compiled in: 1 for the controller-only build, otherwise 3.
        return static_cast<Steinberg::int32>(sizeof kClasses / sizeof kClasses[0]);
    }
    Steinberg::tresult PLUGIN_API getClassInfo(Steinberg::int32 index,
                                              Steinberg::PClassInfo* info) override {
        // Valid indices run from 0 to countClasses() - 1; for others *info is left untouched.
        if (index < 0 || index >= countClasses()) return Steinberg::kInvalidArgument;
        const FakeClass& c = kClasses[index];
        *info = Steinberg::PClassInfo(c.id, Steinberg::PClassInfo::kManyInstances, c.category, c.name);
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API getClassInfo2(Steinberg::int32 index,
                                               Steinberg::PClassInfo2* info) override {
        if (index < 0 || index >= countClasses()) return Steinberg::kInvalidArgument;
        const FakeClass& c = kClasses[index];
        *info = Steinberg::PClassInfo2(c.id, Steinberg::PClassInfo::kManyInstances, c.category,
                                       c.name, 0, c.subCategories, c.vendor, c.version,
                                       "VST 3.7.2");
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::FIDString, Steinberg::FIDString,
                                                void** obj) override {
        *obj = nullptr;
        // The classes can be listed but not created: each request gets null and a failure,
        // whatever id it names.
        return Steinberg::kResultFalse;
    }
};

}  // namespace

FAKE_EXPORT void fakeModuleSetLog(LogFunction function);
FAKE_EXPORT bool fakeModuleEntryHandleSet();
// The three module functions are declared in every build but defined only under their macros. A
// declaration alone exports nothing, so a lookup of an undefined one fails.
FAKE_EXPORT bool ModuleEntry(void* handle);
FAKE_EXPORT bool ModuleExit();
FAKE_EXPORT Steinberg::IPluginFactory* GetPluginFactory();

// Keeps the bare pointer, so the function must stay callable until the module has made its last
// log call. Null switches logging off.
FAKE_EXPORT void fakeModuleSetLog(LogFunction function) { logFunction = function; }

FAKE_EXPORT bool fakeModuleEntryHandleSet() { return entryHandle != nullptr; }

#if FAKE_MODULE_EXPORTS_ENTRY
FAKE_EXPORT bool ModuleEntry(void* handle) {
    // Logged before the fault branches, so the call is recorded even if it then crashes or hangs.
    log("ModuleEntry");
#if FAKE_MODULE_FAULT == 1
    __builtin_trap();
#elif FAKE_MODULE_FAULT == 2
    // pause() returns once a signal handler has run, so the loop is what keeps this call from ever
    // finishing.
    for (;;) ::pause();
#endif
    entryHandle = handle;
    return FAKE_MODULE_ENTRY_RESULT;
}

FAKE_EXPORT bool ModuleExit() {
    log("ModuleExit");
#if FAKE_MODULE_FAULT == 3
    __builtin_trap();
#endif
    return true;
}
#endif

#if FAKE_MODULE_EXPORTS_FACTORY
FAKE_EXPORT Steinberg::IPluginFactory* GetPluginFactory() {
    log("GetPluginFactory");
#if FAKE_MODULE_HAS_FACTORY
    // Each call creates a new factory whose first reference passes to the caller; releasing it
    // leads to the "factory destroyed" entry.
    return new FakeFactory;
#else
    return nullptr;
#endif
}
#endif
