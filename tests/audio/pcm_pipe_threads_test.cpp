#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm_pipe.h"
#include "support/wait_until.h"

namespace vell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kPeriodMs = 1.0 / 48.0;

// A pipe(2) whose read end the PcmPipe reads; the test writes the other end.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        closeWriter();
        ::close(fds[0]);
    }
    int reader() const { return fds[0]; }
    void write(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }
    void closeWriter() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int unread() const {
        int bytes = 0;
        EXPECT_EQ(::ioctl(fds[0], FIONREAD, &bytes), 0);
        return bytes;
    }

private:
    int fds[2] = {-1, -1};
};

std::vector<std::uint8_t> packet(std::uint32_t frames, double timeMs, int firstValue = 0) {
    std::vector<std::uint8_t> bytes(12 + 8 * static_cast<std::size_t>(frames));
    std::memcpy(bytes.data(), &frames, 4);
    std::memcpy(bytes.data() + 4, &timeMs, 8);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(firstValue + static_cast<int>(i));
        const float pair[2] = {value, -value};
        std::memcpy(bytes.data() + 12 + 8 * i, pair, 8);
    }
    return bytes;
}

template <typename Condition>
bool waitFor(Condition condition) {
    return test::waitUntil(condition, 5000ms, 1ms);
}

TEST(PcmPipeReader, ReassemblesPacketsSplitOverManyWrites) {
    Pipe pipe;
    PcmPipe pcm;
    pcm.start(pipe.reader());
    std::vector<std::uint8_t> stream = packet(300, 0);
    const std::vector<std::uint8_t> second = packet(200, 300 * kPeriodMs, 300);
    stream.insert(stream.end(), second.begin(), second.end());
    // Pieces that cut both headers and payloads, each written on its own.
    const std::size_t cuts[] = {1, 5, 12, 13, 20, 1000, 2411, 2412, 2420, 2422};
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        pipe.write({stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(cut)});
        from = cut;
        std::this_thread::sleep_for(2ms);
    }
    pipe.write({stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end()});
    ASSERT_TRUE(waitFor([&] { return pcm.bufferedFrames() == 500; }));

    std::vector<float> left(500);
    std::vector<float> right(500);
    pcm.render(0, 48000, left.data(), right.data(), 500, 0);
    for (std::size_t i = 96; i < 500; ++i) {  // after the 2 ms fade in
        ASSERT_NEAR(left[i], static_cast<float>(i), 1e-3) << i;
        ASSERT_NEAR(right[i], -static_cast<float>(i), 1e-3) << i;
    }
    pcm.stop();
}

TEST(PcmPipeReader, MalformedHeaderEndsTheReaderWithALogLine) {
    struct Case {
        const char* name;
        std::uint32_t frames;
        double timeMs;
        const char* logged;
    };
    const Case cases[] = {
        {"1025 frames", 1025, 0, "PCM reader stopped: a packet header announced 1025 frames (at most 1024)"},
        {"NaN time", 4, std::nan(""), "PCM reader stopped: a packet header carried a non-finite time"},
        {"infinite time", 4, std::numeric_limits<double>::infinity(),
         "PCM reader stopped: a packet header carried a non-finite time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        PcmPipe pcm;
        ::testing::internal::CaptureStderr();
        pcm.start(pipe.reader());
        pipe.write(packet(10, 0));
        ASSERT_TRUE(waitFor([&] { return pcm.bufferedFrames() == 10; }));

        std::vector<std::uint8_t> header(12);
        std::memcpy(header.data(), &c.frames, 4);
        std::memcpy(header.data() + 4, &c.timeMs, 8);
        const std::vector<std::uint8_t> after = packet(5, 1);
        pipe.write(header);
        pipe.write(after);
        // The reader takes the bad header and nothing after it.
        ASSERT_TRUE(waitFor([&] { return pipe.unread() == static_cast<int>(after.size()); }));
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(pipe.unread(), static_cast<int>(after.size()));
        EXPECT_EQ(pcm.bufferedFrames(), 10);
        pcm.stop();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  std::string("[vell-plugin-host] ") + c.logged +
                      "; the application must restart the session to stream again\n");
    }
}

