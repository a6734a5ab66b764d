#include "platform/loop_driver.h"

#include <thread>

namespace vell::test {

bool LoopDriver::waitUntil(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void runLoopWithDriver(const std::function<void(LoopDriver&)>& script) {
    LoopDriver driver;
    std::thread thread;
    runSessionMainLoop([&] {
        thread = std::thread([&] {
            script(driver);
            stopSessionMainLoop();
        });
    });
    thread.join();
}

}  // namespace vell::test
