#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vell::test {

// A JACK client that records, from the moment it is connected, what another
// client plays on its first two audio outputs, into a buffer of fixed size.
class JackRecorder {
public:
    JackRecorder(const std::string& serverName, std::size_t capacityFrames);
    ~JackRecorder();
    JackRecorder(const JackRecorder&) = delete;
    JackRecorder& operator=(const JackRecorder&) = delete;

    bool opened() const { return client_ != nullptr; }
    double sampleRate() const;
    // The playback latency the server reports for `port`, in frames; -1 when
    // there is no such port.
    long playbackLatency(const std::string& port) const;
    // Frames the server has run its periods for since the recorder started,
    // whether recording or not: the server's own clock.
    std::uint64_t serverFrames() const { return serverFrames_.load(std::memory_order_relaxed); }
    // Any thread. The frame time at which the server's current period began.
    jack_nframes_t periodStart() const { return jack_last_frame_time(client_); }
    // Any thread. Whether the recorder has run the period that began at
    // `start`: once it has, so has every client whose outputs it records.
    bool ranPeriod(jack_nframes_t start) const {
        return ranPeriods_.load(std::memory_order_acquire) != 0 &&
               lastPeriodStart_.load(std::memory_order_acquire) == start;
    }

    // Waits until `sourceClient` has two audio outputs, connects them to the
    // recorder's left and right inputs and starts recording. The connection
    // takes effect at a period boundary: align on the signal's onset.
    bool connect(const std::string& sourceClient, std::chrono::milliseconds timeout);
    // Frames recorded so far; stops growing when the buffer is full.
    std::size_t recordedFrames() const;
    bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout) const;
    // Interleaved stereo copy of everything recorded.
    std::vector<float> samples() const;

private:
    // JACK's process thread; never blocks.
    static int process(jack_nframes_t frames, void* recorder);

    jack_client_t* client_ = nullptr;
    jack_port_t* inputs_[2] = {nullptr, nullptr};
    std::vector<float> samples_;  // interleaved; written by the process thread only
    std::atomic<bool> recording_{false};  // set by connect (release), read by process (acquire)
    // Frames in samples_: stored by the process thread (release), read by the test (acquire).
    std::atomic<std::size_t> recorded_{0};
    std::atomic<std::uint64_t> serverFrames_{0};  // process thread adds, any thread reads
    // The start of the last period run, and whether one was: stored by the
    // process thread (release), read by any thread (acquire).
    std::atomic<jack_nframes_t> lastPeriodStart_{0};
    std::atomic<std::uint64_t> ranPeriods_{0};
};

}  // namespace vell::test
