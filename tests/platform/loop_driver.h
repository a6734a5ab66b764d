#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/main_loop.h"

namespace vell::test {

// Drives the session's main loop from a second thread, the way the request
// thread does: the loop runs on the test's thread, the script on a driver
// thread that reaches the loop thread through onMain.
class LoopDriver {
public:
    // Runs `fn` on the loop thread, after everything posted before, and
    // returns its result to the driver thread.
    template <typename F>
    auto onMain(F&& fn) {
        using Result = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(fn));
        auto result = task->get_future();
        dispatchToMain([task] { (*task)(); });
        return result.get();
    }

    // Checks `condition` on the driver thread every few milliseconds until it
    // holds; false when `timeout` passed first.
    static bool waitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(3));
};

// Runs the main loop on this thread and `script` on a driver thread started
// from the loop's startup function; the loop stops when the script returns.
// Runs at most once per process (see runInOwnProcess).
void runLoopWithDriver(const std::function<void(LoopDriver&)>& script);

}  // namespace vell::test
