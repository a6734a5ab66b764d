#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vell {

// One frame of the stream as the ring holds it.
struct PcmEntry {
    double timeMs = 0;  // the frame's time on the application's clock
    float left = 0;
    float right = 0;
    std::int64_t generation = 0;  // stream generation; 0 never matches a live one
};

// Live stereo audio streamed by the application on an inherited descriptor as
// timestamped packets: a uint32 frame count (0..1024), a double time in
// milliseconds of the first frame, then count left/right float pairs, all
// little-endian. Frames are 1/48 ms apart. A zero-frame packet marks a
// discontinuity: everything buffered before it is dropped.
//
// The reader stops for good, with a log line saying why, at the end of the
// stream, on a read error and at a malformed header (more than 1024 frames
// or a non-finite time), after which nothing marks where the next packet
// starts: the application must then restart the session to stream again.
// A source that never blocks is read at a bounded rate (about sixteen times
// real time).
//
// The reader thread is the ring's only producer and the audio thread, through
// `render`, its only consumer. The ring is lock-free: entries are published by
// a release store of writeIndex and released back by a release store of
// readIndex, each read by the other side with acquire.
class PcmPipe {
public:
    static constexpr std::int64_t kRingSize = 32768;  // holds at most kRingSize - 1 frames
    static constexpr std::uint32_t kMaxPacketFrames = 1024;

    PcmPipe();
    ~PcmPipe();
    PcmPipe(const PcmPipe&) = delete;
    PcmPipe& operator=(const PcmPipe&) = delete;

    // Control thread. Restarts the reader on fd; the descriptor stays the
    // caller's. A failure to create the thread throws std::system_error.
    void start(int fd);
    // Control thread. Joins the reader, which notices within 100 ms.
    void stop();

    // Producer side (the reader thread; a test may stand in for it). Stores
    // frames x (left, right) floats stamped from timeMs; frames 0 marks a
    // discontinuity. A full ring drops the rest of the packet.
    void push(const float* samples, std::uint32_t frames, double timeMs);

    // Audio thread; never blocks, allocates or calls the system. Writes frames
    // samples into left (and right unless null) for the application-clock time
    // nowMs of the first frame; sampleTime is the caller's continuous frame
    // counter. Invalid arguments leave the buffers untouched.
    void render(double nowMs, double sampleRate, float* left, float* right, int frames,
                std::int64_t sampleTime);

    // Any thread; a snapshot that counts stale generations too.
    std::int64_t bufferedFrames() const;

private:
    enum class ReadResult { complete, stopped, ended, failed };

    void readLoop(int fd);
    // Reads exactly size bytes, waiting in poll so that stop is noticed;
    // failed leaves the reason in errno. Reader thread.
    ReadResult readFully(int fd, void* out, std::size_t size);
    // Whether the loop goes on after `result`; logs why it does not, unless
    // stop asked for it. Reader thread.
    bool keepReading(ReadResult result);

    std::vector<PcmEntry> ring;
    std::atomic<std::int64_t> readIndex{0};   // written by the consumer only
    std::atomic<std::int64_t> writeIndex{0};  // written by the producer only
    std::atomic<std::int64_t> generation{1};  // raised by the producer
    std::atomic<bool> readerRunning{false};
    std::thread reader;

    // Producer only.
    bool receivedAny = false;  // the current reader has read a byte
    bool haveNext = false;
    double nextTimeMs = 0;  // predicted time of the frame after the last one stored

    // Consumer only.
    std::int64_t renderGeneration = 0;  // 0, so that the first render resets
    std::int64_t nextSampleTime = 0;
    double readTimeMs = 0;  // clock time of the next output frame
    double renderRate = 0;
    float lastLeft = 0;
    float lastRight = 0;
    float fadeFromLeft = 0;
    float fadeFromRight = 0;
    bool sounding = false;
    std::int32_t fadeRemaining = 0;
};

}  // namespace vell
