#include "audio/audio_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/jack_recorder.h"
#include "support/jack_server.h"
#include "support/scoped_environment.h"
#include "support/wait_until.h"

namespace vell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::JackRecorder;
using test::JackServer;
using test::ScopedEnvironment;

// The JACK client the output registers.
constexpr char kOutputClient[] = "vell-plugin-host";

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    return vell::test::waitUntil(condition, timeout, 1ms);
}

// Counts the frames the device asks for. Renderers hold it by shared
// pointer, so it lives as long as the output may still call them.
struct FrameCounter {
    std::atomic<std::int64_t> frames{0};  // device thread adds, test reads

    std::int64_t count() const { return frames.load(std::memory_order_relaxed); }
};

// Fills every frame with `value` and counts the frames.
AudioOutput::Renderer countingRenderer(std::shared_ptr<FrameCounter> counter, float value = 0.0f) {
    return [counter = std::move(counter), value](float* out, int count) {
        for (int i = 0; i < 2 * count; ++i) out[i] = value;
        counter->frames.fetch_add(count, std::memory_order_relaxed);
    };
}

// Every frame of this signal says where it is in the sequence: the left
// channel climbs through 8192 distinct, exactly representable levels and the
// right one mirrors it at half the level, so a dropped, repeated or swapped
// frame or channel shows up as a wrong value.
float sequenceLeft(std::int64_t n) { return static_cast<float>(n % 8192 + 1) / 16384.0f; }

AudioOutput::Renderer sequenceRenderer() {
    return [next = std::int64_t{0}](float* out, int frames) mutable {
        for (int f = 0; f < frames; ++f, ++next) {
            out[2 * f] = sequenceLeft(next);
            out[2 * f + 1] = -sequenceLeft(next) / 2.0f;
        }
    };
}

// The first frame at which both channels carry sound; the recorder's two
// connections may take effect one period apart.
std::optional<std::size_t> onset(const std::vector<float>& samples) {
    for (std::size_t f = 0; 2 * f + 1 < samples.size(); ++f) {
        if (samples[2 * f] != 0.0f && samples[2 * f + 1] != 0.0f) return f;
    }
    return std::nullopt;
}

struct ServerFormat {
    int sampleRate;
    int periodFrames;
};
void PrintTo(const ServerFormat& format, std::ostream* out) {
    *out << format.sampleRate << " Hz, " << format.periodFrames << " frames";
}

// A private JACK server made the process's default, and the output under test.
template <class TestBase>
class WithJackServer : public TestBase {
protected:
    explicit WithJackServer(ServerFormat format = {48000, 256})
        : server({format.sampleRate, format.periodFrames}) {}

    void SetUp() override {
        ASSERT_TRUE(server.start()) << "jackd did not come up:\n" << server.output();
        server.makeDefault();
    }

