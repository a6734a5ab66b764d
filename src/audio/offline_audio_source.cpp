#include "audio/offline_audio_source.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/sample_loop.h"

namespace vell {
namespace {

// The smallest real WAV: RIFF header plus the "fmt " and "data" chunk headers.
constexpr std::uint64_t kMinFileBytes = 44;
constexpr std::uint64_t kMaxDecodedFileBytes = 268435456;     // 256 MiB
constexpr std::uint64_t kMaxStreamingFileBytes = 536870956;   // 512 MiB of payload + header
constexpr std::uint64_t kMaxDecodedSamples = 67108864;        // 256 MiB of float
// Windows start 4096 frames apart and hold one frame more, so the frame after
// the last of each block is always there to interpolate towards.
constexpr std::uint64_t kWindowStep = 4096;
constexpr std::uint64_t kWindowFrames = kWindowStep + 1;

// Kept as it was when only these two formats were read: applications match it.
constexpr const char* kUnsupported = "only mono/stereo PCM16 or Float32 WAV is supported";

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool isRiffWave(const std::uint8_t* header) {
    return std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVE", 4) == 0;
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// An extensible format's sub-format GUID is the plain format tag followed
// by these 14 bytes.
constexpr std::uint8_t kSubFormatSuffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The "fmt " bytes read: the 16 every format has, then cbSize, the valid
// bits, the channel mask and the sub-format of an extensible one.
constexpr std::uint64_t kFormatBodyBytes = 40;

// What the chunk walk found; later "fmt " and "data" chunks replace earlier ones.
struct WavLayout {
    std::uint16_t formatTag = 0;  // an extensible format's sub-format when it names a plain one
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    bool haveData = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;

    std::uint32_t bytesPerSample() const { return bitsPerSample / 8u; }
};

// Walks the chunks after the 12-byte RIFF header. readAt(offset, out, size)
// fetches bytes from the file; the walk is bounded by the real file size, not
// by the RIFF size field.
template <typename ReadAt>
bool walkChunks(std::uint64_t fileSize, ReadAt&& readAt, WavLayout& layout, std::string& error) {
    std::uint64_t offset = 12;
    while (offset + 8 <= fileSize) {
        std::uint8_t header[8];
        if (!readAt(offset, header, sizeof header)) {
            error = "cannot read WAV chunk";
            return false;
        }
        const std::uint64_t size = le32(header + 4);
        if (size > fileSize - offset - 8) {
            error = "truncated WAV";
            return false;
        }
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16) {
            std::uint8_t body[kFormatBodyBytes];
            const std::uint64_t bodyBytes = std::min(size, kFormatBodyBytes);
            if (!readAt(offset + 8, body, bodyBytes)) {
                error = "cannot read WAV format";
                return false;
            }
            layout.formatTag = le16(body);
            layout.channels = le16(body + 2);
            layout.sampleRate = le32(body + 4);
            layout.bitsPerSample = le16(body + 14);
            // An extensible format stands for its sub-format when that is a
            // plain one; otherwise the tag stays and is refused.
            if (layout.formatTag == kFormatExtensible && bodyBytes == kFormatBodyBytes && le16(body + 16) >= 22 &&
                std::memcmp(body + 26, kSubFormatSuffix, sizeof kSubFormatSuffix) == 0) {
                layout.formatTag = le16(body + 24);
            }
        } else if (std::memcmp(header, "data", 4) == 0) {
            layout.haveData = true;
            layout.dataOffset = offset + 8;
            layout.dataSize = size;
        }
        offset += 8 + size + (size & 1);  // odd bodies are followed by a pad byte
    }
    return true;
}

bool isSupportedEncoding(std::uint16_t formatTag, std::uint16_t bitsPerSample) {
    if (formatTag == kFormatPcm) {
        return bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32;
    }
    return formatTag == kFormatFloat && (bitsPerSample == 32 || bitsPerSample == 64);
}

bool isSupported(const WavLayout& layout) {
    return layout.haveData && isSupportedEncoding(layout.formatTag, layout.bitsPerSample) &&
           (layout.channels == 1 || layout.channels == 2) &&
           layout.sampleRate >= 8000 && layout.sampleRate <= 192000 &&
           layout.dataSize % (layout.channels * layout.bytesPerSample()) == 0;
}

// Infinities and NaNs would poison every mix they reach.
float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

// Straight loops over contiguous memory so that the compiler can vectorise
// them. Integers scale by their full range (-1 reads as the lowest value;
// 8-bit samples are unsigned around 128).
void convertSamples(const std::uint8_t* bytes, std::size_t count, std::uint16_t formatTag,
                    std::uint16_t bitsPerSample, float* out) {
    if (formatTag == kFormatFloat && bitsPerSample == 64) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t bits = le32(bytes + 8 * i) | std::uint64_t{le32(bytes + 8 * i + 4)} << 32;
            out[i] = finiteOrZero(static_cast<float>(std::bit_cast<double>(bits)));
        }
        return;
    }
    if (formatTag == kFormatFloat) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t bits = le32(bytes + 4 * i);
            out[i] = (bits & 0x7FFFFFFFu) >= 0x7F800000u ? 0.0f : std::bit_cast<float>(bits);
        }
        return;
    }
    switch (bitsPerSample) {
        case 8:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(bytes[i] - 128) * (1.0f / 128.0f);
            return;
        case 16:
            for (std::size_t i = 0; i < count; ++i) {
                const auto value = static_cast<std::int16_t>(le16(bytes + 2 * i));
                out[i] = static_cast<float>(value) * (1.0f / 32768.0f);
            }
            return;
        case 24:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* p = bytes + 3 * i;
                // The top byte shifted into place carries the sign down.
                const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                             static_cast<std::uint32_t>(p[1]) << 16 |
                                                             static_cast<std::uint32_t>(p[2]) << 24) >> 8;
                out[i] = static_cast<float>(value) * (1.0f / 8388608.0f);
            }
            return;
        default:
            for (std::size_t i = 0; i < count; ++i) {
                const auto value = static_cast<std::int32_t>(le32(bytes + 4 * i));
                out[i] = static_cast<float>(value) * (1.0f / 2147483648.0f);
            }
            return;
    }
}

