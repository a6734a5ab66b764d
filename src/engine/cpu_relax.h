#pragma once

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

}  // namespace vell