// The end of a stream that carried data is logged; a stop asked for, or a
// descriptor that never carried a byte, is not.
TEST(PcmPipeReader, LogsTheEndOfAStreamThatCarriedData) {
    for (const bool carriedData : {true, false}) {
        SCOPED_TRACE(carriedData ? "with data" : "empty");
        Pipe pipe;
        PcmPipe pcm;
        ::testing::internal::CaptureStderr();
        pcm.start(pipe.reader());
        if (carriedData) pipe.write(packet(10, 0));
        pipe.closeWriter();
        std::this_thread::sleep_for(100ms);
        pcm.stop();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  carriedData ? "[vell-plugin-host] PCM reader stopped: the stream ended; the application "
                                "must restart the session to stream again\n"
                              : "");
    }
    Pipe idle;
    PcmPipe pcm;
    ::testing::internal::CaptureStderr();
    pcm.start(idle.reader());
    idle.write(packet(10, 0));
    ASSERT_TRUE(waitFor([&] { return pcm.bufferedFrames() == 10; }));
    pcm.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// /dev/zero never blocks and reads as endless discontinuity packets: the
// reader takes them at a bounded rate instead of spinning a core, and still
// stops promptly.
TEST(PcmPipeReader, ReadsASourceThatNeverBlocksAtABoundedRate) {
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    auto cpuSeconds = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    };
    PcmPipe pcm;
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Clock::now();
    pcm.start(zero);
    std::this_thread::sleep_for(500ms);
    const auto stopAt = Clock::now();
    pcm.stop();
    EXPECT_LT(Clock::now() - stopAt, 200ms);
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.25 * wall);
    ::close(zero);
}

TEST(PcmPipeReader, StopReturnsPromptlyFromAnIdleReadAndLeavesTheDescriptorOpen) {
    Pipe pipe;
    PcmPipe pcm;
    pcm.start(pipe.reader());
    pipe.write(std::vector<std::uint8_t>(5, 0));  // half a header, then nothing
    std::this_thread::sleep_for(50ms);
    const auto before = Clock::now();
    pcm.stop();
    EXPECT_LT(Clock::now() - before, 1s);
    EXPECT_NE(::fcntl(pipe.reader(), F_GETFD), -1);

    // A restarted reader reads on from the next byte in the pipe.
    pcm.start(pipe.reader());
    pipe.write(packet(20, 0));
    EXPECT_TRUE(waitFor([&] { return pcm.bufferedFrames() == 20; }));
    pipe.closeWriter();  // end of stream ends the reader; stop then only joins
    pcm.stop();
}

// The reader thread produces, this thread consumes in audio-sized blocks and
// a third thread polls bufferedFrames: every frame arrives once, in order, at
// its time, across many wraps of the ring.
TEST(PcmPipeReader, ProducerAndConsumerStreamConcurrently) {
    constexpr int kTotal = 100000;
    constexpr int kBlock = 128;
    Pipe pipe;
    PcmPipe pcm;
    pcm.start(pipe.reader());

    std::thread writer([&] {
        int frame = 0;
        std::uint32_t size = 1;
        while (frame < kTotal) {
            // Stay clear of the ring's capacity so that nothing is dropped.
            while (pcm.bufferedFrames() > 20000) std::this_thread::sleep_for(100us);
            const auto frames = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(kTotal - frame));
            pipe.write(packet(frames, frame * kPeriodMs, frame));
            frame += static_cast<int>(frames);
            size = size * 7 % 1021 + 1;
        }
    });
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load(std::memory_order_acquire)) {
            EXPECT_LT(pcm.bufferedFrames(), PcmPipe::kRingSize);
            std::this_thread::yield();
        }
    });

    std::vector<float> left(kTotal);
    std::vector<float> right(kTotal);
    for (int start = 0; start + kBlock <= kTotal - 2; start += kBlock) {
        // The ring holds the entry the last block ended on; this block needs
        // kBlock more and one beyond them to interpolate towards.
        ASSERT_TRUE(waitFor([&] { return pcm.bufferedFrames() >= kBlock + 2; }));
        pcm.render(start * kPeriodMs, 48000, left.data() + start, right.data() + start, kBlock, start);
    }
    done.store(true, std::memory_order_release);
    writer.join();
    watcher.join();
    pcm.stop();

    int wrong = 0;
    for (int i = 96; i + kBlock <= kTotal - 2; ++i) {
        const auto index = static_cast<std::size_t>(i);
        if (std::abs(left[index] - static_cast<float>(i)) > 1e-2f ||
            std::abs(right[index] + static_cast<float>(i)) > 1e-2f) {
            if (wrong++ < 5) ADD_FAILURE() << "frame " << i << ": " << left[index] << ", " << right[index];
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vell
