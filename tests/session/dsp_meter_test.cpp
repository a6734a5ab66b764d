// The meter of the live engine's buffers: what one poll sees of the buffers
// recorded since the previous one, and that a poll taken while the audio
// thread records never splits a buffer's totals.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "session/dsp_meter.h"

namespace vell {
namespace {

constexpr double kRate = 48000;
constexpr std::int64_t kPeriodNs = 5333333;  // 256 frames at 48 kHz

TEST(DspMeter, ATakeSeesTheBuffersSinceThePreviousOne) {
    DspMeter meter;
    const DspMeter::Reading none = meter.take();
    EXPECT_EQ(none.skippedBlocks, 0);
    EXPECT_EQ(none.dspMs, 0.0);
    EXPECT_EQ(none.loadPeak, 0.0);

    meter.record(1000000, 256, kRate, false);  // 1 ms
    meter.record(3000000, 256, kRate, false);  // 3 ms
    meter.record(6000000, 256, kRate, false);  // 6 ms: longer than it plays
    meter.record(500, 256, kRate, true);       // skipped
    const DspMeter::Reading reading = meter.take();
    EXPECT_EQ(reading.skippedBlocks, 1);
    EXPECT_EQ(reading.lateBlocks, 1);
    EXPECT_NEAR(reading.dspMs, 10.0005 / 4, 1e-9);
    EXPECT_NEAR(reading.dspPeakMs, 6.0, 1e-9);
    EXPECT_NEAR(reading.load, 100 * 10000500.0 / (4 * kPeriodNs), 1e-3);
    EXPECT_NEAR(reading.loadPeak, 100 * 6000000.0 / kPeriodNs, 1e-3);

    // Only what came after.
    meter.record(2000000, 512, kRate, false);
    const DspMeter::Reading next = meter.take();
    EXPECT_EQ(next.skippedBlocks, 0);
    EXPECT_EQ(next.lateBlocks, 0);
    EXPECT_NEAR(next.dspMs, 2.0, 1e-9);
    EXPECT_NEAR(next.dspPeakMs, 2.0, 1e-9);
    EXPECT_NEAR(next.load, 100 * 2000000.0 / (2 * kPeriodNs), 1e-3);
}

// A device asking for no frames, or a rate not known yet, plays no time: the
// buffer counts towards the mean but never towards the load or as late.
TEST(DspMeter, BuffersThatPlayNoTimeAddNoLoad) {
    DspMeter meter;
    meter.record(4000000, 0, kRate, false);
    meter.record(4000000, 256, 0, false);
    const DspMeter::Reading reading = meter.take();
    EXPECT_NEAR(reading.dspMs, 4.0, 1e-9);
    EXPECT_EQ(reading.lateBlocks, 0);
    EXPECT_EQ(reading.load, 0.0);
    EXPECT_EQ(reading.loadPeak, 0.0);
}

// The audio thread records buffers of a fixed cost while polls take
// readings: every buffer is counted by exactly one poll, and every reading's
// mean is that cost, never a mix of one buffer's totals and the next's.
TEST(DspMeter, PollsWhileTheAudioThreadRecordsCountEveryBufferOnce) {
    DspMeter meter;
    constexpr std::int64_t kBuffers = 200000;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (std::int64_t i = 0; i < kBuffers; ++i) meter.record(1000000, 256, kRate, i % 2 == 0);
        done.store(true, std::memory_order_release);
    });
    std::int64_t skipped = 0;
    bool finished = false;
    while (!finished) {
        finished = done.load(std::memory_order_acquire);
        const DspMeter::Reading reading = meter.take();
        skipped += reading.skippedBlocks;
        if (reading.dspMs != 0.0) {
            ASSERT_NEAR(reading.dspMs, 1.0, 1e-9);
        }
        ASSERT_LE(reading.dspPeakMs, 1.0 + 1e-9);
    }
    audio.join();
    EXPECT_EQ(skipped, kBuffers / 2);
}

}  // namespace
}  // namespace vell
