#pragma once

#include <chrono>
#include <thread>

namespace vell::test {

// Polls `condition` every `interval` until it holds or `timeout` has passed;
// returns whether it held. For a test that waits on another thread or
// process it cannot block on: the deadline is generous and the poll short,
// so a loaded machine makes the test slower rather than failing it.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace vell::test
