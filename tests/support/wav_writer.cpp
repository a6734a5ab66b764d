/*
 * Assembles WAV files in memory and writes them to disk. The sample encoders turn values into the
 * bytes of a body, the chunk builders pair bodies with ids, and riffWave lays the chunks out in
 * the order given. Integers are split by shifting, low byte first, so their layout does not depend
 * on the host's byte order. Nothing checks that the chunks agree with each other, which lets a
 * test describe a file that contradicts itself.
 */
#include "support/wav_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vell::test {
namespace {

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putId(Bytes& out, const std::string& id) {
    if (id.size() != 4) throw std::invalid_argument("chunk ids have four characters");
    out.insert(out.end(), id.begin(), id.end());
}

}  // namespace

WavChunk fmtChunk(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                  std::uint16_t bitsPerSample) {
    // Bytes per frame: 2 channels of 24 bits give 6, and at 44100 Hz a byte rate of 264600. A
    // width that is not whole bytes rounds down, so one 12-bit channel gives 1.
    const auto blockAlign = static_cast<std::uint16_t>(channels * bitsPerSample / 8);
    Bytes body;
    put16(body, formatTag);
    put16(body, channels);
    put32(body, sampleRate);
    put32(body, sampleRate * blockAlign);
    put16(body, blockAlign);
    put16(body, bitsPerSample);
    return {"fmt ", body};
}

WavChunk extensibleFmtChunk(std::uint16_t subFormat, std::uint16_t channels, std::uint32_t sampleRate,
                            std::uint16_t bitsPerSample, std::uint16_t extensionSize, const Bytes& guidSuffix) {
    static const Bytes kStandardSuffix = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    WavChunk chunk = fmtChunk(0xFFFE, channels, sampleRate, bitsPerSample);
    // Written as given and not obeyed: with a 14-byte suffix, 2 + 4 + 2 + 14 = 22 bytes follow
    // whatever it says, so another value yields a chunk that misstates its own extension.
    put16(chunk.body, extensionSize);
    put16(chunk.body, bitsPerSample);                              // valid bits
    put32(chunk.body, channels == 1 ? 0x4 : 0x3);                  // centre, or left and right
    // The first two bytes of the 16-byte GUID; the suffix supplies the other 14.
    put16(chunk.body, subFormat);
    const Bytes& suffix = guidSuffix.empty() ? kStandardSuffix : guidSuffix;
    chunk.body.insert(chunk.body.end(), suffix.begin(), suffix.end());
    return chunk;
}

WavChunk dataChunk(Bytes body) {
    return {"data", std::move(body)};
}

Bytes pcm16Bytes(const std::vector<std::int16_t>& samples) {
    Bytes out;
    for (const std::int16_t sample : samples) put16(out, static_cast<std::uint16_t>(sample));
    return out;
}

Bytes float32Bytes(const std::vector<float>& samples) {
    Bytes out;
    for (const float sample : samples) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &sample, sizeof bits);
        put32(out, bits);
    }
    return out;
}

Bytes float64Bytes(const std::vector<double>& samples) {
    Bytes out;
    for (const double sample : samples) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &sample, sizeof bits);
        // Low half first, so the eight bytes together are little-endian.
        put32(out, static_cast<std::uint32_t>(bits));
        put32(out, static_cast<std::uint32_t>(bits >> 32));
    }
    return out;
}

Bytes integerBytes(const std::vector<std::int64_t>& samples, std::size_t bytesPerSample) {
    Bytes out;
    for (const std::int64_t sample : samples) {
        const auto bits = static_cast<std::uint64_t>(sample);
        // Two's complement makes cutting off the high bytes enough for negative values: -2 in
        // three bytes becomes FE FF FF.
        for (std::size_t b = 0; b < bytesPerSample; ++b) out.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    return out;
}

Bytes riffWave(const std::vector<WavChunk>& chunks) {
    Bytes out;
    putId(out, "RIFF");
    // Holds the place of the size, which is known only once all chunks are in.
    put32(out, 0);
    putId(out, "WAVE");
    for (const WavChunk& chunk : chunks) {
        putId(out, chunk.id);
        // A declared size changes this field alone; the body is still written whole, and the
        // padding goes by its real length.
        put32(out, chunk.declaredSize.value_or(static_cast<std::uint32_t>(chunk.body.size())));
        out.insert(out.end(), chunk.body.begin(), chunk.body.end());
        if (chunk.body.size() % 2 != 0) out.push_back(0);
    }
    // Counts everything after the first eight bytes, pad bytes included: a 16-byte format body and
    // a 3-byte data body make 12 + 24 + 12 = 48 bytes, so 40 is stored.
    const auto riffSize = static_cast<std::uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    return out;
}

Bytes simpleWav(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t sampleRate,
                std::uint16_t bitsPerSample, const Bytes& data) {
    return riffWave({fmtChunk(formatTag, channels, sampleRate, bitsPerSample), dataChunk(data)});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace vell::test
