#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "audio/offline_audio_source.h"
#include "support/sox_tool.h"
#include "support/wav_writer.h"

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::WavChunk;

// A directory of its own per test, removed afterwards.
class WavFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vell-wav-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = (dir / name).string();
        test::writeFile(path, bytes);
        return path;
    }

    fs::path dir;
};

enum class Variant { decoded, streaming };

bool loadAs(Variant variant, OfflineAudioSource& source, const std::string& path, std::string& error) {
    return variant == Variant::decoded ? source.load(path, error) : source.loadStreaming(path, error);
}

const char* name(Variant variant) {
    return variant == Variant::decoded ? "decoded" : "streaming";
}

std::uint32_t bits(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

const Bytes kMonoData = test::pcm16Bytes({1000, -2000, 3000});

WavChunk fmtPcm16Mono(std::uint32_t rate = 48000) {
    return test::fmtChunk(1, 1, rate, 16);
}

Bytes withRiffSize(Bytes bytes, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) bytes[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    return bytes;
}

struct RejectCase {
    const char* name;
    Bytes bytes;
    const char* decodedMessage;
    const char* streamingMessage;  // null: the same as decoded
};

TEST_F(WavFiles, RejectsBadFilesWithTheMessageOfTheFirstFailingCheck) {
    const char* unsupported = "only mono/stereo PCM16 or Float32 WAV is supported";
    Bytes notRiff = test::simpleWav(1, 1, 48000, 16, kMonoData);
    notRiff[3] = 'X';
    Bytes notWave = test::simpleWav(1, 1, 48000, 16, kMonoData);
    notWave[11] = 'X';
    Bytes short43 = test::simpleWav(1, 1, 48000, 16, {});
    short43.pop_back();
    const auto format = [&](std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bitsPerSample, std::size_t frames = 2) {
        return test::simpleWav(tag, channels, rate, bitsPerSample,
                               Bytes(frames * channels * bitsPerSample / 8, 0));
    };
    const Bytes formatBody = fmtPcm16Mono().body;
    const Bytes shortFormat(formatBody.begin(), formatBody.begin() + 14);
    const std::vector<RejectCase> cases = {
        {"43 bytes", short43, "audio clip must be a WAV no larger than 256 MiB",
         "offline PCM exceeds the 512 MiB payload budget"},
        {"no RIFF tag", notRiff, "invalid WAV", nullptr},
        {"no WAVE tag", notWave, "invalid WAV", nullptr},
        {"data runs past the end",
         test::riffWave({fmtPcm16Mono(), {"data", kMonoData, 100}}), "truncated WAV", nullptr},
        {"trailing chunk runs past the end after complete data",
         test::riffWave({fmtPcm16Mono(), test::dataChunk(kMonoData), {"LIST", {1, 2, 3, 4}, 5}}),
         "truncated WAV", nullptr},
        {"12-bit PCM", format(1, 1, 48000, 12), unsupported, nullptr},
        {"64-bit integer PCM", format(1, 1, 48000, 64), unsupported, nullptr},
        {"16-bit float", format(3, 1, 48000, 16), unsupported, nullptr},
        {"8-bit float", format(3, 1, 48000, 8), unsupported, nullptr},
        {"A-law", format(6, 1, 48000, 8), unsupported, nullptr},
        {"extensible tag without its extension", format(0xFFFE, 2, 48000, 16), unsupported, nullptr},
        {"extensible A-law",
         test::riffWave({test::extensibleFmtChunk(6, 1, 48000, 8), test::dataChunk(Bytes(4, 0))}), unsupported,
         nullptr},
        {"extensible with a foreign sub-format GUID",
         test::riffWave({test::extensibleFmtChunk(1, 1, 48000, 16, 22, Bytes(14, 0x11)), test::dataChunk(Bytes(4, 0))}),
         unsupported, nullptr},
        {"extensible with a short extension",
         test::riffWave({test::extensibleFmtChunk(1, 1, 48000, 16, 20), test::dataChunk(Bytes(4, 0))}), unsupported,
         nullptr},
        {"extensible 24-bit PCM with three channels",
         test::riffWave({test::extensibleFmtChunk(1, 3, 48000, 24), test::dataChunk(Bytes(9, 0))}), unsupported,
         nullptr},
        {"three channels", format(1, 3, 48000, 16), unsupported, nullptr},
        {"no channels", format(1, 0, 48000, 16), unsupported, nullptr},
        {"7999 Hz", format(1, 1, 7999, 16), unsupported, nullptr},
        {"192001 Hz", format(1, 1, 192001, 16), unsupported, nullptr},
        {"no fmt chunk", test::riffWave({{"LIST", Bytes(16, 0)}, test::dataChunk(kMonoData)}), unsupported, nullptr},
        {"fmt chunk shorter than 16 bytes",
         test::riffWave({{"fmt ", shortFormat}, test::dataChunk(kMonoData)}),
         unsupported, nullptr},
        {"no data chunk", test::riffWave({fmtPcm16Mono(), {"LIST", {1, 2}}}), unsupported, nullptr},
        {"data not whole frames", test::simpleWav(1, 2, 48000, 16, Bytes(6, 0)), unsupported, nullptr},
        {"24-bit data not whole frames", test::simpleWav(1, 2, 48000, 24, Bytes(9, 0)), unsupported, nullptr},
    };
    for (const RejectCase& c : cases) {
        const std::string path = write("reject.wav", c.bytes);
        for (const Variant variant : {Variant::decoded, Variant::streaming}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(variant));
            OfflineAudioSource source;
            std::string error;
            EXPECT_FALSE(loadAs(variant, source, path, error));
            const char* expected = variant == Variant::streaming && c.streamingMessage != nullptr
                                       ? c.streamingMessage
                                       : c.decodedMessage;
            EXPECT_EQ(error, expected);
        }
    }
    for (const Variant variant : {Variant::decoded, Variant::streaming}) {
        OfflineAudioSource source;
        std::string error;
        EXPECT_FALSE(loadAs(variant, source, (dir / "missing.wav").string(), error));
        EXPECT_EQ(error, variant == Variant::decoded ? "audio clip must be a WAV no larger than 256 MiB"
                                                     : "offline PCM exceeds the 512 MiB payload budget");
    }
}

