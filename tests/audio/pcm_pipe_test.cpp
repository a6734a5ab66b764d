/*
 * Feeds packets to a PcmPipe on a single thread and compares what it plays with values worked out
 * by hand. pushConstant serves where only levels and fades matter, pushRamp where the output has
 * to show which stream frame is heard; render then plays a block, and near and faded supply the
 * tolerance and the expected fade curve. Each test has to keep the packet times, the requested
 * nowMs and the caller's sampleTime in step. A block that continues the last one advances both
 * nowMs and sampleTime by the frames played, and the tests of resets and jumps depart from that on
 * purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/pcm_pipe.h"

namespace vell {
namespace {

constexpr double kPeriodMs = 1.0 / 48.0;  // one stream frame
constexpr int kFade = 96;                 // 2 ms at 48 kHz

struct Output {
    std::vector<float> left;
    std::vector<float> right;
};

// The buffers start at zero, so a test that a call writes nothing needs buffers of its own with
// another start value.
Output render(PcmPipe& pipe, double nowMs, int frames, std::int64_t sampleTime,
              double sampleRate = 48000) {
    Output out{std::vector<float>(static_cast<std::size_t>(frames)),
               std::vector<float>(static_cast<std::size_t>(frames))};
    pipe.render(nowMs, sampleRate, out.left.data(), out.right.data(), frames, sampleTime);
    return out;
}

// With frames at 0 this passes an empty packet, which the pipe takes as a break in the stream and
// not as data.
void pushConstant(PcmPipe& pipe, std::uint32_t frames, double timeMs, float left, float right) {
    std::vector<float> samples;
    for (std::uint32_t i = 0; i < frames; ++i) samples.insert(samples.end(), {left, right});
    pipe.push(samples.data(), frames, timeMs);
}

// Left carries the running frame number from `first`, right its negative, so
// that the output shows which stream frame it came from.
void pushRamp(PcmPipe& pipe, int first, std::uint32_t frames, double timeMs) {
    std::vector<float> samples;
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A float holds whole numbers exactly up to 2^24, far above the 40000 frames pushed here,
        // so each ramp value names one frame.
        const auto value = static_cast<float>(first + static_cast<int>(i));
        samples.insert(samples.end(), {value, -value});
    }
    pipe.push(samples.data(), frames, timeMs);
}

// Fades are computed in float, so expected values hold to a relative 1e-5.
::testing::AssertionResult near(float actual, float expected) {
    // Relative above a magnitude of 1 and absolute below it, so that an expected 0 still leaves a
    // tolerance of 1e-5.
    const float tolerance = 1e-5f * std::max(1.0f, std::abs(expected));
    if (std::abs(actual - expected) <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// The value of a 2 ms fade from `from` to `to` at its k-th frame.
float faded(float from, float to, int k) {
    // k + 1 makes the first frame already move by 1/96 and lets k = 95 land on `to`: from 0 to 0.5
    // the values run from 0.0052 to 0.5.
    return from + (to - from) * static_cast<float>(k + 1) / kFade;
}

TEST(PcmPipe, EmptyRingIsSilentAndInvalidCallsTouchNothing) {
    PcmPipe pipe;
    EXPECT_EQ(pipe.bufferedFrames(), 0);
    const Output out = render(pipe, 1000, 64, 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out.left[static_cast<std::size_t>(i)], 0.0f);

    struct Call {
        const char* name;
        double nowMs;
        double sampleRate;
        int frames;
    };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // These frames are there to be lost: the count of 100 at the end shows that no rejected call
    // consumed any of them.
    pushConstant(pipe, 100, 0, 0.5f, 0.5f);
    for (const Call& call : {Call{"no frames", 0, 48000, 0}, Call{"NaN time", nan, 48000, 8},
                             Call{"infinite time", inf, 48000, 8}, Call{"zero rate", 0, 0, 8},
                             Call{"negative rate", 0, -48000, 8}, Call{"infinite rate", 0, inf, 8}}) {
        SCOPED_TRACE(call.name);
        // 7 is a value the pipe would not produce from this data, so both written silence and
        // written samples would show.
        std::vector<float> left(8, 7.0f);
        std::vector<float> right(8, 7.0f);
        pipe.render(call.nowMs, call.sampleRate, left.data(), right.data(), call.frames, 0);
        EXPECT_EQ(left, std::vector<float>(8, 7.0f));
        EXPECT_EQ(right, std::vector<float>(8, 7.0f));
    }
    EXPECT_EQ(pipe.bufferedFrames(), 100);
}

TEST(PcmPipe, PushIgnoresMalformedPacketsAndZeroesNonFiniteSamples) {
    PcmPipe pipe;
    // Large enough for the oversized packet of 1025 frames, one more than the pipe accepts.
    std::vector<float> samples(2 * 1025, 0.5f);
    pipe.push(samples.data(), 1025, 0);
    pipe.push(samples.data(), 4, std::numeric_limits<double>::quiet_NaN());
    pipe.push(samples.data(), 4, std::numeric_limits<double>::infinity());
    // A null pointer is refused only together with a frame count; null with 0 frames is the valid
    // mark of a break.
    pipe.push(nullptr, 4, 0);
    EXPECT_EQ(pipe.bufferedFrames(), 0);

    const float inf = std::numeric_limits<float>::infinity();
    // Interleaved left and right: frame 0 is NaN and infinity, frame 1 is minus infinity and 0.25.
    // The finite right sample has to survive beside a bad left one, so zeroing works per sample
    // and not per frame.
    const std::vector<float> bad = {std::nanf(""), inf, -inf, 0.25f};
    pipe.push(bad.data(), 2, 0);
    EXPECT_EQ(pipe.bufferedFrames(), 2);
    const Output out = render(pipe, 0, 2, 0);
    EXPECT_EQ(out.left[0], 0.0f);
    EXPECT_EQ(out.right[0], 0.0f);
    EXPECT_TRUE(near(out.right[1], faded(0, 0.25f, 1))) << "the second frame is finite and kept";
}

TEST(PcmPipe, FadesInHoldsTheLastFrameForOnePeriodAndFadesOut) {
    PcmPipe pipe;
    pushConstant(pipe, 480, 0, 0.5f, -0.5f);
    // 480 stream frames, one held frame and 96 of fade out end at frame 577; the rest of the 700
    // must be silent.
    const Output out = render(pipe, 0, 700, 0);
    for (int i = 0; i < 700; ++i) {
        SCOPED_TRACE(i);
        float expected = 0;
        if (i < kFade) {
            expected = faded(0, 0.5f, i);
        } else if (i <= 480) {  // frame 480 still holds the last stream frame
            expected = 0.5f;
        } else if (i < 481 + kFade) {
            // Frame 481 is the first step of the fade out and frame 576, k = 95, reaches zero.
            expected = faded(0.5f, 0, i - 481);
        }
        ASSERT_NEAR(out.left[static_cast<std::size_t>(i)], expected, 1e-6);
        ASSERT_NEAR(out.right[static_cast<std::size_t>(i)], -expected, 1e-6);
    }
    EXPECT_EQ(pipe.bufferedFrames(), 0) << "everything played is released";
}

TEST(PcmPipe, AnIsolatedFrameSoundsForOnePeriodOnly) {
    PcmPipe pipe;
    pushConstant(pipe, 1, 10 * kPeriodMs, 0.5f, 0.5f);
    const Output out = render(pipe, 0, 200, 0);
    EXPECT_EQ(out.left[9], 0.0f);
    EXPECT_TRUE(near(out.left[10], faded(0, 0.5f, 0)));
    EXPECT_TRUE(near(out.left[11], faded(0, 0.5f, 1))) << "one period later it still holds";
    // The fade out starts from the level reached so far, about 0.0104, and not from the sample's
    // own 0.5, as the fade in was cut short after two frames.
    EXPECT_TRUE(near(out.left[12], faded(out.left[11], 0, 0))) << "then it counts as missing";
    EXPECT_EQ(out.left[12 + kFade - 1], 0.0f);
}

TEST(PcmPipe, InterpolatesStreamFramesAtTheOutputTimes) {
    PcmPipe pipe;
    pushRamp(pipe, 0, 1024, 0);
    // Asking half a period late puts each output between two stream frames: output 100 lies
    // between 100 and 101 and must read 100.5.
    Output out = render(pipe, 0.5 * kPeriodMs, 600, 0);
    for (int i = kFade; i < 600; ++i) {
        ASSERT_NEAR(out.left[static_cast<std::size_t>(i)], i + 0.5, 1e-4) << i;
        ASSERT_NEAR(out.right[static_cast<std::size_t>(i)], -(i + 0.5), 1e-4) << i;
    }

    PcmPipe resampling;
    pushRamp(resampling, 0, 1024, 0);
    // Each output step covers 48000 / 44100 stream frames, so output 100 reads 108.84. The last
    // one reads about 652, well inside the 1024 pushed.
    out = render(resampling, 0, 600, 0, 44100);
    for (int i = 89; i < 600; ++i) {  // the fade is 88 frames at 44.1 kHz
        ASSERT_NEAR(out.left[static_cast<std::size_t>(i)], i * 48000.0 / 44100.0, 1e-3) << i;
    }
}

TEST(PcmPipe, PacketsWithin2MsContinueTheTimeLineAndOthersReanchor) {
    struct Case {
        double offsetMs;  // of the second packet from where the first one ended
        double stretch;   // of the second packet's frame spacing; 0: re-anchored
    };
    // The correction is 1 % of the offset, at most 0.1 % of the packet
    // (0.01 ms over 10 ms).
    for (const Case c : {Case{0.5, 1.0005}, Case{1.99, 1.001}, Case{-1.99, 0.999}, Case{2.5, 0},
                         Case{3, 0}}) {
        SCOPED_TRACE(c.offsetMs);
        PcmPipe pipe;
        pushRamp(pipe, 0, 480, 0);
        pushRamp(pipe, 480, 480, 480 * kPeriodMs + c.offsetMs);
        const Output out = render(pipe, 0, 1000, 0);
        if (c.stretch != 0) {
            // Stops short of the packet's last frames, so that even at a stretch of 0.999 the read
            // position, at most 940.5, has a frame after it.
            for (int k = 0; k < 470; k += 10) {
                ASSERT_NEAR(out.left[static_cast<std::size_t>(480 + k)], 480 + k / c.stretch, 1e-3) << k;
            }
            continue;
        }
        // 2.5 ms is 120 periods, so the second packet starts at output 600; 3 ms is 144 periods
        // and gives 624.
        const int start = 480 + static_cast<int>(std::lround(c.offsetMs / kPeriodMs));
        EXPECT_TRUE(near(out.left[480], 479)) << "the last frame of the first packet holds";
        // The first packet's fade out ends at output 576, and from there to `start` there must be
        // exact silence.
        for (int i = 481 + kFade - 1; i < start; ++i) {
            ASSERT_EQ(out.left[static_cast<std::size_t>(i)], 0.0f) << "a gap at frame " << i;
        }
        EXPECT_TRUE(near(out.left[static_cast<std::size_t>(start)], faded(0, 480, 0)));
        EXPECT_TRUE(near(out.left[static_cast<std::size_t>(start + 200)], 680));
    }
}

TEST(PcmPipe, ZeroFramePacketDropsWhatWasBufferedAndFadesIntoTheNewStream) {
    PcmPipe pipe;
    pushConstant(pipe, 1024, 0, 0.5f, 0.5f);
    // Leaves 544 old frames in the pipe for the empty packet to drop.
    render(pipe, 0, 480, 0);
    pipe.push(nullptr, 0, 0);
    // The new stream restarts its timestamps over the old stream's remaining frames.
    pushConstant(pipe, 1024, 480 * kPeriodMs, -0.25f, -0.25f);
    const Output out = render(pipe, 480 * kPeriodMs, 600, 480);
    for (int i = 0; i < 600; ++i) {
        // One fade leads straight from the last output to the new stream without passing through
        // silence: at i = 47 it is halfway, at 0.125.
        const float expected = i < kFade ? faded(0.5f, -0.25f, i) : -0.25f;
        ASSERT_NEAR(out.left[static_cast<std::size_t>(i)], expected, 1e-6) << i;
    }
}

TEST(PcmPipe, ResetsWhenTheCounterGoesBackOrTheRateChangesButLetsSkippedFramesPass) {
    struct Case {
        const char* name;
        double nowMs;
        std::int64_t sampleTime;
        double sampleRate;
        int frame;
        float expected;
    };
    // After a first block of 128 frames from 0 (last output 127), the second
    // block asks for the stream at frame 384.
    const double at384 = 384 * kPeriodMs;
    // The first two cases advance nowMs and sampleTime alike. In the last one sampleTime is 128,
    // just what follows the first block, so only the rate can cause the reset. There 2 ms are 192
    // frames, and output 127 lies 63.5 stream frames after 384: the fade has covered 128/192 of
    // the way from 127 to 447.5, which gives about 340.7.
    const std::vector<Case> cases = {
        {"skipped frames pass in time, no fade", at384, 384, 48000, 0, 384},
        {"skipped frames pass in time", at384, 384, 48000, 100, 484},
        {"counter went back: fade from the last output", at384, 0, 48000, 0, faded(127, 384, 0)},
        {"counter went back: then the requested time", at384, 0, 48000, 100, 484},
        {"new rate: a 192-frame fade at half steps", at384, 128, 96000, 127,
         127 + (384 + 63.5f - 127) * 128 / 192.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PcmPipe pipe;
        pushRamp(pipe, 0, 1024, 0);
        render(pipe, 0, 128, 0);
        const Output out = render(pipe, c.nowMs, 128, c.sampleTime, c.sampleRate);
        EXPECT_NEAR(out.left[static_cast<std::size_t>(c.frame)], c.expected, 1e-3);
    }
}

TEST(PcmPipe, FadesBetweenOppositeExtremesStayFinite) {
    // The fade from the last output to a new stream spans twice the float
    // range; computed naively it overflows to infinity and then NaN.
    constexpr float kMax = std::numeric_limits<float>::max();
    PcmPipe pipe;
    pushConstant(pipe, 480, 0, -kMax, kMax);
    render(pipe, 0, 200, 0);
    // The empty packet ends the old stream, so the next render has to fade from its last output to
    // the opposite extreme.
    pushConstant(pipe, 0, 0, 0, 0);
    pushConstant(pipe, 480, 100, kMax, -kMax);
    const Output out = render(pipe, 100, 200, 200);
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i]));
    }
    EXPECT_TRUE(near(out.left[kFade / 2 - 1], 0)) << "the fade passes zero halfway";
    // From frame 96 on the fade no longer takes part, so the sample must come through bit for bit.
    EXPECT_EQ(out.left[kFade], kMax);
}

TEST(PcmPipe, SampleTimesAtTheEdgesOfTheirRangeKeepPlaying) {
    // The caller's counter may stand anywhere; arithmetic on it must neither
    // overflow nor stop the stream.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The pipe is new for each sequence. A block of 128 frames from kMax - 72 would end 56 past
    // the largest value, which is where adding the block length overflows.
    const std::vector<std::vector<std::int64_t>> counters = {
        {kMin, kMax - 10},       // a jump across the whole range
        {kMax - 200, kMax - 72}, // runs into the end of the range
        {kMax - 72, kMax - 72},  // after saturating, the same counter again
        {-128, 0},
    };
    for (const auto& sequence : counters) {
        SCOPED_TRACE(sequence.front());
        PcmPipe pipe;
        pushConstant(pipe, 1024, 0, 0.5f, 0.5f);
        double nowMs = 0;
        for (const std::int64_t sampleTime : sequence) {
            const Output out = render(pipe, nowMs, 128, sampleTime);
            // The last frame of a block lies past any 96-frame fade, so it reads 0.5 whether or
            // not the counter caused a reset.
            EXPECT_TRUE(near(out.left[127], 0.5f));
            // The stream's time moves on steadily whatever the counter does.
            nowMs += 128 * kPeriodMs;
        }
    }
}

TEST(PcmPipe, FarFromTheStreamTheReadPositionJumpsNearItDrifts) {
    struct Case {
        double jumpMs;  // of the requested time against where the stream was read
        float expected;  // 100 frames into the block
    };
    // At 50 ms the position only drifts by 0.1 %, so 100 frames on it reads 356.1 or 355.9. At 150
    // ms it jumps: forward onto the constant packet, back to before the stream began, where there
    // is silence. Frame 100 is past the fade that follows a jump.
    for (const Case c : {Case{50, 256 + 100 * 1.001f}, Case{-50, 256 + 100 * 0.999f}, Case{150, 5000},
                         Case{-150, 0}}) {
        SCOPED_TRACE(c.jumpMs);
        PcmPipe pipe;
        pushRamp(pipe, 0, 1024, 0);
        pushConstant(pipe, 256, 256 * kPeriodMs + 150, 5000, 5000);
        render(pipe, 0, 256, 0);
        const Output out = render(pipe, 256 * kPeriodMs + c.jumpMs, 256, 256);
        EXPECT_NEAR(out.left[100], c.expected, 1e-3);
    }
}

TEST(PcmPipe, MonoCallerGetsLeftOnlyWhileTheRightChannelIsStillTracked) {
    PcmPipe pipe;
    pushConstant(pipe, 200, 0, 0.5f, -0.5f);
    // 200 stream frames and the one held frame, so that the next block opens with the first step
    // of the fade out.
    std::vector<float> left(201);
    pipe.render(0, 48000, left.data(), nullptr, 201, 0);
    EXPECT_TRUE(near(left[150], 0.5f));
    // The data has ended; the fade out starts from the last right value too.
    const Output out = render(pipe, 201 * kPeriodMs, 8, 201);
    EXPECT_TRUE(near(out.left[0], faded(0.5f, 0, 0)));
    EXPECT_TRUE(near(out.right[0], faded(-0.5f, 0, 0)));
}

TEST(PcmPipe, AFullRingKeepsTheFirst32767FramesAndDropsTheRest) {
    PcmPipe pipe;
    // The packet starting at 32000 fits only in part: its first 767 frames are kept and end the
    // stream at 32766.
    for (int first = 0; first < 40000; first += 1000) {
        pushRamp(pipe, first, 1000, first * kPeriodMs);
    }
    EXPECT_EQ(pipe.bufferedFrames(), 32767);
    const Output out = render(pipe, 0, 33000, 0);
    EXPECT_TRUE(near(out.left[1000], 1000));
    EXPECT_TRUE(near(out.left[32766], 32766));
    EXPECT_TRUE(near(out.left[32767], 32766)) << "the last kept frame holds for one period";
    // The fade out covers outputs 32768 to 32863, still inside the 33000 rendered.
    EXPECT_EQ(out.left[32768 + kFade - 1], 0.0f) << "then the stream has ended";
    EXPECT_EQ(pipe.bufferedFrames(), 0);

    pushRamp(pipe, 0, 10, 33000 * kPeriodMs);
    EXPECT_EQ(pipe.bufferedFrames(), 10) << "room again after consuming";
}

}  // namespace
}  // namespace vell
