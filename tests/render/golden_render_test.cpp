// A small arrangement whose rendered bytes are committed: any change in what
// the render writes (MIDI timing, latency compensation, automation, bus
// gain, the WAV header) shows as a difference here, even one no other test
// asserts. The render is half a second of the test instrument through the
// test effect, with a dry instrument beside it.
//
// The file is rewritten, not compared, when VELL_UPDATE_GOLDEN=1 is set:
//   VELL_UPDATE_GOLDEN=1 ctest --test-dir build/release -R GoldenRender
// Do that only for a change meant to alter the output, and say why in the
// commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_requests.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

using testplugins::kEffect;
using testplugins::kInstrument;

constexpr std::int64_t kFrames = 24000;
const std::string kGoldenPath = std::string(VELL_SOURCE_DIR) + "/tests/render/golden/instrument_through_effect.wav";

json goldenRequest(const std::string& outPath) {
    // Overlapping notes (the instrument is monophonic), velocities and
    // pitches that give distinct levels, and events off the block grid.
    const json wetNotes = {midiEvent(0.010, {144, 60, 100}), midiEvent(0.120, {144, 67, 64}),
                           midiEvent(0.180, {128, 60, 0}),   midiEvent(0.2501, {128, 67, 0}),
                           midiEvent(0.300, {144, 72, 127}), midiEvent(0.420, {128, 72, 0})};
    const json dryNotes = {midiEvent(0.050, {144, 48, 90}), midiEvent(0.330, {128, 48, 0})};
    json request = instrumentRequest(outPath, kFrames);
    request["outFormat"] = "wav";
    request["blockSize"] = 300;
    request["tracks"] = {trackJson("wet", kInstrument, {{"tail", "1200"}}, wetNotes),
                         trackJson("dry", kInstrument, {}, dryNotes),
                         trackJson("fx", kEffect, {{"latency", "333"}})};
    // wet -> fx (gain automated down, then up) -> mix; dry -> mix, right
    // channel only, so the effect's latency is compensated on one side.
    const json gainLane = {{"id", testplugins::param::kGain},
                           {"points",
                            {{{"seconds", 0.0}, {"value", 0.5}},
                             {{"seconds", 0.2}, {"value", 0.25}},
                             {{"seconds", 0.4}, {"value", 0.45}}}}};
    request["routing"] = {{"nodes",
                           {{{"id", "wet"}, {"kind", "plugin"}},
                            {{"id", "dry"}, {"kind", "plugin"}},
                            {{"id", "fx"}, {"kind", "plugin"}, {"automation", {gainLane}}},
                            {{"id", "mix"}, {"kind", "bus"}, {"gain", 0.8}}}},
                          {"connections",
                           {{{"from", "wet"}, {"to", "fx"}},
                            {{"from", "wet"}, {"to", "fx"}, {"fromChannel", 1}, {"toChannel", 1}},
                            {{"from", "fx"}, {"to", "mix"}},
                            {{"from", "fx"}, {"to", "mix"}, {"fromChannel", 1}, {"toChannel", 1}},
                            {{"from", "dry"}, {"to", "mix"}, {"toChannel", 1}}}},
                          {"output", "mix"}};
    return request;
}

std::vector<char> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The index of the first differing byte, or -1.
std::int64_t firstDifference(const std::vector<char>& a, const std::vector<char>& b) {
    const auto [inA, inB] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return inA == a.end() && inB == b.end() ? -1 : inA - a.begin();
}

// Where a byte offset falls, for the failure message: the header, or a
// frame and channel of the stereo 32-bit samples after the "data" chunk's
// header.
std::string describeOffset(const std::vector<char>& wav, std::int64_t at) {
    const std::string_view text(wav.data(), wav.size());
    const std::size_t data = text.find("data");
    if (data == std::string_view::npos || at < static_cast<std::int64_t>(data + 8)) return "in the header";
    const std::int64_t sample = (at - static_cast<std::int64_t>(data + 8)) / 4;
    return "frame " + std::to_string(sample / 2) + ", channel " + std::to_string(sample % 2);
}

TEST(GoldenRender, TheInstrumentThroughTheEffectRendersTheCommittedBytes) {
    TempDir dir;
    const RenderResult result = render(dir / "request.json", goldenRequest(dir / "out.wav"));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_EQ(result.lines.back(), (json{{"frames", kFrames}, {"ok", true}}));
    const std::vector<char> rendered = fileBytes(dir / "out.wav");

    const char* update = std::getenv("VELL_UPDATE_GOLDEN");
    if (update != nullptr && std::strcmp(update, "1") == 0) {
        std::ofstream(kGoldenPath, std::ios::binary).write(rendered.data(),
                                                           static_cast<std::streamsize>(rendered.size()));
        GTEST_SKIP() << "rewrote " << kGoldenPath;
    }
    const std::vector<char> golden = fileBytes(kGoldenPath);
    ASSERT_FALSE(golden.empty()) << kGoldenPath << " is missing; VELL_UPDATE_GOLDEN=1 writes it";
    EXPECT_EQ(rendered.size(), golden.size());
    const std::int64_t at = firstDifference(rendered, golden);
    EXPECT_EQ(at, -1) << "the render differs from " << kGoldenPath << " from byte " << at << ", "
                      << describeOffset(golden, at);
}

}  // namespace
}  // namespace vell::test
