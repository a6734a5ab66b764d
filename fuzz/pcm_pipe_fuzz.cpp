// The PCM pipe from arbitrary bytes. The input is a clock pattern (six
// bytes) followed by the stream as the application would write it.
//
// The stream goes through a real pipe into the reader thread; a second pipe
// is fed the packets the reader should have accepted by calling push
// directly, and both must render the same samples. A third gets every
// header the bytes hold, valid or not, with renders between the pushes.
// Every render must be finite and no louder than the loudest sample pushed.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "audio/pcm_pipe.h"
#include "fuzz_support.h"

namespace {

using vell::PcmPipe;
using vell::fuzz::check;

constexpr std::size_t kHeaderBytes = 12;
constexpr int kMaxBlock = 4096;

struct Packet {
    std::uint32_t frames = 0;
    double timeMs = 0;
    const float* samples = nullptr;  // frames x (left, right); null when there are none
};

// The stream cut into packets; `accepted` is what the reader pushes before it
// stops, `consumed` how many bytes it reads doing so, and `all` every
// header the bytes hold when a bad one is skipped instead of ending the read.
struct Stream {
    std::vector<float> storage;
    std::vector<Packet> accepted;
    std::vector<Packet> all;
    std::size_t consumed = 0;
};

Stream cut(const std::uint8_t* data, std::size_t size) {
    Stream stream;
    // Payloads are copied out to be float-aligned; all of them together are
    // no longer than the input, so the reserve keeps every pointer valid.
    stream.storage.reserve(size / sizeof(float) + 1);
    bool ended = false;
    std::size_t offset = 0;
    while (offset + kHeaderBytes <= size) {
        Packet packet;
        std::memcpy(&packet.frames, data + offset, sizeof packet.frames);
        std::memcpy(&packet.timeMs, data + offset + 4, sizeof packet.timeMs);
        offset += kHeaderBytes;
        const bool bad = packet.frames > PcmPipe::kMaxPacketFrames || !std::isfinite(packet.timeMs);
        const std::size_t payload = bad ? 0 : packet.frames * 2 * sizeof(float);
        if (payload > size - offset) break;  // a packet cut short by the end is never pushed
        if (payload > 0) {
            const std::size_t at = stream.storage.size();
            stream.storage.resize(at + payload / sizeof(float));
            std::memcpy(stream.storage.data() + at, data + offset, payload);
            packet.samples = stream.storage.data() + at;
        }
        offset += payload;
        stream.all.push_back(packet);
        if (bad && !ended) {
            ended = true;
            stream.consumed = offset;
        }
        if (!ended) stream.accepted.push_back(packet);
    }
    if (!ended) stream.consumed = size;
    return stream;
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Call {
    double nowMs;
    double sampleRate;
    int frames;
    std::int64_t sampleTime;
    bool mono;
};

// A list of render calls: a steady clock, jitter, skipped and repeated
// frames, rate changes, or extreme values, chosen by the input's first bytes.
std::vector<Call> clockPattern(std::uint8_t kind, std::uint8_t blockChoice, std::uint32_t seed,
                               double startMs, double streamMs) {
    constexpr std::array<int, 6> kBlocks = {1, 7, 64, 256, 512, kMaxBlock};
    constexpr std::array<double, 6> kRates = {48000, 44100, 96000, 22050.5, 8000, 192000};
    std::uint64_t random = seed;
    const int block = kBlocks[blockChoice % kBlocks.size()];
    double rate = kRates[(blockChoice / kBlocks.size()) % kRates.size()];
    const bool mono = (kind & 0x80) != 0;

    std::vector<Call> calls;
    double nowMs = startMs - 50;
    std::int64_t sampleTime = 0;
    const int count = std::clamp(static_cast<int>((streamMs + 120) * rate / 1000 / block), 4, 256);
    for (int k = 0; k < count; ++k) {
        Call call{nowMs, rate, block, sampleTime, mono};
        const std::uint64_t r = splitmix(random);
        switch (kind % 5) {
            case 0:  // steady
                break;
            case 1:  // timestamps jitter by a millisecond, now and then by 150
                call.nowMs += static_cast<double>(r % 2001) / 1000.0 - 1.0;
                if (r % 17 == 0) call.nowMs += (r & 1) ? 150 : -150;
                break;
            case 2:  // the caller skips frames, and now and then goes back
                if (r % 5 == 0) sampleTime += block * static_cast<std::int64_t>(r % 4);
                if (r % 23 == 0) sampleTime -= 3 * block;
                call.sampleTime = sampleTime;
                break;
            case 3:  // the device rate changes
                if (r % 7 == 0) rate = kRates[r / 7 % kRates.size()];
                call.sampleRate = rate;
                break;
            default: {  // values at the edges of their types
                constexpr std::array<double, 6> kTimes = {-1e300, 1e300, 0, -0.0, 1e-300, 5e15};
                constexpr std::array<std::int64_t, 5> kCounters = {
                    std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    std::numeric_limits<std::int64_t>::max() - 3, -1, 0};
                constexpr std::array<double, 5> kOddRates = {1e-300, 0.5, 1e12, 1e300, 48000};
                if (r % 3 == 0) call.nowMs = kTimes[r / 3 % kTimes.size()];
                if (r % 5 == 0) call.sampleTime = kCounters[r / 5 % kCounters.size()];
                if (r % 7 == 0) call.sampleRate = kOddRates[r / 7 % kOddRates.size()];
                if (r % 11 == 0) call.frames = 1 + static_cast<int>(r % kMaxBlock);
                break;
            }
        }
        calls.push_back(call);
        nowMs += block * 1000.0 / rate;
        sampleTime += block;
    }
    return calls;
}

class Renderer {
public:
    // Renders one call and checks it; the output stays in left/right for
    // comparison with another pipe's.
    void render(PcmPipe& pipe, const Call& call, double loudest) {
        const auto frames = static_cast<std::size_t>(call.frames);
        std::fill_n(left.begin(), frames + kGuard, kUntouched);
        std::fill_n(right.begin(), frames + kGuard, kUntouched);
        pipe.render(call.nowMs, call.sampleRate, left.data(), call.mono ? nullptr : right.data(),
                    call.frames, call.sampleTime);
        const double limit = loudest * (1 + 1e-6);
        for (std::size_t i = 0; i < frames; ++i) {
            check(std::isfinite(left[i]), "output is finite");
            check(std::abs(static_cast<double>(left[i])) <= limit,
                  "output is never louder than the stream");
            if (call.mono) {
                check(right[i] == kUntouched, "a mono render leaves the right channel alone");
            } else {
                check(std::isfinite(right[i]) && std::abs(static_cast<double>(right[i])) <= limit,
                      "right output is finite and bounded");
            }
        }
        for (std::size_t i = frames; i < frames + kGuard; ++i) {
            check(left[i] == kUntouched && right[i] == kUntouched, "nothing is written past the block");
        }
    }

    // Compares the last render of two renderers.
    bool sameAs(const Renderer& other, const Call& call) const {
        const auto bytes = static_cast<std::size_t>(call.frames) * sizeof(float);
        return std::memcmp(left.data(), other.left.data(), bytes) == 0 &&
               std::memcmp(right.data(), other.right.data(), bytes) == 0;
    }

    static constexpr float kUntouched = 12345.0f;
    static constexpr std::size_t kGuard = 8;
    std::array<float, kMaxBlock + kGuard> left{};
    std::array<float, kMaxBlock + kGuard> right{};
};

double loudestOf(const Packet& packet) {
    double loudest = 0;
    if (packet.samples == nullptr || packet.frames > PcmPipe::kMaxPacketFrames) return 0;
    for (std::uint32_t i = 0; i < 2 * packet.frames; ++i) {
        const float value = packet.samples[i];
        if (std::isfinite(value)) loudest = std::max(loudest, std::abs(static_cast<double>(value)));
    }
    return loudest;
}

// Writes the stream into a pipe and lets a reader thread take it in. The
// reader stops by itself at the end or at a bad header; it is stopped once
// it has read exactly what it would read, so that the outcome does not
// depend on thread timing.
void feedThroughPipe(PcmPipe& pipe, const std::uint8_t* data, std::size_t size,
                     std::size_t consumed) {
    int fds[2];
    check(::pipe(fds) == 0, "a pipe can be made");
#ifdef F_SETPIPE_SZ
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
#endif
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::write(fds[1], data + done, size - done);
        check(count > 0, "the stream fits in the pipe");
        done += static_cast<std::size_t>(count);
    }
    ::close(fds[1]);
    pipe.start(fds[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int left = 0;
        check(::ioctl(fds[0], FIONREAD, &left) == 0, "the pipe can be asked what it holds");
        if (static_cast<std::size_t>(left) == size - consumed) break;
        check(std::chrono::steady_clock::now() < deadline, "the reader takes the stream in");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    pipe.stop();
    ::close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vell::fuzz::ByteReader reader(data, size);
    const auto kind = reader.take<std::uint8_t>();
    const auto blockChoice = reader.take<std::uint8_t>();
    const auto seed = reader.take<std::uint32_t>();
    // The pipe's buffer holds the whole stream, so no write can block.
    const std::size_t streamBytes = std::min<std::size_t>(reader.remaining(), 60000);
    const Stream stream = cut(reader.data(), streamBytes);

    double startMs = 0;
    std::uint64_t frames = 0;
    double loudest = 0;
    for (const Packet& packet : stream.accepted) {
        if (packet.frames > 0 && startMs == 0) startMs = packet.timeMs;
        frames += packet.frames;
        loudest = std::max(loudest, loudestOf(packet));
    }
    const std::vector<Call> calls =
        clockPattern(kind, blockChoice, seed, std::clamp(startMs, -1e12, 1e12),
                     static_cast<double>(frames) / 48.0);

    PcmPipe fromPipe;
    PcmPipe direct;
    feedThroughPipe(fromPipe, reader.data(), streamBytes, stream.consumed);
    for (const Packet& packet : stream.accepted) direct.push(packet.samples, packet.frames, packet.timeMs);
    check(fromPipe.bufferedFrames() == direct.bufferedFrames(), "the reader pushes what it reads");

    Renderer a;
    Renderer b;
    for (const Call& call : calls) {
        a.render(fromPipe, call, loudest);
        b.render(direct, call, loudest);
        check(a.sameAs(b, call), "piped and pushed packets render the same");
    }

    // Every header, also those the reader would refuse, with the clock
    // running between the pushes.
    PcmPipe interleaved;
    double loudestAll = 0;
    std::size_t next = 0;
    for (const Packet& packet : stream.all) {
        loudestAll = std::max(loudestAll, loudestOf(packet));
        interleaved.push(packet.frames <= PcmPipe::kMaxPacketFrames ? packet.samples : nullptr,
                         packet.frames, packet.timeMs);
        if (next < calls.size()) a.render(interleaved, calls[next++], loudestAll);
    }
    while (next < calls.size()) a.render(interleaved, calls[next++], loudestAll);
    return 0;
}