struct AcceptCase {
    const char* name;
    Bytes bytes;
    std::uint32_t channels;
    std::uint32_t sampleRate;
    std::vector<float> frameValues;  // interleaved, as they must read back
};

TEST_F(WavFiles, AcceptsEveryChunkLayoutTheWalkAllows) {
    const std::vector<float> mono = {1000 / 32768.0f, -2000 / 32768.0f, 3000 / 32768.0f};
    WavChunk extended = fmtPcm16Mono();
    extended.body.insert(extended.body.end(), {0, 0});  // cbSize of an 18-byte format
    Bytes trailing = test::simpleWav(1, 1, 48000, 16, kMonoData);
    trailing.insert(trailing.end(), {'J', 'U', 'N', 'K', 9, 9, 9});
    const std::vector<AcceptCase> cases = {
        {"44 bytes with empty data", test::simpleWav(1, 1, 48000, 16, {}), 1, 48000, {}},
        {"data before fmt", test::riffWave({test::dataChunk(kMonoData), fmtPcm16Mono()}), 1, 48000, mono},
        {"odd chunk with pad byte",
         test::riffWave({fmtPcm16Mono(), {"LIST", {1, 2, 3}}, test::dataChunk(kMonoData)}), 1, 48000, mono},
        {"chunks after data", test::riffWave({fmtPcm16Mono(), test::dataChunk(kMonoData), {"cue ", {7}}}),
         1, 48000, mono},
        {"fewer than 8 trailing bytes", trailing, 1, 48000, mono},
        {"18-byte fmt", test::riffWave({extended, test::dataChunk(kMonoData)}), 1, 48000, mono},
        {"later fmt replaces earlier",
         test::riffWave({test::fmtChunk(1, 3, 7, 24), test::dataChunk(kMonoData), fmtPcm16Mono()}), 1,
         48000, mono},
        {"later data replaces earlier",
         test::riffWave({fmtPcm16Mono(), test::dataChunk(test::pcm16Bytes({5})), test::dataChunk(kMonoData)}),
         1, 48000, mono},
        {"RIFF size ignored", withRiffSize(test::simpleWav(1, 1, 48000, 16, kMonoData), 0xFFFFFFFF), 1,
         48000, mono},
        {"8000 Hz", test::simpleWav(1, 1, 8000, 16, kMonoData), 1, 8000, mono},
        {"192000 Hz", test::simpleWav(1, 1, 192000, 16, kMonoData), 1, 192000, mono},
        {"stereo float", test::simpleWav(3, 2, 44100, 32, test::float32Bytes({0.25f, -0.5f, 1.5f, 0})), 2,
         44100, {0.25f, -0.5f, 1.5f, 0}},
    };
    for (const AcceptCase& c : cases) {
        const std::string path = write("accept.wav", c.bytes);
        for (const Variant variant : {Variant::decoded, Variant::streaming}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(variant));
            OfflineAudioSource source;
            std::string error;
            ASSERT_TRUE(loadAs(variant, source, path, error)) << error;
            EXPECT_EQ(source.channels(), c.channels);
            EXPECT_EQ(source.sampleRate(), c.sampleRate);
            ASSERT_EQ(source.frames(), c.frameValues.size() / c.channels);
            for (std::size_t i = 0; i < c.frameValues.size(); ++i) {
                const double seconds = static_cast<double>(i / c.channels) / c.sampleRate;
                EXPECT_EQ(source.sample(seconds, i % c.channels), c.frameValues[i]) << "sample " << i;
            }
            EXPECT_EQ(source.sample(0, 0), c.frameValues.empty() ? 0.0f : c.frameValues[0]);
        }
    }
}

