#include "audio/pcm_pipe.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/log_line.h"

namespace vell {
namespace {

constexpr double kFramePeriodMs = 1.0 / 48.0;  // the stream runs at 48000 frames per second
// Two stored frames further apart than this are a gap, not neighbours.
constexpr double kContiguousMs = 1.01 * kFramePeriodMs;
// A packet this close to its predicted time continues the previous one.
constexpr double kSmoothingWindowMs = 2.0;
// Further than this from the requested time, the read position jumps instead of drifting.
constexpr double kReanchorMs = 100.0;
constexpr double kToleranceMs = 1e-8;
constexpr int kPollTimeoutMs = 100;
constexpr std::size_t kHeaderBytes = 12;
// What the reader takes in per 10 ms window: about sixteen times what a
// stream in real time carries, in at most 64 packets. A source that never
// blocks (a file, /dev/zero) then costs a fraction of a core instead of all
// of it.
constexpr auto kRateWindow = std::chrono::milliseconds(10);
constexpr std::size_t kMaxWindowBytes = 16 * 480 * 8;
constexpr int kMaxWindowPackets = 64;
constexpr const char* kRestartHint = "; the application must restart the session to stream again";

static_assert((PcmPipe::kRingSize & (PcmPipe::kRingSize - 1)) == 0, "ring size is a power of two");

std::int64_t following(std::int64_t index) {
    return (index + 1) & (PcmPipe::kRingSize - 1);
}

float finiteOrZero(float value) {
    return std::isfinite(value) ? value : 0.0f;
}

float lerp(float from, float to, double fraction) {
    return static_cast<float>(from + (static_cast<double>(to) - from) * fraction);
}

// One step of a fade, in float. Between values of opposite sign near the
// float limit the span overflows; in double the result stays between them.
float faded(float from, float to, float amount) {
    const float span = to - from;
    if (!std::isfinite(span)) return lerp(from, to, amount);
    return from + span * amount;
}

}  // namespace

PcmPipe::PcmPipe() : ring(kRingSize) {}

PcmPipe::~PcmPipe() {
    stop();
}

void PcmPipe::start(int fd) {
    stop();
    // Release pairs with the reader's acquire loads; the flag carries no data.
    readerRunning.store(true, std::memory_order_release);
    try {
        reader = std::thread(&PcmPipe::readLoop, this, fd);
    } catch (...) {
        readerRunning.store(false, std::memory_order_release);
        throw;
    }
}

void PcmPipe::stop() {
    readerRunning.store(false, std::memory_order_release);
    if (reader.joinable()) reader.join();
}

PcmPipe::ReadResult PcmPipe::readFully(int fd, void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        if (!readerRunning.load(std::memory_order_acquire)) return ReadResult::stopped;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReadResult::failed;
        if (ready == 0) continue;  // timeout: look at readerRunning again
        if ((entry.revents & POLLNVAL) != 0) {
            errno = EBADF;
            return ReadResult::failed;
        }
        if ((entry.revents & POLLIN) == 0) return ReadResult::ended;  // hang-up or error, nothing left
        const ssize_t count = ::read(fd, bytes + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ReadResult::failed;
        if (count == 0) return ReadResult::ended;
        done += static_cast<std::size_t>(count);
        receivedAny = true;
    }
    return ReadResult::complete;
}

bool PcmPipe::keepReading(ReadResult result) {
    switch (result) {
    case ReadResult::complete:
        return true;
    case ReadResult::stopped:
        return false;
    case ReadResult::ended:
        // A descriptor that never carried a byte (/dev/null, the default) is
        // not worth a line.
        if (receivedAny) logLine(std::string("PCM reader stopped: the stream ended") + kRestartHint);
        return false;
    case ReadResult::failed:
        logLine(std::string("PCM reader stopped: read failed: ") + std::strerror(errno) + kRestartHint);
        return false;
    }
    return false;
}

void PcmPipe::readLoop(int fd) {
    using Clock = std::chrono::steady_clock;
    std::array<float, 2 * kMaxPacketFrames> payload{};
    unsigned char header[kHeaderBytes];
    receivedAny = false;
    auto windowEnd = Clock::now() + kRateWindow;
    std::size_t windowBytes = 0;
    int windowPackets = 0;
    while (readerRunning.load(std::memory_order_acquire)) {
        if (!keepReading(readFully(fd, header, sizeof header))) return;
        // The wire format is the machine's own little-endian layout.
        std::uint32_t frames = 0;
        double timeMs = 0;
        std::memcpy(&frames, header, sizeof frames);
        std::memcpy(&timeMs, header + sizeof frames, sizeof timeMs);
        // A bad header means the stream is out of step, and nothing in it
        // marks where the next packet starts.
        if (frames > kMaxPacketFrames) {
            logLine("PCM reader stopped: a packet header announced " + std::to_string(frames) +
                    " frames (at most " + std::to_string(kMaxPacketFrames) + ")" + kRestartHint);
            return;
        }
        if (!std::isfinite(timeMs)) {
            logLine(std::string("PCM reader stopped: a packet header carried a non-finite time") + kRestartHint);
            return;
        }
        const std::size_t payloadBytes = frames * 2 * sizeof(float);
        if (frames > 0 && !keepReading(readFully(fd, payload.data(), payloadBytes))) return;
        push(payload.data(), frames, timeMs);

        windowBytes += kHeaderBytes + payloadBytes;
        ++windowPackets;
        if (windowBytes < kMaxWindowBytes && windowPackets < kMaxWindowPackets) continue;
        // Over budget: wait out the window; it is short enough for stop to
        // stay prompt.
        const auto now = Clock::now();
        if (now < windowEnd) std::this_thread::sleep_for(windowEnd - now);
        windowEnd = Clock::now() + kRateWindow;
        windowBytes = 0;
        windowPackets = 0;
    }
}

void PcmPipe::push(const float* samples, std::uint32_t frames, double timeMs) {
    if (frames > kMaxPacketFrames || !std::isfinite(timeMs) || (samples == nullptr && frames > 0)) {
        return;
    }
    if (frames == 0) {
        haveNext = false;
        // The consumer learns of the raise at the latest through the release
        // store of writeIndex that publishes the new generation's frames.
        generation.fetch_add(1, std::memory_order_release);
        return;
    }

    // A packet close to where the previous one ended continues its time line,
    // nudged by at most 0.1 % of its length, so that clock jitter in the
    // application's timestamps does not become pitch wobble.
    double base = timeMs;
    double correction = 0;
    if (haveNext && std::abs(timeMs - nextTimeMs) <= kSmoothingWindowMs) {
        base = nextTimeMs;
        const double limit = 0.001 * frames * kFramePeriodMs;
        correction = std::clamp(0.01 * (timeMs - nextTimeMs), -limit, limit);
    }
    const double step = kFramePeriodMs + correction / frames;
    nextTimeMs = base + frames * step;
    haveNext = true;

    // Relaxed: this thread is the only writer of generation and writeIndex.
    const std::int64_t streamGeneration = generation.load(std::memory_order_relaxed);
    std::int64_t write = writeIndex.load(std::memory_order_relaxed);
    // Acquire: the consumer is done with every entry before readIndex.
    std::int64_t read = readIndex.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::int64_t next = following(write);
        if (next == read) {
            read = readIndex.load(std::memory_order_acquire);
            if (next == read) break;  // full: the rest of the packet is dropped
        }
        ring[static_cast<std::size_t>(write)] = {base + i * step, finiteOrZero(samples[2 * i]),
                                                 finiteOrZero(samples[2 * i + 1]), streamGeneration};
        write = next;
    }
    // Release: the entries written above become visible to the consumer's acquire.
    writeIndex.store(write, std::memory_order_release);
}

