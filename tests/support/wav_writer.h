#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Builds WAV files byte by byte, including malformed ones: chunks in any
// order, any id, a declared size that differs from the body, odd sizes.
namespace vell::test {

using Bytes = std::vector<std::uint8_t>;

struct WavChunk {
    std::string id;  // four characters
    Bytes body;
    std::optional<std::uint32_t> declaredSize{};  // the body's size when not given
};

// A 16-byte "fmt " body (byte rate and block align filled in as a writer would).
WavChunk fmtChunk(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                  std::uint16_t bitsPerSample);
// A 40-byte WAVE_FORMAT_EXTENSIBLE "fmt " body whose sub-format GUID is the
// standard one for `subFormat` (1 integer PCM, 3 float); `guidSuffix` 14
// bytes replace the standard tail when given.
WavChunk extensibleFmtChunk(std::uint16_t subFormat, std::uint16_t channels, std::uint32_t sampleRate,
                            std::uint16_t bitsPerSample, std::uint16_t extensionSize = 22,
                            const Bytes& guidSuffix = {});
WavChunk dataChunk(Bytes body);

Bytes pcm16Bytes(const std::vector<std::int16_t>& samples);
Bytes float32Bytes(const std::vector<float>& samples);
Bytes float64Bytes(const std::vector<double>& samples);
// The low `bytesPerSample` bytes of each value, little-endian: 8-bit
// unsigned, 24-bit or 32-bit signed samples as a file holds them.
Bytes integerBytes(const std::vector<std::int64_t>& samples, std::size_t bytesPerSample);

// "RIFF", size, "WAVE", then every chunk; an odd body is followed by a pad byte.
Bytes riffWave(const std::vector<WavChunk>& chunks);
// The common case: one "fmt " chunk and one "data" chunk.
Bytes simpleWav(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                std::uint16_t bitsPerSample, const Bytes& data);

void writeFile(const std::string& path, const Bytes& bytes);

}  // namespace vell::test
