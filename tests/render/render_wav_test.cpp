// WAV output of the render mode, read back by sox, a reader the program does
// not share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/render_output.h"
#include "render/render_requests.h"
#include "render/wav_file_header.h"
#include "support/sox_tool.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace vell::test {
namespace {

constexpr std::int64_t kFrames = 4800;
constexpr std::int64_t kLoudFrom = 2000;   // beyond full scale from here
constexpr std::int64_t kQuietFrom = 2400;  // below one 16-bit step from here
constexpr std::int64_t kSilentFrom = 3000;
constexpr float kQuiet = 0.3f / 32768;

// Stereo frames whose every rendered sample is known: a sine, a stretch
// beyond full scale in both directions, a level a third of a 16-bit step,
// then silence.
std::vector<float> clipSamples() {
    std::vector<float> samples;
    for (std::int64_t f = 0; f < kFrames; ++f) {
        const double t = static_cast<double>(f) / 48000;
        float left = static_cast<float>(0.6 * std::sin(2 * M_PI * 440 * t));
        float right = static_cast<float>(0.6 * std::sin(2 * M_PI * 660 * t));
        if (f >= kLoudFrom) left = 1.5f, right = -1.5f;
        if (f >= kQuietFrom) left = right = kQuiet;
        if (f >= kSilentFrom) left = right = 0.0f;
        samples.push_back(left);
        samples.push_back(right);
    }
    return samples;
}

// The clip played straight to the output; the track's plug-in is left out
// of the routing (a render needs one track all the same).
json clipRequest(const TempDir& dir, const std::string& outName, const std::string& format) {
    writeFile(dir / "clip.wav", simpleWav(3, 2, 48000, 32, float32Bytes(clipSamples())));
    json request = instrumentRequest(dir / outName, kFrames);
    if (!format.empty()) request["outFormat"] = format;
    request["routing"] = {
        {"nodes",
         {{{"id", "clip"}, {"kind", "pcm"}, {"channels", 2}, {"filePath", dir / "clip.wav"}},
          {{"id", "master"}, {"kind", "bus"}}}},
        {"connections",
         {{{"from", "clip"}, {"to", "master"}}, {{"from", "clip"}, {"to", "master"}, {"fromChannel", 1}, {"toChannel", 1}}}},
        {"output", "master"}};
    return request;
}

std::vector<char> fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void renderOrFail(const TempDir& dir, const json& request) {
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.lines.back();
    EXPECT_EQ(result.lines.back(), (json{{"frames", kFrames}, {"ok", true}}));
}

TEST(RenderWav, FloatWavHoldsTheRawRenderBehindAStandardHeader) {
    TempDir dir;
    renderOrFail(dir, clipRequest(dir, "out.raw", ""));
    renderOrFail(dir, clipRequest(dir, "out.wav", "wav"));
    const std::vector<float> raw = readFloats(dir / "out.raw");
    const std::vector<float> clip = clipSamples();
    ASSERT_EQ(raw.size(), clip.size());
    // The clip's frames, but for the crumbs of interpolating at a time that
    // is a frame only to within double rounding.
    for (std::size_t i = 0; i < raw.size(); ++i) ASSERT_NEAR(raw[i], clip[i], 1e-6) << "sample " << i;

    EXPECT_EQ(soxInfo(dir / "out.wav", "-e"), "Floating Point PCM");
    EXPECT_EQ(soxInfo(dir / "out.wav", "-b"), "32");
    EXPECT_EQ(soxInfo(dir / "out.wav", "-c"), "2");
    EXPECT_EQ(soxInfo(dir / "out.wav", "-r"), "48000");
    EXPECT_EQ(soxInfo(dir / "out.wav", "-s"), std::to_string(kFrames));
    // sox reads through 32-bit integers and clips at full scale: equal to
    // within its own rounding.
    const std::vector<float> read = soxFloats(dir / "out.wav", dir / "read.raw");
    ASSERT_EQ(read.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ASSERT_NEAR(read[i], std::clamp(raw[i], -1.0f, 1.0f), 0x1p-24) << "sample " << i;
    }
    // Behind the header the bytes are the raw file's, unchanged.
    const std::vector<char> wav = fileBytes(dir / "out.wav");
    const std::vector<char> rawBytes = fileBytes(dir / "out.raw");
    ASSERT_GT(wav.size(), rawBytes.size());
    EXPECT_TRUE(std::equal(rawBytes.begin(), rawBytes.end(), wav.end() - static_cast<std::ptrdiff_t>(rawBytes.size())));
}

struct IntegerCase {
    const char* format;
    int bits;
};

class RenderIntegerWav : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(RenderIntegerWav, IsDitheredWithinOneStepClippedAndTheSameEveryTime) {
    const IntegerCase& c = GetParam();
    const double step = std::ldexp(1.0, 1 - c.bits);
    TempDir dir;
    renderOrFail(dir, clipRequest(dir, "out.wav", c.format));
    EXPECT_EQ(soxInfo(dir / "out.wav", "-e"), "Signed Integer PCM");
    EXPECT_EQ(soxInfo(dir / "out.wav", "-b"), std::to_string(c.bits));
    EXPECT_EQ(soxInfo(dir / "out.wav", "-s"), std::to_string(kFrames));
    const std::vector<float> read = soxFloats(dir / "out.wav", dir / "read.raw");
    const std::vector<float> clip = clipSamples();
    ASSERT_EQ(read.size(), clip.size());

