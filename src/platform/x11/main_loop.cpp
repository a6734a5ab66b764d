#include "platform/main_loop.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/linux_run_loop.h"
#include "platform/x11/loop_thread.h"
#include "platform/x11/posted_queue.h"
#include "platform/x11/x11_connection.h"
#include "core/log_line.h"

namespace vell {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop sleeps without looking at the stop flag, should a stop
// arrive without its wake-up.
constexpr auto kLongestWait = std::chrono::milliseconds(50);

// Set once by stopSessionMainLoop (release); read by the loop (acquire). Never cleared.
std::atomic<bool> gShouldStop{false};

// The thread running the loop; written once before the startup function (release).
std::atomic<std::thread::id> gLoopThread{};

x11::PostedQueue& postedQueue() {
    // Never destroyed: a detached thread may still post while the process exits.
    static x11::PostedQueue* const queue = new x11::PostedQueue;
    return *queue;
}

bool stopRequested() { return gShouldStop.load(std::memory_order_acquire); }

int waitMilliseconds(const std::optional<Clock::time_point>& timerDue) {
    auto wait = std::chrono::duration_cast<Clock::duration>(kLongestWait);
    if (timerDue) wait = std::clamp(*timerDue - Clock::now(), Clock::duration::zero(), wait);
    // Rounded up, so that a timer is never found not yet due after the wait.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

void runPosted(x11::PostedQueue::Work& work) {
    try {
        work();
    } catch (const std::exception& e) {
        logLine(LogLevel::error, std::string("posted work threw: ") + e.what());
    }
}

// One round: wait for the X connection, the wake-up, a plug-in's descriptor or
// the next timer, then serve each in turn. False once a stop was requested.
bool runRound(std::vector<pollfd>& fds) {
    auto& runLoop = x11::LinuxRunLoop::instance();
    Display* display = x11::connection();

    fds.clear();
    fds.push_back({postedQueue().wakeFd(), POLLIN, 0});
    fds.push_back({display != nullptr ? XConnectionNumber(display) : -1, POLLIN, 0});
    const std::size_t firstPluginFd = fds.size();
    runLoop.collectDescriptors(fds);

    const int timeout = x11::flushAndCheckPending() ? 0 : waitMilliseconds(runLoop.nextTimerDue());
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        logLine(LogLevel::error, "main loop: poll failed: " + std::string(std::strerror(errno)));
    }

    x11::dispatchPendingEvents();
    if (stopRequested()) return false;
    runLoop.dispatchReadable(fds, firstPluginFd);
    if (stopRequested()) return false;
    runLoop.fireDueTimers();
    if (stopRequested()) return false;

    // Only what was queued by now; work posted from here on waits for the
    // next round, which the wake-up then starts without sleeping.
    auto batch = postedQueue().takeAll();
    for (auto& work : batch) {
        runPosted(work);
        if (stopRequested()) return false;
    }
    return true;
}

}  // namespace

namespace x11 {

bool onLoopThread() { return gLoopThread.load(std::memory_order_acquire) == std::this_thread::get_id(); }

}  // namespace x11

void runSessionMainLoop(const std::function<void()>& startup) {
    gLoopThread.store(std::this_thread::get_id(), std::memory_order_release);
    if (!x11::openConnection()) {
        logLine(LogLevel::warn, "no usable X display (DISPLAY unset or unreachable); editor windows are unavailable");
    }
    startup();
    std::vector<pollfd> fds;
    while (!stopRequested() && runRound(fds)) {
    }
    // Dropped here, on the loop thread, rather than at process exit.
    postedQueue().close();
}

void dispatchToMain(std::function<void()> work) { postedQueue().post(std::move(work)); }

void stopSessionMainLoop() {
    gShouldStop.store(true, std::memory_order_release);
    postedQueue().wake();
}

}  // namespace vell
