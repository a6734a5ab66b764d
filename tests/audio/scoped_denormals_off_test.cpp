#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <future>
#include <thread>

#include "audio/scoped_denormals_off.h"

namespace vell {
namespace {

#if defined(__x86_64__) || defined(__aarch64__)

// Volatile, so that the compiler cannot fold the arithmetic at build time
// under the default mode.
volatile float denormal = std::numeric_limits<float>::denorm_min() * 1000.0f;
volatile float one = 1.0f;
volatile float tiny = 1e-20f;
volatile double denormalDouble = std::numeric_limits<double>::denorm_min() * 1000.0;

TEST(ScopedDenormalsOff, DenormalsBecomeZeroInsideTheScopeOnly) {
    ASSERT_EQ(std::fpclassify(denormal * one), FP_SUBNORMAL) << "the default mode keeps denormals";
    {
        const ScopedDenormalsOff off;
        EXPECT_EQ(denormal * one, 0.0f) << "a denormal operand reads as zero";
        EXPECT_EQ(tiny * tiny, 0.0f) << "a result below the normal range is flushed";
        EXPECT_EQ(denormalDouble * one, 0.0) << "double precision too";
        EXPECT_EQ(one * 0.5f, 0.5f) << "normal arithmetic is untouched";
    }
    EXPECT_EQ(std::fpclassify(denormal * one), FP_SUBNORMAL) << "the previous mode is back";
    EXPECT_EQ(std::fpclassify(tiny * tiny), FP_SUBNORMAL);
}

TEST(ScopedDenormalsOff, TheModeBelongsToTheThreadThatSetIt) {
    // The other thread exists before the mode changes: a new thread would
    // inherit its creator's mode.
    std::promise<void> modeSet;
    float elsewhere = 0;
    std::thread other([&, ready = modeSet.get_future()]() mutable {
        ready.wait();
        elsewhere = denormal * one;
    });
    const ScopedDenormalsOff off;
    modeSet.set_value();
    other.join();
    // Compared as bits: any float comparison here would read the denormal as zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(elsewhere), std::bit_cast<std::uint32_t>(+denormal))
        << "other threads keep their own mode";
    EXPECT_EQ(denormal * one, 0.0f);
}

TEST(ScopedDenormalsOff, NestedScopesRestoreInOrder) {
    {
        const ScopedDenormalsOff outer;
        {
            const ScopedDenormalsOff inner;
            EXPECT_EQ(denormal * one, 0.0f);
        }
        EXPECT_EQ(denormal * one, 0.0f) << "the inner scope restores the outer one's mode";
    }
    EXPECT_EQ(std::fpclassify(denormal * one), FP_SUBNORMAL);
}

#endif

}  // namespace
}  // namespace vell
