#pragma once

#include <atomic>
#include <cstring>

#include <pluginterfaces/base/funknown.h>

namespace Steinberg {

// Reference counting and interface lookup for the objects the host hands to
// plug-ins (event lists, parameter changes, connection proxies, frames).
//
// A new object holds one reference, owned by whoever created it; the release
// that drops the last reference deletes the object. queryInterface answers
// every interface in the list and FUnknown, adding a reference; anything else
// gets kNoInterface with a null result. Objects that live inside another
// object (members) simply never drop their first reference; a plug-in may only
// release what it retained.
//
// Any thread may add and release references.
// The VST3 interfaces have no virtual destructor by design (objects delete
// themselves in release); this helper adds one for the objects built on it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class... Interfaces>
class FUnknownImpl : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "list at least one interface");

public:
    FUnknownImpl() = default;
    FUnknownImpl(const FUnknownImpl&) = delete;
    FUnknownImpl& operator=(const FUnknownImpl&) = delete;

    tresult PLUGIN_API queryInterface(const TUID queried, void** obj) override {
        if (obj == nullptr) return kInvalidArgument;
        *obj = nullptr;
        if (queried == nullptr) return kInvalidArgument;
        void* found = nullptr;
        // The first listed interface that matches wins; the cast adjusts the
        // pointer to that interface's part of the object.
        ((found == nullptr && sameId(queried, Interfaces::iid.toTUID())
              ? (found = static_cast<Interfaces*>(this), 0)
              : 0),
         ...);
        if (found == nullptr && sameId(queried, FUnknown::iid.toTUID())) found = primaryUnknown();
        if (found == nullptr) return kNoInterface;
        addRef();
        *obj = found;
        return kResultOk;
    }

    // A new reference is taken from an existing one, so nothing needs ordering.
    uint32 PLUGIN_API addRef() override {
        return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    // acq_rel: the thread that deletes sees every write made through the
    // references released before it.
    uint32 PLUGIN_API release() override {
        const uint32 left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~FUnknownImpl() = default;

private:
    static bool sameId(const TUID a, const TUID b) { return std::memcmp(a, b, sizeof(TUID)) == 0; }

    template <class First, class...>
    struct FirstOf {
        using Type = First;
    };

    // FUnknown is answered with the first interface's base, the same pointer
    // every time, so identity comparisons by a plug-in hold.
    FUnknown* primaryUnknown() {
        using First = typename FirstOf<Interfaces...>::Type;
        return static_cast<FUnknown*>(static_cast<First*>(this));
    }

    std::atomic<uint32> refCount{1};
};
#pragma GCC diagnostic pop

}  // namespace Steinberg