    double quietSum = 0;
    std::size_t silentNonZero = 0;
    for (std::size_t i = 0; i < clip.size(); ++i) {
        const auto frame = static_cast<std::int64_t>(i / 2);
        if (frame >= kLoudFrom && frame < kQuietFrom) {
            // Clipped to the largest and smallest value, dither or not.
            ASSERT_EQ(read[i], i % 2 == 0 ? static_cast<float>(1.0 - step) : -1.0f) << "sample " << i;
            continue;
        }
        // Triangular dither of one step either way, then rounding.
        ASSERT_LT(std::abs(read[i] - clip[i]), 1.5 * step) << "sample " << i;
        if (frame >= kQuietFrom && frame < kSilentFrom) quietSum += read[i];
        if (frame >= kSilentFrom && read[i] != 0.0f) ++silentNonZero;
    }
    // Plain rounding would turn a third of a step into silence; dithered it
    // survives on average.
    const double quietMean = quietSum / (2.0 * static_cast<double>(kSilentFrom - kQuietFrom));
    EXPECT_NEAR(quietMean / step, kQuiet / step, 0.1);
    EXPECT_GT(silentNonZero, 0u) << "the dither is there";

    // Seeded: a second render writes the same bytes.
    renderOrFail(dir, clipRequest(dir, "again.wav", c.format));
    EXPECT_TRUE(fileBytes(dir / "out.wav") == fileBytes(dir / "again.wav"));
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderIntegerWav,
                         ::testing::Values(IntegerCase{"wav16", 16}, IntegerCase{"wav24", 24}),
                         [](const auto& test) { return std::string(test.param.format); });

TEST(RenderWav, AFailedRenderLeavesAWavOfWhatReachedTheFile) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.wav", 48000);
    request["outFormat"] = "wav16";
    request["tracks"][0] = trackJson("synth", testplugins::kInstrument, {{"failProcessAfter", "10"}});
    const RenderResult result = render(dir / "request.json", request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.lines.back(),
              (json{{"code", "load-failed"}, {"message", "audio graph process failed"}, {"ok", false}}));
    EXPECT_EQ(fileSize(dir / "out.wav"), 44 + 10 * 512 * 4);
    EXPECT_EQ(soxInfo(dir / "out.wav", "-s"), std::to_string(10 * 512));
}

class RenderOverAnOlderFile : public ::testing::TestWithParam<const char*> {};

// Whatever an older, longer file held must be gone once a render over it
// ends, whether it succeeds or fails: the bytes are those of a render to a
// new file.
TEST_P(RenderOverAnOlderFile, LeavesOnlyWhatTheRenderWrote) {
    const std::string format = GetParam();
    TempDir dir;
    json failing = instrumentRequest(dir / "unused", 48000);
    failing["tracks"][0] = trackJson("synth", testplugins::kInstrument, {{"failProcessAfter", "10"}});
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failing render" : "a render");
        const auto request = [&](const std::string& name) {
            json r = fails ? failing : clipRequest(dir, name, format);
            r["outPath"] = dir / name;
            if (!format.empty()) r["outFormat"] = format;
            return r;
        };
        const int status = fails ? 1 : 0;
        ASSERT_EQ(render(dir / "request.json", request("fresh.out")).exitStatus, status);
        writeFile(dir / "old.out", std::vector<std::uint8_t>(1 << 20, 0x7f));
        ASSERT_EQ(render(dir / "request.json", request("old.out")).exitStatus, status);
        EXPECT_LT(fileSize(dir / "old.out"), 1 << 20);
        EXPECT_TRUE(fileBytes(dir / "old.out") == fileBytes(dir / "fresh.out"));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderOverAnOlderFile, ::testing::Values("", "wav", "wav16"),
                         [](const auto& test) { return *test.param == '\0' ? std::string("raw") : std::string(test.param); });

TEST(RenderWav, AWavFileRefusesToGrowBeyondWhatItsHeaderCanDescribe) {
    // Four gigabytes of float samples into /dev/null, a second or so: the
    // write that would pass the 32-bit sizes fails instead of wrapping them.
    RenderOutput output;
    ASSERT_TRUE(output.open("/dev/null", RenderFileFormat::wavFloat, 48000));
    const std::vector<float> block(8192, 0.25f);
    const std::uint64_t limit = maxWavDataBytes(RenderFileFormat::wavFloat);
    std::uint64_t written = 0;
    while (output.write(block.data(), block.size())) written += block.size() * sizeof(float);
    EXPECT_LE(written, limit);
    EXPECT_GT(written + block.size() * sizeof(float), limit);
    EXPECT_TRUE(output.write(block.data(), (limit - written) / sizeof(float))) << "the rest still fits";
    EXPECT_FALSE(output.write(block.data(), 2));
    EXPECT_TRUE(output.close());
}

}  // namespace
}  // namespace vell::test
