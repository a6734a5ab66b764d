#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/render_requests.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

using testplugins::kEffect;
using testplugins::kInstrument;

constexpr std::int64_t kBytesPerFrame = 8;

float pitch(int note) { return static_cast<float>(note / 127.0); }

float left(const std::vector<float>& samples, std::int64_t frame) {
    return samples.at(static_cast<std::size_t>(2 * frame));
}
float right(const std::vector<float>& samples, std::int64_t frame) {
    return samples.at(static_cast<std::size_t>(2 * frame + 1));
}

std::vector<double> progressFractions(const RenderResult& result) {
    std::vector<double> fractions;
    for (const json& line : result.lines) {
        if (line.value("event", "") == "progress") fractions.push_back(line.at("fraction").get<double>());
    }
    return fractions;
}

TEST(RenderMode, OneSecondWritesItsFramesWithProgressInHundredths) {
    TempDir dir;
    const RenderResult result = render(dir / "request.json",
                                       instrumentRequest(dir / "out.raw", 48000, {midiEvent(0, {144, 60, 100})}));
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fileSize(dir / "out.raw"), 384000);

    // One line per block of 512, each a hundredth or two further on.
    const std::vector<double> fractions = progressFractions(result);
    ASSERT_EQ(fractions.size(), 94u);
    ASSERT_EQ(result.lines.size(), fractions.size() + 1);
    EXPECT_EQ(result.lines.front(), (json{{"event", "progress"}, {"fraction", 0.01}}));
    EXPECT_EQ(fractions.back(), 1.0);
    for (std::size_t i = 1; i < fractions.size(); ++i) {
        EXPECT_GT(fractions[i], fractions[i - 1]);
        EXPECT_LE(fractions[i] - fractions[i - 1], 0.02 + 1e-9);
    }
    EXPECT_EQ(result.lines.back(), (json{{"frames", 48000}, {"ok", true}}));
}

TEST(RenderMode, TheLargestBlockRendersInThreeBlocks) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 10000);
    request["blockSize"] = 4096;
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    EXPECT_EQ(fileSize(dir / "out.raw"), 10000 * kBytesPerFrame);
    EXPECT_EQ(progressFractions(result), (std::vector<double>{0.4, 0.81, 1.0}));
}

TEST(RenderMode, AStateOfAnotherJsonTypeIsIgnored) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 4800);
    request["tracks"][0]["stateBase64"] = 5;
    const RenderResult result = render(dir / "request.json", request);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.lines.back(), (json{{"frames", 4800}, {"ok", true}}));
}

// Values at the edges of their ranges pass validation: the render then fails
// on the track, which has no plug-in, and never renders.
class RenderLimits : public ::testing::TestWithParam<json> {};

TEST_P(RenderLimits, AreAccepted) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 4800);
    request.update(GetParam());
    request["tracks"][0].erase("plugin");
    const RenderResult result = render(dir / "request.json", request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.lines.back().value("message", ""), "plugin must be an object");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RenderLimits,
                         ::testing::Values(json{{"sampleRate", 8000}}, json{{"sampleRate", 192000}},
                                           json{{"frames", 1}}, json{{"frames", 345600000}},
                                           json{{"frames", 1.5}}, json{{"blockSize", 32}},
                                           json{{"blockSize", 4096}}));

struct Sound {
    std::int64_t frame;
    float left;
    float right;
};

struct TimingCase {
    std::string name;
    json events;
    std::int64_t frames;
    std::vector<Sound> sounds;
};

