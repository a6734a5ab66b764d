#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vell {

// One WAV clip (mono or stereo; 8-bit unsigned, 16-, 24- or 32-bit signed
// integer, 32- or 64-bit float samples, also inside WAVE_FORMAT_EXTENSIBLE;
// 8 to 192 kHz) handed out as single float samples at any position in seconds,
// linearly interpolated between frames.
//
// Decoded (`load`): the whole clip is converted in memory; read-only after
// loading, so any number of threads may call `sample` at once.
// Streaming (`loadStreaming`): the file stays open and a window of 4097
// frames is read on demand inside `sample`, so one thread at a time only.
// A failed window read makes a streaming source silent until the next load.
class OfflineAudioSource {
public:
    // Either loader resets the object first. After a failure the object holds
    // partial state and is to be discarded.
    bool load(const std::string& path, std::string& error);
    bool loadStreaming(const std::string& path, std::string& error);

    // The interpolated sample, or 0 outside the clip. A channel beyond the
    // clip's reads its last one. Allocates nothing; a streaming source reads
    // the disk once per 4096 frames of forward playback.
    float sample(double seconds, std::size_t channel) const;
    // A run of frames 1 / frameRate apart at `rate` times real speed, into
    // outChannels channels: out[c][i] = sample(seconds + rate * i / frameRate, c).
    void samples(double seconds, double rate, double frameRate, float* const* out, std::size_t outChannels,
                 std::size_t frames) const;

    std::uint64_t frames() const { return frames_; }
    std::uint32_t channels() const { return channels_; }
    std::uint32_t sampleRate() const { return sampleRate_; }
    // A streaming window read has failed; the source is silent from then on.
    bool readFailed() const { return readFailed_; }
    // Allocated capacity in bytes of the decoded clip and the streaming window,
    // what a loaded source costs a graph's memory budget.
    std::size_t memoryBytes() const;

private:
    void reset();
    // What sample returns, inlined into the loops that read it.
    float sampleAt(double seconds, std::size_t channel) const;
    // Fills the window holding `frame` (below frames_).
    bool readWindow(std::uint64_t frame) const;

    std::vector<float> samples_;  // decoded clip, interleaved; empty when streaming
    std::uint64_t frames_ = 0;
    std::uint16_t formatTag_ = 0;      // streaming: 1 integer PCM, 3 IEEE float
    std::uint16_t bitsPerSample_ = 0;  // streaming: 8, 16, 24, 32 or 64
    std::uint64_t dataOffset_ = 0;     // streaming: file offset of the first sample
    mutable std::ifstream stream_;     // open only while streaming
    bool streaming_ = false;           // stream_ is open; cached for the per-sample test
    mutable std::vector<float> window_;              // channels_ x 4097 floats
    mutable std::vector<std::uint8_t> windowBytes_;  // the same window as raw file bytes
    mutable std::uint64_t windowStart_ = 0;
    mutable std::uint64_t windowFrames_ = 0;  // 0 before the first and after a failed read
    mutable bool readFailed_ = false;
    std::uint32_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
};

}  // namespace vell