struct ConversionCase {
    const char* name;
    Bytes wav;
    std::vector<float> expected;  // mono frames, compared bit for bit
};

TEST_F(WavFiles, ConvertsEveryEncodingAndZeroesNonFiniteFloats) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr double dinf = std::numeric_limits<double>::infinity();
    const auto mono = [](std::uint16_t tag, std::uint16_t bitsPerSample, const Bytes& data) {
        return test::simpleWav(tag, 1, 48000, bitsPerSample, data);
    };
    const auto extensible = [](std::uint16_t subFormat, std::uint16_t bitsPerSample, const Bytes& data) {
        return test::riffWave({test::extensibleFmtChunk(subFormat, 1, 48000, bitsPerSample), test::dataChunk(data)});
    };
    const std::vector<float> floats = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -0.75f,
                                       std::numeric_limits<float>::denorm_min(), 3.5e30f,
                                       std::bit_cast<float>(0xFFC00001u)};
    const std::vector<double> doubles = {std::nan(""), dinf, -dinf, 1e300, -1e300, -0.75, 0.1, 1e-300};
    const std::vector<float> doublesRead = {0, 0, 0, 0, 0, -0.75f, 0.1f, 0};
    const std::vector<float> ints24 = {-1.0f, 8388607 / 8388608.0f, 1 / 8388608.0f, -1 / 8388608.0f, 0};
    const std::vector<ConversionCase> cases = {
        {"16-bit", mono(1, 16, test::pcm16Bytes({-32768, 32767, 1, -1, 0})),
         {-1.0f, 32767 / 32768.0f, 1 / 32768.0f, -1 / 32768.0f, 0}},
        {"32-bit float", mono(3, 32, test::float32Bytes(floats)),
         {0, 0, 0, -0.75f, std::numeric_limits<float>::denorm_min(), 3.5e30f, 0}},
        {"8-bit unsigned", mono(1, 8, test::integerBytes({0, 128, 255, 1, 127}, 1)),
         {-1.0f, 0, 127 / 128.0f, -127 / 128.0f, -1 / 128.0f}},
        {"24-bit", mono(1, 24, test::integerBytes({-8388608, 8388607, 1, -1, 0}, 3)), ints24},
        {"32-bit integer", mono(1, 32, test::integerBytes({INT32_MIN, INT32_MAX, 1, -1, 256}, 4)),
         {-1.0f, 1.0f, 0x1p-31f, -0x1p-31f, 0x1p-23f}},
        {"64-bit float", mono(3, 64, test::float64Bytes(doubles)), doublesRead},
        {"extensible 16-bit", extensible(1, 16, test::pcm16Bytes({-32768, 16384})), {-1.0f, 0.5f}},
        {"extensible 24-bit", extensible(1, 24, test::integerBytes({-8388608, 8388607, 1, -1, 0}, 3)), ints24},
        {"extensible 32-bit float", extensible(3, 32, test::float32Bytes({0.25f, inf})), {0.25f, 0}},
        {"extensible 64-bit float", extensible(3, 64, test::float64Bytes(doubles)), doublesRead},
    };
    for (const ConversionCase& c : cases) {
        const std::string path = write("encoding.wav", c.wav);
        for (const Variant variant : {Variant::decoded, Variant::streaming}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(variant));
            OfflineAudioSource source;
            std::string error;
            ASSERT_TRUE(loadAs(variant, source, path, error)) << error;
            ASSERT_EQ(source.frames(), c.expected.size());
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                EXPECT_EQ(bits(source.sample(static_cast<double>(i) / 48000, 0)), bits(c.expected[i])) << "frame " << i;
            }
        }
    }
}