// Opens for binary reading positioned at the end and reports the size.
bool openAtEnd(std::ifstream& file, const std::string& path, std::uint64_t& size) {
    file.open(path, std::ios::binary | std::ios::ate);
    if (!file.is_open()) return false;
    const std::streamoff end = file.tellg();
    if (end < 0) return false;
    size = static_cast<std::uint64_t>(end);
    return true;
}

bool readExactly(std::ifstream& file, std::uint64_t offset, void* out, std::uint64_t size) {
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return file && file.gcount() == static_cast<std::streamsize>(size);
}

}  // namespace

void OfflineAudioSource::reset() {
    // Fresh vectors, not clear(): the capacity is what a source is charged for.
    window_ = std::vector<float>();
    windowBytes_ = std::vector<std::uint8_t>();
    if (stream_.is_open()) stream_.close();
    stream_.clear();
    streaming_ = false;
    frames_ = 0;
    readFailed_ = false;
}

bool OfflineAudioSource::load(const std::string& path, std::string& error) {
    reset();
    std::ifstream file;
    std::uint64_t size = 0;
    if (!openAtEnd(file, path, size) || size < kMinFileBytes || size > kMaxDecodedFileBytes) {
        error = "audio clip must be a WAV no larger than 256 MiB";
        return false;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!readExactly(file, 0, bytes.data(), size) || !isRiffWave(bytes.data())) {
        error = "invalid WAV";
        return false;
    }
    file.close();

    WavLayout layout;
    const auto readAt = [&bytes](std::uint64_t offset, std::uint8_t* out, std::uint64_t count) {
        std::memcpy(out, bytes.data() + offset, count);  // the walk keeps every read inside the file
        return true;
    };
    if (!walkChunks(size, readAt, layout, error)) return false;
    if (!isSupported(layout)) {
        error = kUnsupported;
        return false;
    }
    const std::uint64_t count = layout.dataSize / layout.bytesPerSample();
    if (count > kMaxDecodedSamples) {
        error = "decoded audio exceeds memory budget";
        return false;
    }
    samples_ = std::vector<float>(count);
    convertSamples(bytes.data() + layout.dataOffset, count, layout.formatTag, layout.bitsPerSample,
                   samples_.data());
    frames_ = count / layout.channels;
    channels_ = layout.channels;
    sampleRate_ = layout.sampleRate;
    return true;
}

bool OfflineAudioSource::loadStreaming(const std::string& path, std::string& error) {
    reset();
    samples_ = std::vector<float>();
    windowFrames_ = 0;
    std::uint64_t size = 0;
    if (!openAtEnd(stream_, path, size) || size < kMinFileBytes || size > kMaxStreamingFileBytes) {
        error = "offline PCM exceeds the 512 MiB payload budget";
        return false;
    }
    std::uint8_t header[12];
    if (!readExactly(stream_, 0, header, sizeof header) || !isRiffWave(header)) {
        error = "invalid WAV";
        return false;
    }

    WavLayout layout;
    const auto readAt = [this](std::uint64_t offset, std::uint8_t* out, std::uint64_t count) {
        return readExactly(stream_, offset, out, count);
    };
    if (!walkChunks(size, readAt, layout, error)) return false;
    if (!isSupported(layout)) {
        error = kUnsupported;
        return false;
    }
    formatTag_ = layout.formatTag;
    bitsPerSample_ = layout.bitsPerSample;
    channels_ = layout.channels;
    sampleRate_ = layout.sampleRate;
    dataOffset_ = layout.dataOffset;
    frames_ = layout.dataSize / (channels_ * layout.bytesPerSample());
    window_ = std::vector<float>(channels_ * kWindowFrames);
    windowBytes_ = std::vector<std::uint8_t>(window_.size() * layout.bytesPerSample());
    streaming_ = true;
    if (frames_ == 0) return true;
    if (!readWindow(0)) {
        error = "cannot read offline PCM samples";
        return false;
    }
    return true;
}

