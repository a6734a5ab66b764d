#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace vell {

// Control thread. Waits until `done` holds, at most `timeoutMs`; false when
// it never did. What it waits for (the audio thread leaving a call or a
// callback) takes well under a millisecond: a short spin first, then short
// sleeps.
template <typename Done>
bool waitBriefly(std::int64_t timeoutMs, Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int spins = 0; !done(); ++spins) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (spins < 200) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    return true;
}

}  // namespace vell