// The test instrument sounds velocity on the left and pitch on the right
// from the exact frame of the latest note-on; velocities 127 and 64 arrive
// as 1 and 0.5.
class EventTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(EventTiming, NotesSoundFromTheirFrame) {
    const TimingCase& c = GetParam();
    TempDir dir;
    const RenderResult result = render(dir / "request.json", instrumentRequest(dir / "out.raw", c.frames, c.events));
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    const std::vector<float> samples = readFloats(dir / "out.raw");
    for (const Sound& sound : c.sounds) {
        SCOPED_TRACE(sound.frame);
        EXPECT_FLOAT_EQ(left(samples, sound.frame), sound.left);
        EXPECT_FLOAT_EQ(right(samples, sound.frame), sound.right);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventTiming,
    ::testing::Values(
        TimingCase{"BeforeZeroPlaysAtFrameZero",
                   {midiEvent(-0.5, {144, 60, 127})},
                   4800,
                   {{0, 1.0f, pitch(60)}}},
        TimingCase{"EqualTimesKeepTheirOrder",
                   {midiEvent(0.25, {144, 60, 127}), midiEvent(0.25, {144, 72, 64})},
                   14000,
                   {{11999, 0, 0}, {12000, 0.5f, pitch(72)}}},
        TimingCase{"EqualTimesKeepTheirOrderReversed",
                   {midiEvent(0.25, {144, 72, 64}), midiEvent(0.25, {144, 60, 127})},
                   14000,
                   {{11999, 0, 0}, {12000, 1.0f, pitch(60)}}},
        TimingCase{"ArrayOrderDoesNotMatterAcrossTimes",
                   {midiEvent(0.5, {128, 60, 0}), midiEvent(0.25, {144, 60, 127})},
                   30000,
                   {{12000, 1.0f, pitch(60)}, {23999, 1.0f, pitch(60)}, {24000, 0, 0}}},
        TimingCase{"BeyondAnyFrameNeverSounds",
                   {midiEvent(1e300, {144, 60, 127}), midiEvent(1e15, {144, 72, 127})},
                   4800,
                   {{0, 0, 0}, {4799, 0, 0}}},
        TimingCase{"RoundsToTheNearestFrame",
                   {midiEvent(1.00001, {144, 60, 127})},
                   48100,
                   {{47999, 0, 0}, {48000, 1.0f, pitch(60)}}}),
    [](const auto& test) { return test.param.name; });

TEST(RenderMode, ALatentEffectStaysAlignedWithADryTrack) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 9600);
    const json notes = {midiEvent(0.05, {144, 60, 127}), midiEvent(0.1, {128, 60, 0})};
    request["tracks"] = {trackJson("wet", kInstrument, {}, notes), trackJson("dry", kInstrument, {}, notes),
                         trackJson("fx", kEffect, {{"latency", "256"}})};
    // wet -> fx -> left of the output; dry -> right of the output.
    request["routing"] = {{"nodes",
                           {{{"id", "wet"}, {"kind", "plugin"}},
                            {{"id", "dry"}, {"kind", "plugin"}},
                            {{"id", "fx"}, {"kind", "plugin"}},
                            {{"id", "out"}, {"kind", "bus"}}}},
                          {"connections",
                           {{{"from", "wet"}, {"to", "fx"}},
                            {{"from", "fx"}, {"to", "out"}},
                            {{"from", "dry"}, {"to", "out"}, {"toChannel", 1}}}},
                          {"output", "out"}};
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    EXPECT_EQ(result.lines.back(), (json{{"frames", 9600}, {"ok", true}}));
    // The lead-in is rendered too, and still the share ends at exactly 1.
    EXPECT_EQ(progressFractions(result).back(), 1.0);

    const std::vector<float> samples = readFloats(dir / "out.raw");
    ASSERT_EQ(samples.size(), 2u * 9600);
    for (std::int64_t frame = 0; frame < 9600; ++frame) {
        ASSERT_EQ(left(samples, frame), right(samples, frame)) << frame;
    }
    EXPECT_EQ(left(samples, 2399), 0.0f);
    EXPECT_EQ(left(samples, 2400), 1.0f);
    EXPECT_EQ(left(samples, 4799), 1.0f);
    EXPECT_EQ(left(samples, 4800), 0.0f);
}

struct TailCase {
    std::string tail;
    std::int64_t frames;
};

class RenderTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(RenderTail, OnlyTheTailBeyondTwoSecondsLengthensTheFile) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 48000);
    request["tracks"][0] = trackJson("synth", kInstrument, {{"tail", GetParam().tail}});
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    EXPECT_EQ(result.lines.back(), (json{{"frames", GetParam().frames}, {"ok", true}}));
    EXPECT_EQ(fileSize(dir / "out.raw"), GetParam().frames * kBytesPerFrame);
}

INSTANTIATE_TEST_SUITE_P(Tails, RenderTail,
                         ::testing::Values(TailCase{"240000", 48000 + 144000}, TailCase{"96000", 48000},
                                           TailCase{"96001", 48001}));

TEST(RenderMode, ATempoChangeSplitsTheBlockItFallsIn) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 14000);
    request["tracks"][0] = trackJson("probe", kInstrument, {{"transportProbe", "1"}});
    // 120 bpm, then 60 from 0.25 s: frame 12000, inside the block from 11776.
    request["transport"] = playingTransport({{0, 0, 120}, {0.25, 0.5, 60}});
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    const std::vector<float> samples = readFloats(dir / "out.raw");

    // The probe writes the block's tempo left and the frame's place in its block right.
    std::vector<std::int64_t> blockStarts;
    for (std::int64_t frame = 0; frame < 14000; ++frame) {
        if (right(samples, frame) == 0.0f) blockStarts.push_back(frame);
        ASSERT_EQ(left(samples, frame), frame < 12000 ? 120.0f : 60.0f) << frame;
    }
    std::vector<std::int64_t> expected;
    for (std::int64_t start = 0; start < 12000; start += 512) expected.push_back(start);
    for (std::int64_t start = 12000; start < 14000; start += 512) expected.push_back(start);
    EXPECT_EQ(blockStarts, expected);
}

TEST(RenderMode, ALateFailureLeavesWhatWasWritten) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 48000);
    request["tracks"][0] = trackJson("synth", kInstrument, {{"failProcessAfter", "10"}});
    const RenderResult result = render(dir / "request.json", request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.lines.back(),
              (json{{"code", "load-failed"}, {"message", "audio graph process failed"}, {"ok", false}}));
    EXPECT_EQ(progressFractions(result).size(), 10u);
    EXPECT_EQ(fileSize(dir / "out.raw"), 10 * 512 * kBytesPerFrame);
}

TEST(RenderMode, MoreMessagesThanANodeHoldsEndTheBlockEarly) {
    // 8192 note-offs for a silent key fill a node's MIDI list at frame 10, so
    // the note-on at frame 20 must start a block of its own to be heard.
    TempDir dir;
    json events = json::array();
    for (int i = 0; i < 8192; ++i) events.push_back(midiEvent(10.0 / 48000, {128, 1, 0}));
    events.push_back(midiEvent(20.0 / 48000, {144, 72, 100}));
    const RenderResult result = render(dir / "request.json", instrumentRequest(dir / "out.raw", 4800, events));
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    const std::vector<float> samples = readFloats(dir / "out.raw");
    EXPECT_EQ(right(samples, 19), 0.0f);
    EXPECT_FLOAT_EQ(right(samples, 20), pitch(72));
}

}  // namespace
}  // namespace vell::test