// A test signal for sox to encode: a loud sine, both full-scale extremes,
// steps near silence and a ramp through zero, on both channels apart.
std::vector<float> soxSignal(std::uint16_t channels, std::size_t frames) {
    std::vector<float> samples;
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            const double t = static_cast<double>(f) / 44100.0;
            float value = static_cast<float>(0.8 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t));
            if (f % 97 == 0) value = c == 0 ? -1.0f : 0.99999f;
            if (f % 89 == 0) value = static_cast<float>(f % 7) * 1e-6f;
            if (f > frames - 200) value = static_cast<float>(static_cast<double>(frames - f) / 100.0 - 1.0);
            samples.push_back(value);
        }
    }
    return samples;
}

struct SoxCase {
    const char* name;
    std::uint16_t channels;
    std::vector<std::string> encoding;  // sox's output options
    std::uint16_t formatTag;            // what sox writes, checked so the case tests what it says
    float tolerance;                    // between sox's conversion and ours
};

TEST_F(WavFiles, DecodesWhatSoxWritesAsSoxDecodesIt) {
    // sox reads every format into 32-bit integers: its 32-bit and 64-bit
    // readings are rounded to 2^-31 first and may differ from ours by a
    // float's last bit.
    const std::vector<SoxCase> cases = {
        {"8-bit unsigned mono", 1, {"-e", "unsigned-integer", "-b", "8", "-t", "wav"}, 1, 0},
        {"8-bit unsigned stereo", 2, {"-e", "unsigned-integer", "-b", "8", "-t", "wav"}, 1, 0},
        {"24-bit mono", 1, {"-e", "signed-integer", "-b", "24", "-t", "wavpcm"}, 1, 0},
        {"24-bit stereo extensible", 2, {"-e", "signed-integer", "-b", "24", "-t", "wav"}, 0xFFFE, 0},
        {"24-bit mono extensible", 1, {"-e", "signed-integer", "-b", "24", "-t", "wav"}, 0xFFFE, 0},
        {"32-bit mono", 1, {"-e", "signed-integer", "-b", "32", "-t", "wavpcm"}, 1, 0x1p-24f},
        {"32-bit stereo extensible", 2, {"-e", "signed-integer", "-b", "32", "-t", "wav"}, 0xFFFE, 0x1p-24f},
        {"64-bit float mono", 1, {"-e", "floating-point", "-b", "64", "-t", "wav"}, 3, 0x1p-24f},
        {"64-bit float stereo", 2, {"-e", "floating-point", "-b", "64", "-t", "wav"}, 3, 0x1p-24f},
    };
    constexpr std::size_t kFrames = 3 * 4096 + 333;  // several streaming windows
    // A power of two: every frame's time in seconds is exact, so no
    // interpolation with a neighbour creeps into the comparison.
    constexpr double kRate = 32768;
    for (const SoxCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = (dir / "signal.raw").string();
        const std::string path = (dir / "sox.wav").string();
        test::writeFloatFile(source, soxSignal(c.channels, kFrames));
        std::vector<std::string> arguments = {"-t", "raw", "-r", "32768", "-c", std::to_string(c.channels),
                                              "-e", "floating-point", "-b", "32", "-L", source};
        arguments.insert(arguments.end(), c.encoding.begin(), c.encoding.end());
        arguments.push_back(path);
        ASSERT_TRUE(test::runSox(arguments));
        std::ifstream file(path, std::ios::binary);
        std::uint8_t tag[2] = {};
        file.seekg(20);
        file.read(reinterpret_cast<char*>(tag), 2);
        ASSERT_EQ(tag[0] | tag[1] << 8, c.formatTag);
        const std::vector<float> expected = test::soxFloats(path, (dir / "sox.raw").string());
        ASSERT_EQ(expected.size(), kFrames * c.channels);

        for (const Variant variant : {Variant::decoded, Variant::streaming}) {
            SCOPED_TRACE(name(variant));
            OfflineAudioSource decoded;
            std::string error;
            ASSERT_TRUE(loadAs(variant, decoded, path, error)) << error;
            ASSERT_EQ(decoded.channels(), c.channels);
            ASSERT_EQ(decoded.frames(), kFrames);
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const float value = decoded.sample(static_cast<double>(i / c.channels) / kRate, i % c.channels);
                if (!(std::abs(value - expected[i]) <= c.tolerance)) {
                    if (++mismatches <= 5) ADD_FAILURE() << "sample " << i << ": " << value << " != " << expected[i];
                }
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

struct SampleCase {
    const char* name;
    double seconds;
    std::size_t channel;
    float expected;
};

TEST_F(WavFiles, InterpolatesLinearlyAndTowardsSilenceAfterTheLastFrame) {
    const std::string mono = write("mono.wav", test::simpleWav(3, 1, 48000, 32,
                                                               test::float32Bytes({0.5f, 1.0f, -0.25f, 0.75f})));
    const std::string stereo = write("stereo.wav", test::simpleWav(3, 2, 48000, 32,
                                                                   test::float32Bytes({0.5f, -0.5f, 1.0f, -1.0f})));
    const std::vector<SampleCase> monoCases = {
        {"frame 0", 0, 0, 0.5f},
        {"negative zero is frame 0", -0.0, 0, 0.5f},
        {"mean of frames 0 and 1", 0.5 / 48000, 0, 0.75f},
        {"a quarter between frames 2 and 3", 2.25 / 48000, 0, -0.0f},
        {"half a frame after the last", 3.5 / 48000, 0, 0.375f},
        {"exactly the end", 4.0 / 48000, 0, 0},
        {"before the start", -1e-9, 0, 0},
        {"NaN", std::nan(""), 0, 0},
        {"infinity", std::numeric_limits<double>::infinity(), 0, 0},
        {"huge", 1e300, 0, 0},
        {"mono feeds channel 1", 0.5 / 48000, 1, 0.75f},
        {"and any channel", 1.0 / 48000, 7, 1.0f},
    };
    const std::vector<SampleCase> stereoCases = {
        {"left", 0.5 / 48000, 0, 0.75f},
        {"right", 0.5 / 48000, 1, -0.75f},
        {"a third channel reads the right", 0.5 / 48000, 2, -0.75f},
        {"right after the last frame", 1.5 / 48000, 1, -0.5f},
    };
    for (const Variant variant : {Variant::decoded, Variant::streaming}) {
        for (const auto& [path, cases] : {std::pair{mono, monoCases}, std::pair{stereo, stereoCases}}) {
            OfflineAudioSource source;
            std::string error;
            ASSERT_TRUE(loadAs(variant, source, path, error)) << error;
            for (const SampleCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + name(variant));
                EXPECT_FLOAT_EQ(source.sample(c.seconds, c.channel), c.expected);
            }
        }
    }
}

TEST_F(WavFiles, InterpolationBetweenOppositeExtremesStaysFinite) {
    // b - a overflows float between the first neighbours. Between the last
    // two (same sign) it rounds up past the gap, so a fraction that rounds
    // to 1 in float would step beyond the limit.
    constexpr float kMax = std::numeric_limits<float>::max();
    const float nearLimit = std::bit_cast<float>(0xFEFFC99Fu);  // about -1.7e38
    const std::string path = write(
        "extremes.wav", test::simpleWav(3, 1, 48000, 32, test::float32Bytes({-kMax, kMax, -kMax, nearLimit, -kMax})));
    const std::vector<SampleCase> cases = {
        {"on frame 0", 0, 0, -kMax},
        {"halfway up", 0.5 / 48000, 0, 0},
        {"on frame 1", 1.0 / 48000, 0, kMax},
        {"a quarter down", 1.25 / 48000, 0, kMax / 2},
        {"a hair before frame 4", (4.0 - 1e-9) / 48000, 0, -kMax},
    };
    for (const Variant variant : {Variant::decoded, Variant::streaming}) {
        OfflineAudioSource source;
        std::string error;
        ASSERT_TRUE(loadAs(variant, source, path, error)) << error;
        for (const SampleCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + name(variant));
            const float value = source.sample(c.seconds, c.channel);
            EXPECT_TRUE(std::isfinite(value));
            EXPECT_NEAR(value, c.expected, 1e-6 * kMax);
        }
    }
}

struct ClipCase {
    const char* name;
    std::uint16_t formatTag;
    std::uint16_t channels;
    std::uint32_t sampleRate;
    std::size_t frames;
};

Bytes randomData(const ClipCase& clip, std::mt19937& random) {
    const std::size_t count = clip.frames * clip.channels;
    if (clip.formatTag == 1) {
        std::uniform_int_distribution<int> values(-32768, 32767);
        std::vector<std::int16_t> samples(count);
        for (auto& s : samples) s = static_cast<std::int16_t>(values(random));
        return test::pcm16Bytes(samples);
    }
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = values(random);
    return test::float32Bytes(samples);
}

TEST_F(WavFiles, StreamingReturnsTheDecodedValuesInAnyReadingOrder) {
    const std::vector<ClipCase> clips = {
        {"PCM16 stereo, three windows and a bit", 1, 2, 44100, 3 * 4096 + 17},
        {"float mono, exactly two windows", 3, 1, 48000, 8192},
        {"float stereo, one full window", 3, 2, 96000, 4097},
        {"PCM16 mono, one window short of its extra frame", 1, 1, 8000, 4096},
    };
    std::mt19937 random(20240601);
    for (const ClipCase& clip : clips) {
        SCOPED_TRACE(clip.name);
        const std::string path = write("clip.wav", test::simpleWav(clip.formatTag, clip.channels, clip.sampleRate,
                                                                   clip.formatTag == 1 ? 16 : 32,
                                                                   randomData(clip, random)));
        OfflineAudioSource decoded;
        std::string error;
        ASSERT_TRUE(decoded.load(path, error)) << error;

        // Every frame, in between and just before the next one, plus a little outside the clip.
        std::vector<double> forward;
        for (std::size_t f = 0; f <= clip.frames; ++f) {
            for (const double offset : {0.0, 0.5, 0.999}) {
                forward.push_back((static_cast<double>(f) + offset) / clip.sampleRate);
            }
        }
        forward.push_back(-1.0 / clip.sampleRate);
        std::vector<double> backward(forward.rbegin(), forward.rend());
        std::vector<double> boundaries;
        for (const double f : {4095.0, 4096.0, 4097.0, 4095.5, 8192.0, 8191.0, 4096.0, 4095.0, 0.0, 8192.5}) {
            boundaries.push_back(f / clip.sampleRate);
        }
        std::vector<double> shuffled = forward;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        std::vector<double> resampled;  // as a graph at another rate walks the clip
        for (double t = 0; t * clip.sampleRate < static_cast<double>(clip.frames) + 2; t += 1.0 / 48000) {
            resampled.push_back(t);
        }

        const std::vector<std::pair<const char*, const std::vector<double>*>> orders = {
            {"forward", &forward}, {"backward", &backward}, {"across boundaries", &boundaries},
            {"shuffled", &shuffled}, {"resampled", &resampled}};
        for (const auto& [orderName, order] : orders) {
            SCOPED_TRACE(orderName);
            OfflineAudioSource streaming;
            ASSERT_TRUE(streaming.loadStreaming(path, error)) << error;
            std::size_t mismatches = 0;
            for (const double seconds : *order) {
                for (std::size_t c = 0; c < clip.channels; ++c) {
                    if (bits(streaming.sample(seconds, c)) != bits(decoded.sample(seconds, c))) ++mismatches;
                }
            }
            EXPECT_EQ(mismatches, 0u);
            EXPECT_FALSE(streaming.readFailed());
        }
    }
}

// A graph reads a clip a block at a time; the block read must hand out
// exactly the samples single reads give, whatever the speed and wherever the
// block starts, into more channels than the clip has too.
TEST_F(WavFiles, BlockReadsMatchSingleSamplesBitForBit) {
    std::mt19937 random(7);
    const ClipCase stereo{"float stereo", 3, 2, 44100, 5000};
    const ClipCase mono{"PCM16 mono", 1, 1, 48000, 300};
    struct Run {
        const char* name;
        double seconds;
        double rate;
        std::size_t frames;
    };
    const std::vector<Run> runs = {
        {"from the start", 0.0, 1.0, 512},
        {"across the end", 0.1, 1.0, 4096},
        {"starting before zero", -0.002, 1.0, 256},
        {"half speed", 0.05, 0.5, 700},
        {"backwards", 0.1, -1.0, 300},
        {"past the end", 10.0, 1.0, 64},
        {"from a NaN position", std::nan(""), 1.0, 8},
        {"from negative zero", -0.0, 1.0, 8},
    };
    for (const ClipCase& clip : {stereo, mono}) {
        const std::string path = write("clip.wav", test::simpleWav(clip.formatTag, clip.channels, clip.sampleRate,
                                                                   clip.formatTag == 1 ? 16 : 32,
                                                                   randomData(clip, random)));
        for (const Variant variant : {Variant::decoded, Variant::streaming}) {
            for (const Run& run : runs) {
                SCOPED_TRACE(std::string(clip.name) + ", " + name(variant) + ", " + run.name);
                OfflineAudioSource single;
                OfflineAudioSource block;
                std::string error;
                ASSERT_TRUE(loadAs(variant, single, path, error)) << error;
                ASSERT_TRUE(loadAs(variant, block, path, error)) << error;
                std::vector<std::vector<float>> channels(3, std::vector<float>(run.frames, -1.0f));
                float* out[3] = {channels[0].data(), channels[1].data(), channels[2].data()};
                block.samples(run.seconds, run.rate, 48000.0, out, 3, run.frames);
                std::size_t mismatches = 0;
                for (std::size_t c = 0; c < 3; ++c) {
                    for (std::size_t i = 0; i < run.frames; ++i) {
                        const double at = run.seconds + run.rate * static_cast<double>(i) / 48000.0;
                        if (bits(channels[c][i]) != bits(single.sample(at, c))) ++mismatches;
                    }
                }
                EXPECT_EQ(mismatches, 0u);
            }
        }
    }
}

TEST_F(WavFiles, StreamingSourceCutShortGoesSilentForGood) {
    constexpr std::uint32_t rate = 48000;
    constexpr std::size_t frames = 3 * 4096 + 100;
    std::mt19937 random(7);
    const ClipCase clip{"", 1, 2, rate, frames};
    const Bytes wav = test::simpleWav(1, 2, rate, 16, randomData(clip, random));
    const std::string path = write("cut.wav", wav);
    OfflineAudioSource decoded;
    std::string error;
    ASSERT_TRUE(decoded.load(path, error)) << error;
    const auto at = [](double frame) { return frame / rate; };

    // Only the header left: whatever the first window holds still plays,
    // the first read beyond it fails.
    OfflineAudioSource streaming;
    ASSERT_TRUE(streaming.loadStreaming(path, error)) << error;
    fs::resize_file(path, 44);
    for (const double frame : {0.5, 4095.5, 100.0}) {
        EXPECT_EQ(streaming.sample(at(frame), 1), decoded.sample(at(frame), 1)) << frame;
    }
    EXPECT_FALSE(streaming.readFailed());
    EXPECT_EQ(streaming.sample(at(4096), 0), 0.0f) << "frame 4096 interpolates towards 4097, a new window";
    EXPECT_TRUE(streaming.readFailed());
    EXPECT_EQ(streaming.sample(at(0.5), 0), 0.0f);
    EXPECT_TRUE(streaming.readFailed());

    // Cut inside the third window: the read comes up short.
    test::writeFile(path, wav);
    ASSERT_TRUE(streaming.loadStreaming(path, error)) << error;
    EXPECT_FALSE(streaming.readFailed()) << "a new load clears the failure";
    fs::resize_file(path, 44 + (2 * 4096 + 100) * 4);
    EXPECT_EQ(streaming.sample(at(4096.5), 0), decoded.sample(at(4096.5), 0));
    EXPECT_FALSE(streaming.readFailed());
    EXPECT_EQ(streaming.sample(at(8192.5), 0), 0.0f);
    EXPECT_TRUE(streaming.readFailed());
    EXPECT_EQ(streaming.sample(at(4096.5), 0), 0.0f);
}

// Header of a PCM16 file whose data chunk declares dataBytes, padded with a
// hole (no disk blocks) to the full size.
std::string sparseWav(const fs::path& dir, std::uint16_t channels, std::uint64_t dataBytes,
                      std::uint64_t fileBytes) {
    const std::string path = (dir / "sparse.wav").string();
    test::writeFile(path, test::riffWave({test::fmtChunk(1, channels, 48000, 16),
                                          {"data", {}, static_cast<std::uint32_t>(dataBytes)}}));
    fs::resize_file(path, fileBytes);
    return path;
}

TEST_F(WavFiles, SizeLimitsOfBothVariants) {
    OfflineAudioSource source;
    std::string error;
    EXPECT_FALSE(source.load(sparseWav(dir, 1, 268435412, 268435457), error));
    EXPECT_EQ(error, "audio clip must be a WAV no larger than 256 MiB");

    EXPECT_FALSE(source.loadStreaming(sparseWav(dir, 2, 536870913, 536870957), error));
    EXPECT_EQ(error, "offline PCM exceeds the 512 MiB payload budget");

    ASSERT_TRUE(source.loadStreaming(sparseWav(dir, 2, 536870912, 536870956), error)) << error;
    EXPECT_EQ(source.frames(), 134217728u);
    EXPECT_EQ(source.sample(1000, 1), 0.0f);
    EXPECT_FALSE(source.readFailed());

    // 64 Mi samples plus one: small enough a file, too many floats.
    EXPECT_FALSE(source.load(sparseWav(dir, 1, 2 * 67108865ull, 44 + 2 * 67108865ull), error));
    EXPECT_EQ(error, "decoded audio exceeds memory budget");
}

TEST_F(WavFiles, MemoryBytesIsWhatTheLoadedVariantHolds) {
    const std::string path = write("clip.wav", test::simpleWav(1, 2, 48000, 16, Bytes(1000 * 4, 0)));
    OfflineAudioSource source;
    std::string error;
    EXPECT_EQ(source.memoryBytes(), 0u);
    ASSERT_TRUE(source.loadStreaming(path, error)) << error;
    EXPECT_EQ(source.memoryBytes(), 2u * 4097 * (4 + 2));
    ASSERT_TRUE(source.load(path, error)) << error;
    EXPECT_EQ(source.memoryBytes(), 2000u * 4) << "the window is freed";
    ASSERT_TRUE(source.loadStreaming(path, error)) << error;
    EXPECT_EQ(source.memoryBytes(), 2u * 4097 * (4 + 2)) << "the decoded clip is freed";

    // The window's raw bytes are as wide as the file's samples.
    const std::string wide = write("wide.wav", test::simpleWav(3, 2, 48000, 64, Bytes(1000 * 16, 0)));
    ASSERT_TRUE(source.loadStreaming(wide, error)) << error;
    EXPECT_EQ(source.memoryBytes(), 2u * 4097 * (4 + 8));
    ASSERT_TRUE(source.load(wide, error)) << error;
    EXPECT_EQ(source.memoryBytes(), 2000u * 4) << "decoded to float whatever the file holds";
}

}  // namespace
}  // namespace vell