bool OfflineAudioSource::readWindow(std::uint64_t frame) const {
    windowStart_ = frame / kWindowStep * kWindowStep;
    windowFrames_ = std::min(frames_ - windowStart_, kWindowFrames);
    const std::uint64_t count = windowFrames_ * channels_;
    const std::uint64_t bytesPerSample = bitsPerSample_ / 8u;
    stream_.clear();
    if (!readExactly(stream_, dataOffset_ + windowStart_ * channels_ * bytesPerSample,
                     windowBytes_.data(), count * bytesPerSample)) {
        readFailed_ = true;
        windowFrames_ = 0;
        return false;
    }
    convertSamples(windowBytes_.data(), count, formatTag_, bitsPerSample_, window_.data());
    return true;
}

namespace {

// From a towards b by t in [0, 1].
inline float interpolate(float a, float b, float t) {
    const float mixed = std::fma(t, b - a, a);
    if (std::isfinite(mixed)) return mixed;
    // Near the float limit the difference of the neighbours, or the step
    // towards the second one when the fraction rounded to 1, overflows; in
    // double the result stays between them and finite.
    return static_cast<float>(a + (static_cast<double>(b) - a) * t);
}

}  // namespace

inline float OfflineAudioSource::sampleAt(double seconds, std::size_t channel) const {
    if (readFailed_) return 0.0f;
    // NaN fails the comparison; -0.0 passes it and reads frame 0.
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) return 0.0f;
    const double position = seconds * sampleRate_;
    if (!(position < static_cast<double>(frames_))) return 0.0f;
    const auto i = static_cast<std::uint64_t>(position);
    const std::size_t c = std::min<std::size_t>(channel, channels_ - 1);

    const float* rows = samples_.data();
    std::uint64_t row = i;
    if (streaming_) {
        if (i < windowStart_ || std::min(frames_ - 1, i + 1) >= windowStart_ + windowFrames_) {
            if (!readWindow(i)) return 0.0f;
        }
        rows = window_.data();
        row = i - windowStart_;
    }
    const float a = rows[row * channels_ + c];
    // The last frame fades towards silence rather than holding its value.
    const float b = i + 1 < frames_ ? rows[(row + 1) * channels_ + c] : 0.0f;
    return interpolate(a, b, static_cast<float>(position - static_cast<double>(i)));
}

float OfflineAudioSource::sample(double seconds, std::size_t channel) const {
    return sampleAt(seconds, channel);
}

VELL_SAMPLE_LOOP void OfflineAudioSource::samples(double seconds, double rate, double frameRate,
                                                  float* const* out, std::size_t outChannels,
                                                  std::size_t frames) const {
    const auto at = [&](std::size_t i) { return seconds + rate * static_cast<double>(i) / frameRate; };
    // A streaming source reads its windows in the order single samples would.
    if (streaming_ || readFailed_) {
        for (std::size_t c = 0; c < outChannels; ++c) {
            for (std::size_t i = 0; i < frames; ++i) out[c][i] = sampleAt(at(i), c);
        }
        return;
    }
    // Decoded: each frame's position once for all channels, as sampleAt has it.
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = at(i);
        const double position = t * sampleRate_;
        if (!(t >= 0.0) || !std::isfinite(t) || !(position < static_cast<double>(frames_))) {
            for (std::size_t c = 0; c < outChannels; ++c) out[c][i] = 0.0f;
            continue;
        }
        const auto frame = static_cast<std::uint64_t>(position);
        const float* row = samples_.data() + frame * channels_;
        const bool last = frame + 1 >= frames_;
        const auto fraction = static_cast<float>(position - static_cast<double>(frame));
        for (std::size_t c = 0; c < outChannels; ++c) {
            const std::size_t k = std::min<std::size_t>(c, channels_ - 1);
            out[c][i] = interpolate(row[k], last ? 0.0f : row[channels_ + k], fraction);
        }
    }
}

std::size_t OfflineAudioSource::memoryBytes() const {
    return samples_.capacity() * sizeof(float) + window_.capacity() * sizeof(float) +
           windowBytes_.capacity();
}

}  // namespace vell
