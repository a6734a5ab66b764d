#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pluginterfaces/gui/iplugview.h>

namespace vell::x11 {

// The host's Steinberg::Linux::IRunLoop: plug-in editors register file
// descriptors and timers here, and the main loop services them on its thread
// together with the X connection, whether or not an editor window is open.
//
// Registration and unregistration are safe from any thread and from inside
// any handler (a handler may remove itself or others); the handlers are only
// ever called on the loop thread. Each registration holds a reference to its
// handler; an unregistered handler is released at once, or right after the
// callback it is running when it removed itself, so that a handler whose last
// reference was ours never disappears under its own call. Registrations made
// on another thread take effect within one wait of the loop (50 ms at most).
//
// VST3 interfaces have no virtual destructor by design (objects end through
// release), and this one is never destroyed at all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class LinuxRunLoop final : public Steinberg::Linux::IRunLoop {
public:
    using Clock = std::chrono::steady_clock;

    // The one instance of the process. It lives until the process ends.
    static LinuxRunLoop& instance();

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queried, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    // kInvalidArgument for a null handler, a descriptor that is not open or
    // one that is watched already. One handler may watch several descriptors.
    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                       Steinberg::Linux::FileDescriptor fd) override;
    // Removes every descriptor of `handler`; kResultFalse when it has none.
    Steinberg::tresult PLUGIN_API unregisterEventHandler(
        Steinberg::Linux::IEventHandler* handler) override;
    // kInvalidArgument for a null handler or 0 ms. The first call comes one
    // interval after registering, each next one an interval after the round
    // that made the call: a late loop never calls a timer twice to catch up.
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                                Steinberg::Linux::TimerInterval milliseconds) override;
    // Removes every timer of `handler`; kResultFalse when it has none.
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    // Loop thread: appends a read poll entry for every watched descriptor and
    // remembers whose it is, for the dispatchReadable after the wait.
    void collectDescriptors(std::vector<pollfd>& fds);
    // Loop thread: `fds` from `first` on are the entries collectDescriptors
    // appended, after the wait. Calls the handlers of the readable ones.
    void dispatchReadable(const std::vector<pollfd>& fds, std::size_t first);
    // Loop thread: the earliest time a timer is due, if any timer is registered.
    std::optional<Clock::time_point> nextTimerDue();
    // Loop thread: calls every timer that is due, once each.
    void fireDueTimers();

private:
    struct Watch;
    struct Timer;

    LinuxRunLoop() = default;
    ~LinuxRunLoop() = default;

    std::mutex mutex_;
    std::vector<std::shared_ptr<Watch>> watches_;  // guarded by mutex_
    std::vector<std::shared_ptr<Timer>> timers_;   // guarded by mutex_
    // The watches behind the entries of the last collectDescriptors; loop thread only.
    std::vector<std::shared_ptr<Watch>> polled_;
};
#pragma GCC diagnostic pop

}  // namespace vell::x11