void PcmPipe::render(double nowMs, double sampleRate, float* left, float* right, int frames,
                     std::int64_t sampleTime) {
    if (!std::isfinite(nowMs) || !std::isfinite(sampleRate) || !(sampleRate > 0) || frames < 1) {
        return;
    }
    // Acquire on both. writeIndex comes first: every entry it publishes was
    // stored after the generation raise it belongs to, so the generation read
    // next is at least that entry's and a new stream's first frames are never
    // skipped as stale.
    const std::int64_t write = writeIndex.load(std::memory_order_acquire);
    const std::int64_t current = generation.load(std::memory_order_acquire);

    const bool reset =
        current != renderGeneration || sampleRate != renderRate || sampleTime < nextSampleTime;
    double expected = nowMs;
    if (reset) {
        renderRate = sampleRate;
        renderGeneration = current;
        nextSampleTime = sampleTime;
    } else {
        // Frames the caller skipped pass in time. sampleTime is at least
        // nextSampleTime here, so the unsigned difference is the true one
        // even where the signed one would overflow.
        const std::uint64_t skipped =
            static_cast<std::uint64_t>(sampleTime) - static_cast<std::uint64_t>(nextSampleTime);
        expected = readTimeMs + static_cast<double>(skipped) * 1000.0 / sampleRate;
    }
    const double periodMs = 1000.0 / sampleRate;
    double error = nowMs - expected;
    if (std::abs(error) > kReanchorMs) {
        readTimeMs = nowMs;
        error = 0;
    } else {
        readTimeMs = expected;
    }
    // A lagging or leading read position catches up by at most 0.1 % per block.
    const double speed = std::clamp(1.0 + error / (periodMs * frames), 0.999, 1.001);

    // Relaxed: this thread is the only writer of readIndex.
    std::int64_t entry = readIndex.load(std::memory_order_relaxed);
    while (entry != write && ring[static_cast<std::size_t>(entry)].generation != current) {
        entry = following(entry);
    }

    // 2 ms; capped so that an absurd rate cannot overflow the count.
    const double fadeLength = std::min(std::trunc(sampleRate * 0.002),
                                       static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    const std::int32_t fadeFrames = std::max(1, static_cast<std::int32_t>(fadeLength));
    if (reset) {
        fadeFromLeft = lastLeft;
        fadeFromRight = lastRight;
        fadeRemaining = fadeFrames;
    }

    const auto live = [&](std::int64_t index) {
        return index != write && ring[static_cast<std::size_t>(index)].generation == current;
    };
    for (int i = 0; i < frames; ++i) {
        const double t = readTimeMs + i * periodMs * speed;
        if (live(entry)) {
            while (live(following(entry)) &&
                   ring[static_cast<std::size_t>(following(entry))].timeMs <= t + kToleranceMs) {
                entry = following(entry);
            }
        }

        bool haveData = false;
        float valueLeft = 0;
        float valueRight = 0;
        if (live(entry) && t >= ring[static_cast<std::size_t>(entry)].timeMs - kToleranceMs) {
            const PcmEntry& from = ring[static_cast<std::size_t>(entry)];
            // The slot at writeIndex may be in the producer's hands: look at
            // the successor only when it is live.
            const std::int64_t successor = following(entry);
            const PcmEntry* to = live(successor) ? &ring[static_cast<std::size_t>(successor)] : nullptr;
            const double gap = to != nullptr ? to->timeMs - from.timeMs : 0.0;
            const bool contiguous = gap > 0 && gap <= kContiguousMs;
            if (contiguous && t < to->timeMs + kToleranceMs) {
                const double fraction = std::clamp((t - from.timeMs) / gap, 0.0, 1.0);
                valueLeft = lerp(from.left, to->left, fraction);
                valueRight = lerp(from.right, to->right, fraction);
                haveData = true;
            } else if (!contiguous && t < from.timeMs + kFramePeriodMs + kToleranceMs) {
                valueLeft = from.left;
                valueRight = from.right;
                haveData = true;
            }
        }

        // Every change between sound and silence fades over 2 ms from the
        // last value written, so neither a gap nor a restart clicks.
        if (haveData != sounding) {
            sounding = haveData;
            fadeFromLeft = lastLeft;
            fadeFromRight = lastRight;
            fadeRemaining = fadeFrames;
        }
        if (fadeRemaining > 0) {
            --fadeRemaining;
            const float amount =
                1.0f - static_cast<float>(fadeRemaining) / static_cast<float>(fadeFrames);
            valueLeft = faded(fadeFromLeft, valueLeft, amount);
            valueRight = faded(fadeFromRight, valueRight, amount);
        }
        left[i] = valueLeft;
        lastLeft = valueLeft;
        if (right != nullptr) right[i] = valueRight;
        lastRight = valueRight;
    }

    readTimeMs += frames * periodMs * speed;
    // Saturated: a counter at the end of its range resets the next render
    // instead of overflowing.
    constexpr std::int64_t kLastSampleTime = std::numeric_limits<std::int64_t>::max();
    nextSampleTime = sampleTime > kLastSampleTime - frames ? kLastSampleTime : sampleTime + frames;
    // The current entry stays so that the next block can interpolate from it,
    // unless it is the last one and its period has passed.
    std::int64_t released = entry;
    if (entry != write && following(entry) == write &&
        ring[static_cast<std::size_t>(entry)].timeMs + kFramePeriodMs < readTimeMs - kToleranceMs) {
        released = write;
    }
    // Release: the producer may reuse the entries before `released` only after
    // this thread has finished reading them.
    readIndex.store(released, std::memory_order_release);
}

std::int64_t PcmPipe::bufferedFrames() const {
    // Acquire on both, so a snapshot never runs ahead of what the sides published.
    const std::int64_t write = writeIndex.load(std::memory_order_acquire);
    const std::int64_t read = readIndex.load(std::memory_order_acquire);
    return (write - read + kRingSize) % kRingSize;
}

}  // namespace vell
