#include "audio/scoped_denormals_off.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace vell {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
constexpr std::uint64_t kDenormalsOff = 0x8040;

std::uint64_t readControl() {
    return _mm_getcsr();
}
void writeControl(std::uint64_t value) {
    _mm_setcsr(static_cast<unsigned>(value));
}
#elif defined(__aarch64__)
// FPCR: FZ (bit 24) flushes denormal operands and results of single and
// double precision alike.
constexpr std::uint64_t kDenormalsOff = std::uint64_t{1} << 24;

std::uint64_t readControl() {
    std::uint64_t value = 0;
    asm volatile("mrs %0, fpcr" : "=r"(value));
    return value;
}
void writeControl(std::uint64_t value) {
    asm volatile("msr fpcr, %0" : : "r"(value));
}
#else
constexpr std::uint64_t kDenormalsOff = 0;

std::uint64_t readControl() {
    return 0;
}
void writeControl(std::uint64_t) {}
#endif

}  // namespace

ScopedDenormalsOff::ScopedDenormalsOff() : saved_(readControl()) {
    writeControl(saved_ | kDenormalsOff);
}

ScopedDenormalsOff::~ScopedDenormalsOff() {
    writeControl(saved_);
}

}  // namespace vell
