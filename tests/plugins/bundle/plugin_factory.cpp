/*
 * Offers the bundle's class table, kBundleFactory, to the host through the three versions of
 * IPluginFactory. One static object answers every call: acquirePluginFactory() counts a reference
 * and hands it out, the class info calls look up a row by index through classAt(), and
 * createInstance() finds one by class id. The table is constant and read without a lock; what
 * changes is the atomic reference count and the host context under its mutex. A context given to
 * setHostContext() comes out again through factoryHostContext().
 */
#include "bundle/plugin_factory.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "pluginterfaces/base/ustring.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/vsttypes.h"

namespace vell::testplugins {
namespace {

using namespace Steinberg;

// A TUID parameter decays to a pointer, so the size has to come from the type: sizeof(TUID) is 16,
// while sizeof out would be the size of a pointer.
void copyId(const ClassInfo& info, TUID out) { std::memcpy(out, info.tag, sizeof(TUID)); }

// VST3 interfaces have no virtual destructor by design (objects delete
// themselves in release()), which -Wnon-virtual-dtor would flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// One object for the module's lifetime: references are counted so that a
// host sees ordinary COM behaviour, but the last release does not delete it.
class PluginFactory final : public IPluginFactory3 {
public:
    // Keeps a reference, not a copy, so the description must outlive the factory.
    explicit PluginFactory(const FactoryDescription& classes) : description(classes) {}

    tresult PLUGIN_API queryInterface(const TUID requested, void** obj) override {
        if (obj == nullptr) return kInvalidArgument;
        if (FUnknownPrivate::iidEqual(requested, FUnknown::iid) ||
            FUnknownPrivate::iidEqual(requested, IPluginFactory::iid) ||
            FUnknownPrivate::iidEqual(requested, IPluginFactory2::iid) ||
            FUnknownPrivate::iidEqual(requested, IPluginFactory3::iid)) {
            // The interfaces form a single chain of inheritance, so the same pointer serves all
            // four ids. The reference added here belongs to the caller.
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // fetch_add returns the old value, so the first addRef() on a fresh factory returns 0 + 1 = 1.
    uint32 PLUGIN_API addRef() override { return references.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32 PLUGIN_API release() override { return references.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        if (info == nullptr) return kInvalidArgument;
        *info =
            PFactoryInfo(description.vendor, description.url, description.email, Vst::kDefaultFactoryFlags);
        return kResultOk;
    }

    int32 PLUGIN_API countClasses() override { return static_cast<int32>(description.classes.size()); }

    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
        const ClassInfo* entry = classAt(index);
        // Covers an index out of range as well as a null `info`; the host's structure is left
        // untouched in both cases.
        if (entry == nullptr || info == nullptr) return kInvalidArgument;
        TUID cid;
        copyId(*entry, cid);
        *info = PClassInfo(cid, PClassInfo::kManyInstances, entry->category, entry->name);
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
        const ClassInfo* entry = classAt(index);
        if (entry == nullptr || info == nullptr) return kInvalidArgument;
        TUID cid;
        copyId(*entry, cid);
        *info = PClassInfo2(cid, PClassInfo::kManyInstances, entry->category, entry->name, 0,
                            entry->subCategories, entry->vendor, entry->version, kVstVersionString);
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
        const ClassInfo* entry = classAt(index);
        if (entry == nullptr || info == nullptr) return kInvalidArgument;
        TUID cid;
        copyId(*entry, cid);
        // PClassInfoW takes name, vendor and versions as UTF-16, so these are widened into local
        // buffers first; category and subcategories stay char strings.
        UString128 name(entry->name);
        UString128 vendor(entry->vendor);
        UString128 version(entry->version);
        UString128 sdkVersion(kVstVersionString);
        *info = PClassInfoW(cid, PClassInfo::kManyInstances, entry->category, name, 0, entry->subCategories,
                            vendor, version, sdkVersion);
        return kResultOk;
    }

    tresult PLUGIN_API createInstance(FIDString cid, FIDString interfaceId, void** obj) override {
        if (obj == nullptr) return kInvalidArgument;
        *obj = nullptr;
        // The result was cleared just before, so every failure from here on leaves the host with
        // null rather than an old pointer.
        if (cid == nullptr || interfaceId == nullptr) return kInvalidArgument;
        for (const FactoryClass& entry : description.classes) {
            // The class id is 16 raw bytes despite its string type. It may contain zero bytes, at
            // which a string comparison would stop early.
            if (std::memcmp(cid, entry.info->tag, sizeof(TUID)) != 0) continue;
            FUnknown* object = entry.create(entry.context);
            // A known class that could not be created is told apart from an unknown id, which ends
            // in kNoInterface.
            if (object == nullptr) return kInternalError;
            tresult result = object->queryInterface(interfaceId, obj);
            // Drops the reference that create() returned. After a successful query the host's own
            // reference remains; after a failed one nothing else holds the new object.
            object->release();
            return result;
        }
        return kNoInterface;
    }

    // Kept for the controllers, which look for the host's run loop in it.
    tresult PLUGIN_API setHostContext(FUnknown* context) override {
        const std::lock_guard lock(contextMutex);
        // The smart pointer takes a reference to the new context and releases the previous one,
        // with the lock held. Null clears it.
        hostContext = context;
        return kResultOk;
    }

    IPtr<FUnknown> currentHostContext() {
        const std::lock_guard lock(contextMutex);
        // The copy is made under the lock and holds its own reference, so it stays valid if
        // another thread replaces the context right after.
        return hostContext;
    }

private:
    const ClassInfo* classAt(int32 index) const {
        // With two classes, 0 and 1 are valid, while -1 and 2 give null, which the callers turn
        // into kInvalidArgument.
        if (index < 0 || static_cast<std::size_t>(index) >= description.classes.size()) return nullptr;
        return description.classes[static_cast<std::size_t>(index)].info;
    }

    const FactoryDescription& description;
    std::atomic<uint32> references{0};
    std::mutex contextMutex;
    IPtr<FUnknown> hostContext;  // guarded by contextMutex
};
#pragma GCC diagnostic pop

PluginFactory& bundleFactory() {
    // Built on the first call, and only once even if several threads arrive together.
    static PluginFactory factory(kBundleFactory);
    return factory;
}

}  // namespace

IPluginFactory* acquirePluginFactory() {
    PluginFactory& factory = bundleFactory();
    factory.addRef();
    return &factory;
}

IPtr<FUnknown> factoryHostContext() { return bundleFactory().currentHostContext(); }

}  // namespace vell::testplugins
