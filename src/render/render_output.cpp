#include "render/render_output.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "render/wav_file_header.h"

namespace vell {
namespace {

// A render writes tens of megabytes a minute; written a block (a few
// kilobytes) at a time, the system calls alone cost more than mixing.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

// WAV files are little-endian; float samples go to the file as they are.
static_assert(std::endian::native == std::endian::little);

// One sample rounded with dither to a signed integer of `Bits` bits, clipped.
// Truncating a positive number is its floor: the bias keeps the call to
// floor, a library call on this target, out of the per-sample loop.
template <int Bits>
std::int32_t quantize(float sample, TpdfDither& dither) {
    constexpr double kScale = 1 << (Bits - 1);
    const double value = std::isnan(sample) ? 0.0 : static_cast<double>(sample) * kScale;
    const double biased = std::clamp(value + dither.next() + 0.5, -2 * kScale, 2 * kScale) + 4 * kScale;
    const auto rounded = static_cast<std::int64_t>(biased) - static_cast<std::int64_t>(4 * kScale);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(rounded, -(1 << (Bits - 1)), (1 << (Bits - 1)) - 1));
}

// Encodes `count` samples little-endian into `out`, `Bits` / 8 bytes each.
template <int Bits>
void encode(const float* samples, std::size_t count, TpdfDither& dither, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::uint32_t>(quantize<Bits>(samples[i], dither));
        for (int b = 0; b < Bits / 8; ++b) *out++ = static_cast<std::uint8_t>(value >> (8 * b));
    }
}

}  // namespace

RenderOutput::~RenderOutput() { close(); }

bool RenderOutput::open(const std::string& path, RenderFileFormat fileFormat, std::uint32_t rate) {
    close();
    format = fileFormat;
    sampleRate = rate;
    dataBytes = 0;
    dither = TpdfDither();
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::setvbuf(file, nullptr, _IOFBF, kWriteBuffer);
    if (format == RenderFileFormat::raw) return true;
    const std::vector<std::uint8_t> header = wavFileHeader(format, sampleRate, 0);
    return std::fwrite(header.data(), 1, header.size(), file) == header.size();
}

bool RenderOutput::write(const float* samples, std::size_t count) {
    if (count == 0) return true;
    if (file == nullptr) return false;
    if (format == RenderFileFormat::raw) return std::fwrite(samples, sizeof(float), count, file) == count;
    // A WAV header cannot describe more; the render fails rather than
    // writing a file whose sizes lie.
    if (dataBytes + count * renderSampleBytes(format) > maxWavDataBytes(format)) return false;
    if (format == RenderFileFormat::wavFloat) {
        const std::size_t written = std::fwrite(samples, sizeof(float), count, file);
        dataBytes += written * sizeof(float);
        return written == count;
    }
    return writeEncoded(samples, count);
}

bool RenderOutput::writeEncoded(const float* samples, std::size_t count) {
    const std::size_t sampleBytes = renderSampleBytes(format);
    const std::size_t chunk = encoded.size() / sampleBytes;
    for (std::size_t start = 0; start < count; start += chunk) {
        const std::size_t n = std::min(chunk, count - start);
        if (format == RenderFileFormat::wav16) {
            encode<16>(samples + start, n, dither, encoded.data());
        } else {
            encode<24>(samples + start, n, dither, encoded.data());
        }
        const std::size_t bytes = n * sampleBytes;
        const std::size_t written = std::fwrite(encoded.data(), 1, bytes, file);
        dataBytes += written;
        if (written != bytes) return false;
    }
    return true;
}

bool RenderOutput::fixUpHeader() {
    if (format == RenderFileFormat::raw) return true;
    // A short write may have left part of a frame; the header counts whole ones.
    const std::uint64_t frameBytes = 2 * renderSampleBytes(format);
    const std::vector<std::uint8_t> header =
        wavFileHeader(format, sampleRate, static_cast<std::uint32_t>(dataBytes / frameBytes * frameBytes));
    return std::fseek(file, 0, SEEK_SET) == 0 &&
           std::fwrite(header.data(), 1, header.size(), file) == header.size();
}

bool RenderOutput::close() {
    if (file == nullptr) return true;
    const bool fixed = fixUpHeader();
    const bool flushed = std::fclose(file) == 0;
    file = nullptr;
    return fixed && flushed;
}

}  // namespace vell
