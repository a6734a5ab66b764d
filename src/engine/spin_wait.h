#pragma once

#include <thread>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace vell {

// One step of a busy wait: tells the core the thread is spinning, which
// frees the pipeline for its sibling hyper-thread and eases the memory bus.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A busy wait that gives the core away after a while: on a machine with more
// busy threads than cores, the thread waited for may be the one that needs it.
class SpinWait {
public:
    void operator()() {
        if (spins_ < kSpinsBeforeYield) {
            ++spins_;
            cpuRelax();
        } else {
            std::this_thread::yield();
        }
    }

private:
    static constexpr int kSpinsBeforeYield = 2000;  // some tens of microseconds
    int spins_ = 0;
};

}  // namespace vell
