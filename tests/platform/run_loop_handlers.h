#pragma once

#include <atomic>
#include <functional>

#include <pluginterfaces/gui/iplugview.h>

namespace vell::test {

// A plug-in's handler object as the run loop sees it: reference counted,
// deleted by its last release, with a callback the test supplies. Starts with
// the one reference its creator holds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // VST3 objects end through release
template <typename Interface, typename... Args>
class CountedHandler : public Interface {
public:
    explicit CountedHandler(std::function<void(Args...)> onCall, bool* destroyed = nullptr)
        : onCall_(std::move(onCall)), destroyed_(destroyed) {}

    int references() const { return references_.load(std::memory_order_acquire); }

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID, void** obj) override {
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override {
        return static_cast<Steinberg::uint32>(references_.fetch_add(1, std::memory_order_acq_rel) + 1);
    }
    Steinberg::uint32 PLUGIN_API release() override {
        const int left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return static_cast<Steinberg::uint32>(left);
    }

protected:
    virtual ~CountedHandler() {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }
    void call(Args... args) {
        if (onCall_) onCall_(args...);
    }

private:
    std::function<void(Args...)> onCall_;
    bool* destroyed_;
    // Producers and consumers: any thread (acq_rel, so the deleting release
    // sees every other thread's use).
    std::atomic<int> references_{1};
};

class TestTimer final : public CountedHandler<Steinberg::Linux::ITimerHandler> {
public:
    using CountedHandler::CountedHandler;
    void PLUGIN_API onTimer() override { call(); }
};

class TestEventHandler final : public CountedHandler<Steinberg::Linux::IEventHandler, int> {
public:
    using CountedHandler::CountedHandler;
    void PLUGIN_API onFDIsSet(Steinberg::Linux::FileDescriptor fd) override { call(fd); }
};
#pragma GCC diagnostic pop

}  // namespace vell::test
