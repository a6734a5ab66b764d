#pragma once

#include <atomic>
#include <cstring>

#include <pluginterfaces/base/funknown.h>

namespace vell::vst3 {

// The VST3 interfaces have no virtual destructor by design (objects delete
// themselves in release); the helpers below add one for the objects built on
// them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Interface lookup and the reference count of the objects the host hands to
// plug-ins: queryInterface answers every interface in the list and FUnknown,
// adding a reference; anything else gets kNoInterface with a null result.
// The count starts at one, for the creator; what the last release does is the
// derived class's (FUnknownImpl, LentObject).
//
// Thread: any.
template <class... Interfaces>
class InterfaceLookup : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "list at least one interface");

public:
    InterfaceLookup() = default;
    InterfaceLookup(const InterfaceLookup&) = delete;
    InterfaceLookup& operator=(const InterfaceLookup&) = delete;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queried, void** obj) override {
        if (obj == nullptr) return Steinberg::kInvalidArgument;
        *obj = nullptr;
        if (queried == nullptr) return Steinberg::kInvalidArgument;
        void* found = nullptr;
        // The first listed interface that matches wins; the cast adjusts the
        // pointer to that interface's part of the object.
        ((found == nullptr && sameId(queried, Interfaces::iid.toTUID())
              ? (found = static_cast<Interfaces*>(this), 0)
              : 0),
         ...);
        if (found == nullptr && sameId(queried, Steinberg::FUnknown::iid.toTUID())) found = primaryUnknown();
        if (found == nullptr) return Steinberg::kNoInterface;
        primaryUnknown()->addRef();
        *obj = found;
        return Steinberg::kResultOk;
    }

    // A new reference is taken from an existing one, so nothing needs ordering.
    Steinberg::uint32 PLUGIN_API addRef() override {
        return refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    }

protected:
    virtual ~InterfaceLookup() = default;

    std::atomic<Steinberg::uint32> refCount{1};

private:
    static bool sameId(const Steinberg::TUID a, const Steinberg::TUID b) {
        return std::memcmp(a, b, sizeof(Steinberg::TUID)) == 0;
    }

    template <class First, class...>
    struct FirstOf {
        using Type = First;
    };

    // FUnknown is answered with the first interface's base, the same pointer
    // every time, so identity comparisons by a plug-in hold.
    Steinberg::FUnknown* primaryUnknown() {
        using First = typename FirstOf<Interfaces...>::Type;
        return static_cast<Steinberg::FUnknown*>(static_cast<First*>(this));
    }
};

// A heap object shared with plug-ins by reference count: it starts with one
// reference, owned by whoever created it (adopt it into a ComPtr), and the
// release that drops the last reference deletes it.
//
// Thread: any, for addRef and release.
template <class... Interfaces>
class FUnknownImpl : public InterfaceLookup<Interfaces...> {
public:
    // acq_rel: the thread that deletes sees every write made through the
    // references released before it.
    Steinberg::uint32 PLUGIN_API release() override {
        const Steinberg::uint32 left = this->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
};

// An object the host owns outright (a member, or an element of a container
// the host sizes) and lends to a plug-in for the length of a call: the event
// lists, the parameter changes and their queues. Its lifetime is its owner's,
// so release never deletes. The count starts at one, the owner's reference,
// and never drops below it: a plug-in that releases once more than it
// retained is counted (overReleases) instead of corrupting the heap.
//
// Thread: any, for addRef, release and overReleases; the audio thread may
// call all three without blocking.
template <class... Interfaces>
class LentObject : public InterfaceLookup<Interfaces...> {
public:
    Steinberg::uint32 PLUGIN_API release() override {
        Steinberg::uint32 count = this->refCount.load(std::memory_order_relaxed);
        do {
            if (count <= 1) {
                overReleaseCount.fetch_add(1, std::memory_order_relaxed);
                return 1;
            }
        } while (!this->refCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
        return count - 1;
    }

    // How many releases found nothing but the owner's reference left.
    Steinberg::uint32 overReleases() const { return overReleaseCount.load(std::memory_order_relaxed); }

private:
    std::atomic<Steinberg::uint32> overReleaseCount{0};
};

#pragma GCC diagnostic pop

}  // namespace vell::vst3