    bool start(AudioOutput::Renderer renderer) {
        std::string error;
        const bool started = output.start(48000, 256, std::move(renderer), error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    JackServer server;
    AudioOutput output;  // declared after the server: closed before the server ends
};

using AudioOutputOnJack = WithJackServer<::testing::Test>;

class AudioOutputFormats : public WithJackServer<::testing::TestWithParam<ServerFormat>> {
protected:
    AudioOutputFormats() : WithJackServer(GetParam()) {}
};

// The device reports what the server granted, not what was asked for, and
// calls the renderer for every frame the server processes. A loaded machine
// slows the dummy driver down, so frames are counted against the server's own
// clock rather than the wall clock.
TEST_P(AudioOutputFormats, ReportsTheGrantedFormatAndDeliversItsRate) {
    const ServerFormat format = GetParam();
    const auto counter = std::make_shared<FrameCounter>();
    const auto opening = Clock::now();
    ASSERT_TRUE(start(countingRenderer(counter)));
    const double openMs = millisecondsSince(opening);

    EXPECT_TRUE(output.running);
    EXPECT_FALSE(output.deviceLost.load(std::memory_order_acquire));
    EXPECT_EQ(output.sampleRate, format.sampleRate);
    EXPECT_EQ(output.periodFrames, format.periodFrames);
    EXPECT_EQ(output.channels, 2);
    EXPECT_DOUBLE_EQ(output.bufferLatencyMs, format.periodFrames * 1000.0 / format.sampleRate);
    EXPECT_EQ(output.deviceName, "system");
    const JackRecorder observer(server.name(), 1);
    const long latency = observer.playbackLatency("system:playback_1");
    ASSERT_GT(latency, 0);
    EXPECT_DOUBLE_EQ(output.deviceLatencyMs, static_cast<double>(latency) * 1000.0 / format.sampleRate);

    ASSERT_TRUE(waitUntil([&] { return counter->count() > 0; }, 2s));
    const std::int64_t first = counter->count();
    const std::uint64_t serverFirst = observer.serverFrames();
    const auto measuring = Clock::now();
    std::this_thread::sleep_for(2s);
    const auto delivered = static_cast<double>(counter->count() - first);
    const auto served = static_cast<double>(observer.serverFrames() - serverFirst);
    const double perSecond = delivered * 1000.0 / millisecondsSince(measuring);
    ASSERT_GT(served, format.sampleRate) << "the server hardly ran";
    // Each count may be a period ahead of the other at either end.
    EXPECT_NEAR(delivered, served, 2.0 * format.periodFrames);
    std::printf("[measure] %d Hz/%d: open %.1f ms, %.0f frames per second (server clock %.0f)\n",
                format.sampleRate, format.periodFrames, openMs, perSecond,
                served * 1000.0 / millisecondsSince(measuring));

    output.stop();
    const std::int64_t afterStop = counter->count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counter->count(), afterStop) << "the renderer ran after stop returned";
    output.stop();
    EXPECT_FALSE(output.running);
    EXPECT_FALSE(output.deviceLost.load(std::memory_order_acquire));
}

INSTANTIATE_TEST_SUITE_P(Servers, AudioOutputFormats,
                         ::testing::Values(ServerFormat{48000, 256}, ServerFormat{44100, 128}),
                         [](const auto& test) {
                             return std::to_string(test.param.sampleRate) + "Hz" +
                                    std::to_string(test.param.periodFrames);
                         });

// What the renderer writes reaches the server sample for sample.
TEST_F(AudioOutputOnJack, TheServerReceivesExactlyWhatTheRendererWrites) {
    ASSERT_TRUE(start(sequenceRenderer()));
    JackRecorder recorder(server.name(), 48000);
    ASSERT_TRUE(recorder.opened());
    ASSERT_TRUE(recorder.connect(kOutputClient, 2s));
    ASSERT_TRUE(recorder.waitForFrames(48000, 3s));
    output.stop();

    const std::vector<float> samples = recorder.samples();
    const std::optional<std::size_t> start = onset(samples);
    ASSERT_TRUE(start.has_value()) << "nothing was heard";
    const std::size_t frames = samples.size() / 2;
    ASSERT_GE(frames - *start, 24000u);
    const auto first = std::lround(samples[2 * *start] * 16384.0f) - 1;
    std::size_t wrong = 0;
    for (std::size_t f = *start; f < frames; ++f) {
        const float left = sequenceLeft(first + static_cast<std::int64_t>(f - *start));
        if (samples[2 * f] != left || samples[2 * f + 1] != -left / 2.0f) {
            if (wrong++ == 0) {
                ADD_FAILURE() << "frame " << f - *start << " after the onset: " << samples[2 * f] << ", "
                              << samples[2 * f + 1] << " instead of " << left << ", " << -left / 2.0f;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

// The buffer arrives zeroed every time: a renderer that stops writing leaves
// silence behind, not the last thing it wrote.
TEST_F(AudioOutputOnJack, ABufferTheRendererLeavesAloneIsSilent) {
    // Test writes, device thread reads; shared so that it outlives the renderer.
    const auto loud = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(start([loud](float* out, int frames) {
        if (!loud->load(std::memory_order_acquire)) return;
        for (int i = 0; i < 2 * frames; ++i) out[i] = 1.0f;
    }));
    JackRecorder recorder(server.name(), 48000);
    ASSERT_TRUE(recorder.connect(kOutputClient, 2s));
    ASSERT_TRUE(waitUntil([&] { return onset(recorder.samples()).has_value(); }, 2s));
    loud->store(false, std::memory_order_release);
    const std::size_t quietFrom = recorder.recordedFrames();
    ASSERT_TRUE(recorder.waitForFrames(quietFrom + 14400, 2s));

    const std::vector<float> samples = recorder.samples();
    std::size_t lastLoud = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] == 0.0f) continue;
        ASSERT_EQ(samples[i], 1.0f) << "sample " << i;
        lastLoud = i / 2;
    }
    const std::size_t frames = samples.size() / 2;
    EXPECT_GE(frames - lastLoud - 1, 9600u) << "the last loud buffer kept playing";
}

// A second start reopens the device, and from then on only the new renderer
// is called and heard.
TEST_F(AudioOutputOnJack, ASecondStartCallsOnlyTheNewRenderer) {
    const auto first = std::make_shared<FrameCounter>();
    const auto second = std::make_shared<FrameCounter>();
    ASSERT_TRUE(start(countingRenderer(first, 0.25f)));
    ASSERT_TRUE(waitUntil([&] { return first->count() > 0; }, 2s));
    ASSERT_TRUE(start(countingRenderer(second, 0.5f)));
    const std::int64_t firstTotal = first->count();
    EXPECT_TRUE(output.running);

    JackRecorder recorder(server.name(), 9600);
    ASSERT_TRUE(recorder.connect(kOutputClient, 2s));
    ASSERT_TRUE(recorder.waitForFrames(9600, 2s));
    EXPECT_EQ(first->count(), firstTotal) << "the replaced renderer was called";
    EXPECT_GT(second->count(), 0);
    const std::vector<float> samples = recorder.samples();
    const std::optional<std::size_t> start = onset(samples);
    ASSERT_TRUE(start.has_value());
    for (std::size_t i = 2 * *start; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0.5f) << "sample " << i;
}

// A rate that does not convert to the device's integer rate is refused before
// any device is touched.
TEST_F(AudioOutputOnJack, RefusesARateThatIsNotAPositive32BitInteger) {
    for (const double rate : {0.0, -48000.0, 4294967296.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(rate);
        std::string error;
        EXPECT_FALSE(output.start(rate, 256, countingRenderer(std::make_shared<FrameCounter>()), error));
        EXPECT_EQ(error, "ma_device_init failed");
        EXPECT_FALSE(output.running);
    }
}

struct ServerEnd {
    const char* name;
    void (JackServer::*end)();
};
void PrintTo(const ServerEnd& end, std::ostream* out) { *out << end.name; }

class AudioOutputLoss : public WithJackServer<::testing::TestWithParam<ServerEnd>> {};

// Losing the server raises deviceLost quickly, stop still returns at once and
// keeps the flag, and the next start opens the restarted server.
TEST_P(AudioOutputLoss, RaisesDeviceLostAndReopensTheRestartedServer) {
    const auto counter = std::make_shared<FrameCounter>();
    ASSERT_TRUE(start(countingRenderer(counter)));
    ASSERT_TRUE(waitUntil([&] { return counter->count() > 0; }, 2s));

    ::testing::internal::CaptureStderr();
    const auto ending = Clock::now();
    (server.*GetParam().end)();
    const bool noticed =
        waitUntil([&] { return output.deviceLost.load(std::memory_order_acquire); }, 2s);
    const double detectMs = millisecondsSince(ending);
    const bool runningAfterLoss = output.running;
    const auto stopping = Clock::now();
    output.stop();
    const double stopMs = millisecondsSince(stopping);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a library spoke up";
    ASSERT_TRUE(noticed) << "the loss went unnoticed";
    EXPECT_LT(detectMs, 500.0);
    EXPECT_TRUE(runningAfterLoss) << "only stop clears running";
    EXPECT_LT(stopMs, 500.0);
    EXPECT_FALSE(output.running);
    EXPECT_TRUE(output.deviceLost.load(std::memory_order_acquire)) << "stop cleared deviceLost";

    ASSERT_TRUE(server.start()) << server.output();
    const auto reopening = Clock::now();
    ASSERT_TRUE(start(countingRenderer(counter)));
    const double reopenMs = millisecondsSince(reopening);
    EXPECT_FALSE(output.deviceLost.load(std::memory_order_acquire));
    const std::int64_t before = counter->count();
    EXPECT_TRUE(waitUntil([&] { return counter->count() >= before + 4800; }, 2s)) << "no audio after reopening";
    std::printf("[measure] server %s: loss seen after %.1f ms, stop took %.1f ms, reopen %.1f ms\n",
                GetParam().name, detectMs, stopMs, reopenMs);
}

INSTANTIATE_TEST_SUITE_P(Ends, AudioOutputLoss,
                         ::testing::Values(ServerEnd{"killed", &JackServer::kill},
                                           ServerEnd{"stopped", &JackServer::stop}),
                         [](const auto& test) { return std::string(test.param.name); });

// A period change on the server ends a stream opened for the old period; it
// is reported from the device thread like a dead device on the other audio
// layers, and the next start takes the new period.
TEST_F(AudioOutputOnJack, APeriodChangeOnTheServerRaisesDeviceLost) {
#if defined(__SANITIZE_THREAD__)
    // RtAudio refuses the new period from JACK's process callback; libjack then
    // ends a client thread it never joins and closes that thread's socket
    // without ordering the two, which the sanitizer reports inside libjack.
    // The release and address-sanitizer builds run this test.
    GTEST_SKIP() << "libjack leaves a client thread unjoined on this path";
#endif
    const auto counter = std::make_shared<FrameCounter>();
    ASSERT_TRUE(start(countingRenderer(counter)));
    ASSERT_TRUE(waitUntil([&] { return counter->count() > 0; }, 2s));

    const test::ProcessResult change =
        test::runProcess({"jack_bufsize", "128"}, {}, 5s, {"JACK_DEFAULT_SERVER=" + server.name()});
    ASSERT_EQ(change.exitStatus, 0) << change.err;
    EXPECT_TRUE(waitUntil([&] { return output.deviceLost.load(std::memory_order_acquire); }, 2s))
        << "the period change went unnoticed";
    const auto stopping = Clock::now();
    output.stop();
    EXPECT_LT(millisecondsSince(stopping), 500.0);

    ASSERT_TRUE(start(countingRenderer(counter)));
    EXPECT_EQ(output.periodFrames, 128);
    const std::int64_t before = counter->count();
    EXPECT_TRUE(waitUntil([&] { return counter->count() >= before + 4800; }, 2s)) << "no audio after reopening";
}

// With no device anywhere, start fails with the fixed message, and the only
// text on standard error is the program's own log line: the audio libraries
// print nothing of their own.
TEST(AudioOutputWithoutDevice, FailsWithTheInitMessageAndPrintsOnlyItsLogLine) {
    const test::JackTestLock jackClients;
    const ScopedEnvironment noJack("JACK_DEFAULT_SERVER", "vell-absent-" + std::to_string(::getpid()));
    const ScopedEnvironment noPulse("PULSE_SERVER", "unix:/nonexistent/vell-pulse");
    const ScopedEnvironment noAlsa("ALSA_CONFIG_PATH", "/dev/null");
    AudioOutput output;
    const auto counter = std::make_shared<FrameCounter>();
    std::string error;

    ::testing::internal::CaptureStderr();
    const auto opening = Clock::now();
    const bool started = output.start(48000, 256, countingRenderer(counter), error);
    const double failMs = millisecondsSince(opening);
    output.stop();
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(started);
    EXPECT_EQ(error, "ma_device_init failed");
    EXPECT_FALSE(output.running);
    EXPECT_EQ(counter->count(), 0);
    EXPECT_LT(failMs, 2000.0);
    std::istringstream lines(printed);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("[vell-plugin-host] audio device could not be opened: ", 0), 0u) << line;
    }
    EXPECT_EQ(count, 1) << printed;
    std::printf("[measure] no device: start failed after %.1f ms\n", failMs);
}

}  // namespace
}  // namespace vell
