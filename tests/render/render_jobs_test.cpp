#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "render/render_jobs.h"
#include "render/render_requests.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

// Renders on several threads: the bytes, the lines and the failures are
// those of a render on one.
namespace vell::test {
namespace {

using testplugins::kEffect;
using testplugins::kExampleSynth;

json stereoInto(const std::string& from, const std::string& to) {
    return json::array({{{"from", from}, {"to", to}}, {{"from", from}, {"to", to}, {"fromChannel", 1}, {"toChannel", 1}}});
}

json notesFrom(int firstNote) {
    json notes = json::array();
    for (int i = 0; i < 8; ++i) {
        notes.push_back(midiEvent(0.1 * i, {144, firstNote + 2 * i, 90}));
        notes.push_back(midiEvent(0.1 * i + 0.08, {128, firstNote + 2 * i, 0}));
    }
    return notes;
}

// Everything a render involves at once, several tracks wide: synths with a
// saved patch and automation, latent effects, a streamed clip, a sub-mix, a
// mix bus and a tempo change.
json wideRequest(const TempDir& dir) {
    std::vector<float> clip(48000);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = (i % 4800) < 240 ? 0.5f : 0.0f;
    writeFile(dir / "clip.wav", simpleWav(3, 1, 48000, 32, float32Bytes(clip)));

    json synth = trackJson("synth", kExampleSynth, {}, notesFrom(60));
    synth["stateBase64"] = base64Encode(testplugins::stateBlob("cutoff=0.3\nrelease=0.4\n"));
    json request = instrumentRequest("", 48000);
    request["tracks"] = {synth,
                         trackJson("fx", kEffect, {{"latency", "100"}}),
                         trackJson("synth2", kExampleSynth, {}, notesFrom(48)),
                         trackJson("synth3", kExampleSynth, {}, notesFrom(67)),
                         trackJson("fx3", kEffect, {{"latency", "33"}}),
                         trackJson("clipfx", kEffect, {{"latency", "7"}})};
    request["transport"] = playingTransport({{0, 0, 120}, {0.5, 1, 90}});
    json connections = json::array();
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"synth", "fx"}, {"fx", "mix"}, {"synth2", "sub"}, {"synth3", "fx3"}, {"fx3", "sub"},
             {"sub", "mix"}, {"clipfx", "mix"}}) {
        for (const json& connection : stereoInto(from, to)) connections.push_back(connection);
    }
    connections.push_back({{"from", "clip"}, {"to", "clipfx"}});
    connections.push_back({{"from", "clip"}, {"to", "clipfx"}, {"fromChannel", 1}, {"toChannel", 1}, {"monoToStereo", true}});
    request["routing"] = {
        {"nodes",
         {{{"id", "synth"},
           {"kind", "plugin"},
           {"automation", {{{"id", 0}, {"points", {{{"seconds", 0}, {"value", 0.2}}, {{"seconds", 1}, {"value", 0.8}}}}}}}},
          {{"id", "fx"}, {"kind", "plugin"}},
          {{"id", "synth2"}, {"kind", "plugin"}, {"pan", -0.5}},
          {{"id", "synth3"}, {"kind", "plugin"}, {"gain", 0.7}},
          {{"id", "fx3"}, {"kind", "plugin"}},
          {{"id", "clipfx"}, {"kind", "plugin"}},
          {{"id", "clip"}, {"kind", "pcm"}, {"channels", 1}, {"filePath", dir / "clip.wav"}},
          {{"id", "sub"}, {"kind", "bus"}, {"gain", 0.5}},
          {{"id", "mix"}, {"kind", "bus"}, {"gain", 0.8}}}},
        {"connections", connections},
        {"output", "mix"}};
    return request;
}

std::vector<std::string> jobs(std::size_t count) { return {"--jobs", std::to_string(count)}; }

TEST(RenderJobs, TheSameRequestRendersTheSameBytesOnAnyNumberOfThreads) {
    TempDir dir;
    json request = wideRequest(dir);
    request["outPath"] = dir / "one.raw";
    const RenderResult alone = render(dir / "request.json", request, jobs(1));
    ASSERT_EQ(alone.exitStatus, 0) << alone.lines.back();
    const std::vector<float> expected = readFloats(dir / "one.raw");
    ASSERT_EQ(expected.size(), 2u * 48000);
    float peak = 0;
    for (const float sample : expected) peak = std::max(peak, std::abs(sample));
    EXPECT_GT(peak, 0.1f);

    // The core count twice: every run, not just one, gives the same bytes.
    const std::size_t cores = availableCores();
    for (const std::size_t count : {std::size_t{2}, std::size_t{4}, cores, cores}) {
        SCOPED_TRACE(count);
        request["outPath"] = dir / "spread.raw";
        const RenderResult spread = render(dir / "request.json", request, jobs(count));
        EXPECT_EQ(spread.lines, alone.lines);
        EXPECT_EQ(spread.err, alone.err);
        EXPECT_TRUE(readFloats(dir / "spread.raw") == expected);
    }
}

// A plug-in failing its block ends the render as it does on one thread:
// the same lines, the same frames on disk.
TEST(RenderJobs, APlugInFailingItsBlockFailsTheRenderAsOnOneThread) {
    TempDir dir;
    json request = wideRequest(dir);
    request["tracks"][4] = trackJson("fx3", kEffect, {{"latency", "33"}, {"failProcessAfter", "20"}});
    request["outPath"] = dir / "one.raw";
    const RenderResult alone = render(dir / "request.json", request, jobs(1));
    ASSERT_EQ(alone.exitStatus, 1);
    ASSERT_EQ(alone.lines.back(),
              (json{{"code", "load-failed"}, {"message", "audio graph process failed"}, {"ok", false}}));
    request["outPath"] = dir / "four.raw";
    const RenderResult spread = render(dir / "request.json", request, jobs(4));
    EXPECT_EQ(spread.exitStatus, 1);
    EXPECT_EQ(spread.lines, alone.lines);
    EXPECT_EQ(fileSize(dir / "four.raw"), fileSize(dir / "one.raw"));
    EXPECT_TRUE(readFloats(dir / "four.raw") == readFloats(dir / "one.raw"));
}

}  // namespace
}  // namespace vell::test
