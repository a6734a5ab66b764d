#include "platform/x11/linux_run_loop.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/com_ptr.h"
#include "core/log_line.h"
#include "platform/plugin_run_loop.h"

namespace vell {
namespace x11 {
namespace {

using Steinberg::kInvalidArgument;
using Steinberg::kNoInterface;
using Steinberg::kResultFalse;
using Steinberg::kResultOk;
using Steinberg::tresult;

// Keeps deadline arithmetic far from overflow; a year is "never" for an editor.
constexpr Steinberg::Linux::TimerInterval kLongestIntervalMs = 1000ull * 60 * 60 * 24 * 365;

// A plug-in's callback must not take the loop down with an exception.
template <typename Call>
void callPlugin(const char* what, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        logLine(LogLevel::error, std::string("plug-in ") + what + " threw: " + e.what());
    } catch (...) {
        logLine(LogLevel::error, std::string("plug-in ") + what + " threw");
    }
}

// Removes every entry of `handler` from `entries` and marks it unregistered.
// What is removed is released only after unlocking: the last release runs
// plug-in code, which may register again.
template <typename Entry, typename Handler>
tresult unregisterFrom(std::mutex& mutex, std::vector<std::shared_ptr<Entry>>& entries,
                       const Handler* handler) {
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard lock(mutex);
        for (auto it = entries.begin(); it != entries.end();) {
            if ((*it)->handler.get() == handler) {
                (*it)->registered.store(false, std::memory_order_release);
                removed.push_back(std::move(*it));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    return removed.empty() ? kResultFalse : kResultOk;
}

}  // namespace

struct LinuxRunLoop::Watch {
    Watch(int watched, Steinberg::Linux::IEventHandler* h)
        : fd(watched), handler(ComPtr<Steinberg::Linux::IEventHandler>::retain(h)) {}

    int fd;
    ComPtr<Steinberg::Linux::IEventHandler> handler;  // retained while watched
    // Cleared by unregistering (any thread, release); read before each call (acquire).
    std::atomic<bool> registered{true};
    // The descriptor was closed under us: no longer polled. Loop thread only.
    bool invalid = false;
};

struct LinuxRunLoop::Timer {
    Timer(Steinberg::Linux::ITimerHandler* h, Clock::duration every)
        : handler(ComPtr<Steinberg::Linux::ITimerHandler>::retain(h)),
          interval(every),
          due(Clock::now() + every) {}

    ComPtr<Steinberg::Linux::ITimerHandler> handler;  // retained while registered
    Clock::duration interval;
    Clock::time_point due;  // guarded by mutex_
    // Cleared by unregistering (any thread, release); read before each call (acquire).
    std::atomic<bool> registered{true};
};

LinuxRunLoop& LinuxRunLoop::instance() {
    // Never destroyed: plug-ins may unregister from static destructors or
    // from threads still running at exit.
    static LinuxRunLoop* const loop = new LinuxRunLoop;
    return *loop;
}

tresult PLUGIN_API LinuxRunLoop::queryInterface(const Steinberg::TUID queried, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    if (Steinberg::FUnknownPrivate::iidEqual(queried, Steinberg::FUnknown_iid) ||
        Steinberg::FUnknownPrivate::iidEqual(queried, Steinberg::Linux::IRunLoop_iid)) {
        *obj = static_cast<Steinberg::Linux::IRunLoop*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

tresult PLUGIN_API LinuxRunLoop::registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                      Steinberg::Linux::FileDescriptor fd) {
    if (handler == nullptr || fd < 0 || ::fcntl(fd, F_GETFD) == -1) return kInvalidArgument;
    auto watch = std::make_shared<Watch>(fd, handler);
    std::lock_guard lock(mutex_);
    if (std::any_of(watches_.begin(), watches_.end(), [&](const auto& w) { return w->fd == fd; })) {
        return kInvalidArgument;
    }
    watches_.push_back(std::move(watch));
    return kResultOk;
}

tresult PLUGIN_API LinuxRunLoop::unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) {
    return unregisterFrom(mutex_, watches_, handler);
}

tresult PLUGIN_API LinuxRunLoop::registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                               Steinberg::Linux::TimerInterval milliseconds) {
    if (handler == nullptr || milliseconds == 0) return kInvalidArgument;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(milliseconds, kLongestIntervalMs))));
    auto timer = std::make_shared<Timer>(handler, interval);
    std::lock_guard lock(mutex_);
    timers_.push_back(std::move(timer));
    return kResultOk;
}

tresult PLUGIN_API LinuxRunLoop::unregisterTimer(Steinberg::Linux::ITimerHandler* handler) {
    return unregisterFrom(mutex_, timers_, handler);
}

void LinuxRunLoop::collectDescriptors(std::vector<pollfd>& fds) {
    std::lock_guard lock(mutex_);
    polled_.clear();
    for (const auto& watch : watches_) {
        if (watch->invalid) continue;
        fds.push_back({watch->fd, POLLIN, 0});
        polled_.push_back(watch);
    }
}

void LinuxRunLoop::dispatchReadable(const std::vector<pollfd>& fds, std::size_t first) {
    // Taken out first: the handlers may register, and whatever they remove is
    // released when this snapshot goes, after the last call.
    const auto polled = std::exchange(polled_, {});
    for (std::size_t i = 0; i < polled.size() && first + i < fds.size(); ++i) {
        const auto& watch = *polled[i];
        const short events = fds[first + i].revents;
        if ((events & POLLNVAL) != 0) {
            // Polling a closed descriptor returns at once: watching it further
            // would spin the loop.
            logLine(LogLevel::warn, "plug-in closed file descriptor " + std::to_string(watch.fd) +
                    " without unregistering it; it is no longer watched");
            polled[i]->invalid = true;
            continue;
        }
        // A hung-up or failed descriptor reads as ready, as select reports it.
        if ((events & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!watch.registered.load(std::memory_order_acquire)) continue;
        callPlugin("event handler", [&] { watch.handler->onFDIsSet(watch.fd); });
    }
}

std::optional<LinuxRunLoop::Clock::time_point> LinuxRunLoop::nextTimerDue() {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> next;
    for (const auto& timer : timers_) {
        if (!next || timer->due < *next) next = timer->due;
    }
    return next;
}

void LinuxRunLoop::fireDueTimers() {
    std::vector<std::shared_ptr<Timer>> due;  // keeps removed timers alive through their calls
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const auto& timer : timers_) {
            if (timer->due > now) continue;
            timer->due = now + timer->interval;
            due.push_back(timer);
        }
    }
    for (const auto& timer : due) {
        if (!timer->registered.load(std::memory_order_acquire)) continue;
        callPlugin("timer", [&] { timer->handler->onTimer(); });
    }
}

}  // namespace x11

Steinberg::FUnknown* pluginRunLoop() { return &x11::LinuxRunLoop::instance(); }

}  // namespace vell
