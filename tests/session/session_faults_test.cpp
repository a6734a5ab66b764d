// Sessions whose parent or plug-ins misbehave while audio runs: standard
// input cut off in the middle of a line, and a PCM descriptor that is
// missing, ends at once or carries garbage. The session must keep answering,
// keep playing, never spin, and shut down cleanly.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/session_harness.h"
#include "support/jack_server.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

using Clock = std::chrono::steady_clock;

// CPU time the process has used so far, in seconds (user and system).
double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Fields after the parenthesised command name: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<unsigned char> pcmHeader(std::uint32_t frames, double timeMs) {
    std::vector<unsigned char> header(12);
    std::memcpy(header.data(), &frames, 4);
    std::memcpy(header.data() + 4, &timeMs, 8);
    return header;
}

const json kTimeline = json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}});

class SessionFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.output(); }

    void start(SessionProcess::Options options) {
        options.jackServer = server.name();
        session = std::make_unique<SessionProcess>(options);
        ASSERT_TRUE(session->started());
        if (options.headless) {
            request({{"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", true}}}});
        }
        ASSERT_TRUE(session->waitEvent("audio", 10s)) << session->errText();
    }

    json request(json body) {
        body["id"] = session->nextId();
        return session->result(body);
    }

    std::int64_t processedBlocks() {
        return request({{"op", "engine"}, {"action", "poll"}})["dsp"]["processedBlocks"].get<std::int64_t>();
    }

    // A synth and the PCM stream into the master, the transport playing: the
    // audio callback works on every period and reads the pipe's ring.
    void play() {
        session->result(loadRequest(session->nextId(), "synth", testPlugin(tp::kInstrument)));
        request({{"op", "engine"},
                 {"action", "graph"},
                 {"payload",
                  {{"nodes", {{{"id", "master"}, {"kind", "bus"}}, {{"id", "synth"}, {"kind", "plugin"}}, {{"id", "pipe"}, {"kind", "pcm"}}}},
                   {"connections", {{{"from", "synth"}, {"to", "master"}}, {{"from", "pipe"}, {"to", "master"}}}},
                   {"output", "master"}}}});
        request({{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", kTimeline}});
        request({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {0x90, 60, 100}}});
    }

    // Over a second: the device's periods keep being processed and the
    // process stays far from a core's worth of CPU, which a spinning thread
    // would take.
    void expectPlayingCalmly() {
        const std::int64_t blocksBefore = processedBlocks();
        const double cpuBefore = cpuSeconds(session->child().pid());
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(1s);
        const double cpu = cpuSeconds(session->child().pid()) - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        // 48000 / 256 periods a second; a loaded machine may deliver fewer.
        EXPECT_GT(processedBlocks() - blocksBefore, 50);
        EXPECT_LT(cpu, 0.5 * wall) << "CPU seconds over " << wall << " s";
        EXPECT_EQ(request({{"op", "hello"}})["audioRunning"], true);
    }

    JackServer server;
    std::unique_ptr<SessionProcess> session;
};

// The last bytes before standard input ends form no complete line. A whole
// request is still answered; a cut-off one is logged as invalid. Then the
// session shuts down as at any end of input.
TEST_F(SessionFaults, InputEndingInTheMiddleOfALineEndsTheSessionCleanly) {
    struct Case {
        bool headless;
        std::string tail;
        bool answered;
        std::string logged;
    };
    const Case cases[] = {
        {true, R"({"id":9,"op":"hello"})", true, ""},
        {true, R"({"id":9,"op":"hel)", false, "[vell-plugin-host] invalid request: {\"id\":9,\"op\":\"hel\n"},
        {false, R"({"id":9,"op":"hello"})", true, ""},
        {false, R"({"id":9,"op":"hel)", false,
         "[vell-plugin-host] ignoring invalid request line: {\"id\":9,\"op\":\"hel\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.headless ? "headless: " : "windowed: ") + c.tail);
        SessionProcess::Options options;
        options.headless = c.headless;
        start(options);
        play();
        ASSERT_TRUE(session->child().writeStdin(c.tail));
        session->child().closeStdin();
        if (c.answered) {
            const std::optional<json> answer = session->nextLine();
            ASSERT_TRUE(answer) << session->errText();
            EXPECT_EQ((*answer)["id"], 9);
            EXPECT_EQ((*answer)["result"]["version"], "1.0.0");
        }
        EXPECT_EQ(session->child().wait(10s), 0) << session->errText();
        EXPECT_EQ(session->pendingOut(), "");
        if (!c.logged.empty()) {
            EXPECT_NE(session->errText().find(c.logged), std::string::npos) << session->errText();
        }
        session.reset();
    }
}

// Whatever arrives on descriptor 3, or if nothing is there at all, the
// session goes on answering and playing and the pipe's reader never spins.
TEST_F(SessionFaults, APcmDescriptorThatIsMissingEndedOrGarbageNeverStopsTheSession) {
    struct Case {
        std::string name;
        bool fd3Closed;
        std::function<void(SessionProcess&)> feed;  // empty: no pipe at all
        bool headless = true;
    };
    const auto bytes = [](const std::vector<unsigned char>& data, bool close) {
        return [data, close](SessionProcess& s) {
            ASSERT_TRUE(data.empty() || s.writePcm(data.data(), data.size()));
            if (close) s.child().closeFd3();
        };
    };
    std::vector<unsigned char> noise(4096);
    std::mt19937 random(7);
    for (unsigned char& b : noise) b = static_cast<unsigned char>(random());
    std::vector<unsigned char> promise = pcmHeader(1024, steadyMs());
    promise.resize(promise.size() + 100, 0x3f);
    const Case cases[] = {
        // The number is free, and the windowed form's main loop takes it
        // for its own wake-ups: nothing may read it as the stream.
        {"no descriptor 3", true, {}},
        {"no descriptor 3, windowed", true, {}, false},
        {"/dev/null", false, {}},
        {"ended at once", false, bytes({}, true)},
        {"frame count above 1024", false, bytes(pcmHeader(1025, steadyMs()), false)},
        {"time not a number", false, bytes(pcmHeader(16, std::numeric_limits<double>::quiet_NaN()), false)},
        {"infinite time", false, bytes(pcmHeader(16, std::numeric_limits<double>::infinity()), false)},
        {"random bytes", false, bytes(noise, false)},
        {"random bytes, then the end", false, bytes(noise, true)},
        {"a short header, then the end", false, bytes({1, 0, 0, 0, 0, 0, 0}, true)},
        {"less payload than announced, then the end", false, bytes(promise, true)},
        {"less payload than announced, held open", false, bytes(promise, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionProcess::Options options;
        options.headless = c.headless;
        options.fd3Closed = c.fd3Closed;
        options.pipeFd3 = static_cast<bool>(c.feed);
        start(options);
        play();
        if (c.feed) c.feed(*session);
        expectPlayingCalmly();
        if (c.fd3Closed) {
            EXPECT_NE(session->errText().find("[vell-plugin-host] PCM input unavailable: descriptor 3 is not open\n"),
                      std::string::npos)
                << session->errText();
        }
        // A valid packet on a pipe whose reader has given up blocks nothing.
        if (options.pipeFd3) session->writePcmPacket(std::vector<float>(64, 0.25f), steadyMs());
        EXPECT_EQ(session->finish(), 0) << session->errText();
        EXPECT_EQ(session->pendingOut(), "");
        session.reset();
    }
}

}  // namespace
// A plug-in that never returns from process holds the audio thread, not the
// session: hello, polls and the other slots' requests are answered; a poll
// after the timeout writes a "pluginHung" event naming the slot and the
// call; requests to that slot answer "hung"; the session ends promptly at
// the end of input, without stopping a device whose callback never returns.
TEST_F(SessionFaults, APluginHungInProcessHoldsOnlyTheAudioThread) {
    constexpr int kTimeoutMs = 1000;
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless ? "headless" : "windowed");
        SessionProcess::Options options;
        options.headless = headless;
        options.env = {"VELL_PLUGIN_TIMEOUT_MS=" + std::to_string(kTimeoutMs)};
        start(options);
        play();
        session->result(loadRequest(session->nextId(), "frozen", testPlugin(tp::kHostile),
                                    configState({{"hangIn", "process"}})));
        request({{"op", "engine"},
                 {"action", "graph"},
                 {"payload",
                  {{"nodes", {{{"id", "master"}, {"kind", "bus"}}, {{"id", "synth"}, {"kind", "plugin"}}, {{"id", "frozen"}, {"kind", "plugin"}}}},
                   {"connections", {{{"from", "synth"}, {"to", "frozen"}}, {{"from", "frozen"}, {"to", "master"}}}},
                   {"output", "master"}}}});
        const auto hungAt = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Within the timeout: answered at once, whatever the audio thread does.
        for (const char* op : {"hello", "getState"}) {
            const auto sent = Clock::now();
            const json answer = session->call({{"id", session->nextId()}, {"op", op}, {"slot", "synth"}});
            EXPECT_EQ(answer.value("ok", false), true) << op << ": " << answer.dump();
            EXPECT_LT(Clock::now() - sent, 500ms) << op;
        }
        std::this_thread::sleep_until(hungAt + std::chrono::milliseconds(kTimeoutMs) + 200ms);
        request({{"op", "engine"}, {"action", "poll"}});
        std::vector<json> events = session->takeEvents();
        std::erase_if(events, [](const json& e) { return e["event"] != "pluginHung"; });
        ASSERT_EQ(events.size(), 1u) << session->errText();
        EXPECT_EQ(events[0]["slot"], "frozen");
        EXPECT_EQ(events[0]["call"], "process");
        const json refused = session->call({{"id", session->nextId()}, {"op", "getState"}, {"slot", "frozen"}});
        EXPECT_EQ(refused.value("code", ""), "hung") << refused.dump();
        EXPECT_EQ(request({{"op", "hello"}})["protocolVersion"], 4);

        const auto finishing = Clock::now();
        EXPECT_EQ(session->finish(5s), 0);
        EXPECT_LT(Clock::now() - finishing, 5s);
        EXPECT_NE(session->errText().find("exiting without unloading it"), std::string::npos) << session->errText();
    }
}

}  // namespace vell::test
