#include "render/wav_file_header.h"

#include <limits>

namespace vell {
namespace {

constexpr std::uint16_t kChannels = 2;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putId(std::vector<std::uint8_t>& out, const char (&id)[5]) { out.insert(out.end(), id, id + 4); }

// The header's own size: float files carry an 18-byte format and a "fact"
// chunk, as non-PCM formats should.
std::uint32_t headerBytes(RenderFileFormat format) { return format == RenderFileFormat::wavFloat ? 58 : 44; }

}  // namespace

std::size_t renderSampleBytes(RenderFileFormat format) {
    switch (format) {
        case RenderFileFormat::wav16: return 2;
        case RenderFileFormat::wav24: return 3;
        default: return 4;
    }
}

std::uint64_t maxWavDataBytes(RenderFileFormat format) {
    // The RIFF size counts everything after its own 8 bytes; whole frames only.
    const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - (headerBytes(format) - 8);
    const std::uint64_t frameBytes = kChannels * renderSampleBytes(format);
    return room / frameBytes * frameBytes;
}

std::vector<std::uint8_t> wavFileHeader(RenderFileFormat format, std::uint32_t sampleRate,
                                        std::uint32_t dataBytes) {
    std::vector<std::uint8_t> out;
    if (format == RenderFileFormat::raw) return out;
    const bool isFloat = format == RenderFileFormat::wavFloat;
    const auto sampleBytes = static_cast<std::uint16_t>(renderSampleBytes(format));
    const auto blockAlign = static_cast<std::uint16_t>(kChannels * sampleBytes);
    out.reserve(headerBytes(format));
    putId(out, "RIFF");
    put32(out, headerBytes(format) - 8 + dataBytes);
    putId(out, "WAVE");
    putId(out, "fmt ");
    put32(out, isFloat ? 18 : 16);
    put16(out, isFloat ? kFormatFloat : kFormatPcm);
    put16(out, kChannels);
    put32(out, sampleRate);
    put32(out, sampleRate * blockAlign);
    put16(out, blockAlign);
    put16(out, static_cast<std::uint16_t>(8 * sampleBytes));
    if (isFloat) {
        put16(out, 0);  // no extension
        putId(out, "fact");
        put32(out, 4);
        put32(out, dataBytes / blockAlign);
    }
    putId(out, "data");
    put32(out, dataBytes);
    return out;
}

}  // namespace vell
