#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vell {

// The system's default audio output device, opened for interleaved stereo
// 32-bit floats. One renderer fills every buffer the device asks for, on the
// device's own thread. start, stop and destruction run on the thread that
// handles requests and are never called concurrently with each other; the
// reported values are written by start before the device runs and may be read
// directly afterwards.
class AudioOutput {
public:
    // Device thread; must not block. Adds to or overwrites `frames`
    // interleaved stereo frames of a buffer that arrives zeroed; any frame
    // count may be asked for.
    using Renderer = std::function<void(float* out, int frames)>;

    AudioOutput();
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Closes the device if it is open, takes over `next` as the renderer,
    // clears deviceLost and opens the default output at the requested rate
    // and period. False with "ma_device_init failed" when no device opens and
    // "ma_device_start failed" when the opened device will not run; the
    // library's own words go to a log line and to failureDetail.
    bool start(double requestedRate, int bufferFrames, Renderer next, std::string& error);
    // Closes the device if it is open; no renderer call follows its return.
    // The renderer stays set and deviceLost keeps its value. Safe at any time.
    void stop();
    // Request thread: the xruns the device reported since the previous call
    // (0 where its audio layer reports none).
    std::int64_t takeXruns() { return xruns.exchange(0, std::memory_order_relaxed); }

private:
    struct Device;
    std::unique_ptr<Device> device;  // the stream, when open
    Renderer renderer;               // replaced only while the device is closed

public:
    double sampleRate = 48000;    // frames per second the device granted
    std::int32_t periodFrames = 0;  // frames per device buffer
    std::int32_t channels = 2;    // always 2
    double bufferLatencyMs = 0;   // period × period count, in milliseconds
    double deviceLatencyMs = 0;   // output latency the audio layer reports; 0 when none
    std::string deviceName;       // the device the stream plays to
    bool running = false;         // started and not stopped since
    std::string failureDetail;    // the library's words for the last failed start; empty after a success
    // Raised (release store) from the device side when the device stopped,
    // went away or was taken over; cleared only by the next start.
    std::atomic<bool> deviceLost{false};
    // Raised (relaxed) from the device side for every xrun the audio layer
    // reports; taken by takeXruns.
    std::atomic<std::int64_t> xruns{0};
};

}  // namespace vell
