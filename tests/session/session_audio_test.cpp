// Sessions playing live to a private JACK server: audio start and loss, the
// sample-accurate MIDI hand-off, sleeping, the PCM pipe, the clock offset,
// restarts and replacements while audio runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/session_harness.h"
#include "support/jack_recorder.h"
#include "support/jack_server.h"
#include "support/wait_until.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

constexpr double kRate = 48000;
// The JACK client the session's audio output registers.
constexpr char kClientName[] = "vell-plugin-host";
// How far apart in the played stream two moments may land from where the host
// clock puts them. Every block is placed by the host time at which its
// period starts, and a test server on a loaded machine starts periods late
// and runs up to a few per cent slow (more so under the sanitizers). Well
// below the 50 ms of the pipe's lag and the spacing of the notes below.
constexpr double kTimingFrames = 480;

using Clock = std::chrono::steady_clock;

json noteOn(int pitch, int velocity = 100) { return json::array({0x90, pitch, velocity}); }
json noteOff(int pitch) { return json::array({0x80, pitch, 0}); }

// The first frame at or after `from` whose sample on `channel` satisfies `is`.
std::optional<std::size_t> findFrame(const std::vector<float>& stereo, int channel, std::size_t from,
                                     const std::function<bool(float)>& is) {
    for (std::size_t frame = from; 2 * frame + 1 < stereo.size(); ++frame) {
        if (is(stereo[2 * frame + static_cast<std::size_t>(channel)])) return frame;
    }
    return std::nullopt;
}

// The session's rendered frame at which a recorded event took effect.
std::int64_t eventFrame(const tp::Recording& recording, const tp::RecordedEvent& event) {
    return recording.blocks.at(event.block).continuousTimeSamples + event.sampleOffset;
}

class LiveSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.output(); }

    void TearDown() override {
        if (!session) return;
        EXPECT_EQ(session->finish(), 0) << session->errText();
        EXPECT_EQ(session->pendingOut(), "");
    }

    void startSession(bool headless = true, bool pipeFd3 = false) {
        SessionProcess::Options options;
        options.headless = headless;
        options.pipeFd3 = pipeFd3;
        options.jackServer = server.name();
        session = std::make_unique<SessionProcess>(options);
        ASSERT_TRUE(session->started());
    }

    // Headless sessions start audio on request; the "audio" event comes first.
    void startAudio() {
        EXPECT_EQ(request({{"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", true}}}}),
                  json::object());
        const std::optional<json> audio = session->waitEvent("audio", 0ms);
        ASSERT_TRUE(audio) << session->errText();
        EXPECT_EQ((*audio)["sampleRate"], kRate);
    }

    json request(json body) {
        body["id"] = session->nextId();
        return session->result(body);
    }

    json load(const std::string& slot, const tp::ClassInfo& info, const tp::Config& config = {}) {
        return session->result(loadRequest(session->nextId(), slot, testPlugin(info),
                                           config.empty() ? std::nullopt
                                                          : std::optional(configState(config))));
    }

    json poll() { return request({{"op", "engine"}, {"action", "poll"}}); }
    std::int64_t processedBlocks() { return poll()["dsp"]["processedBlocks"].get<std::int64_t>(); }
    bool sleeping() { return poll()["dsp"]["sleeping"].get<bool>(); }

    void setGraph(const json& graph) {
        EXPECT_EQ(request({{"op", "engine"}, {"action", "graph"}, {"payload", graph}}), json::object());
    }

    // Sends "clock" with this page time and returns the offset the answer shows.
    double clockAt(double pageMs) {
        const json answer = request({{"op", "clock"}, {"pageMs", pageMs}});
        EXPECT_EQ(answer["pageMs"], pageMs);
        return answer["hostMs"].get<double>() - pageMs;
    }

    void midi(const std::string& slot, const std::vector<json>& events) {
        EXPECT_EQ(request({{"op", "midi"}, {"slot", slot}, {"events", events}}), json::object());
    }

    // A recorder on the session's outputs that already hears its periods.
    void record(std::size_t seconds) {
        recorder = std::make_unique<JackRecorder>(server.name(), seconds * static_cast<std::size_t>(kRate));
        ASSERT_TRUE(recorder->opened());
        ASSERT_TRUE(recorder->connect(kClientName, 5s));
        ASSERT_TRUE(recorder->waitForFrames(2048, 5s));
    }

    JackServer server;
    std::unique_ptr<SessionProcess> session;
    std::unique_ptr<JackRecorder> recorder;
};

TEST_F(LiveSession, WindowedFormStartsAudioAtOnceAndStopsAtTheEndOfInput) {
    startSession(false);
    const std::optional<json> audio = session->waitEvent("audio", 10s);
    ASSERT_TRUE(audio) << session->errText();
    EXPECT_EQ(*audio, (json{{"bufferSize", 256},
                            {"device", "system"},
                            {"event", "audio"},
                            {"latencyMs", (*audio)["latencyMs"]},
                            {"sampleRate", kRate}}));
    EXPECT_GT((*audio)["latencyMs"].get<double>(), 0.0);
    const json hello = request({{"op", "hello"}});
    EXPECT_EQ(hello["audioRunning"], true);
    EXPECT_EQ(hello["bufferSize"], 256);

    ASSERT_TRUE(session->sendLine("[1,2]"));
    load("a", tp::kInstrument);
    load("b", tp::kRecorder);
    EXPECT_TRUE(waitUntil([&] { return processedBlocks() > 10; }, 5s));
    EXPECT_EQ(session->finish(), 0);
    EXPECT_NE(session->errText().find("[vell-plugin-host] ignoring invalid request line: [1,2]\n"),
              std::string::npos)
        << session->errText();
    session.reset();
}

TEST_F(LiveSession, WindowedFormStopsAfterAnsweringShutdown) {
    startSession(false);
    load("a", tp::kInstrument);
    ASSERT_TRUE(session->sendLine(R"({"id":77,"op":"shutdown"})"));
    EXPECT_EQ(session->nextLine(), (json{{"id", 77}, {"ok", true}, {"result", json::object()}}));
    // Standard input stays open: the request alone ends the process.
    EXPECT_EQ(session->child().wait(5s), 0);
    session.reset();
}

TEST_F(LiveSession, ScheduledNotesReachThePluginAtTheFrameTheirTimeGives) {
    startSession();
    startAudio();
    load("rec", tp::kRecorder);
    load("synth", tp::kInstrument);
    record(4);
    clockAt(steadyMs());

    // Due times in ms after `start`: the synth's two notes (150.01 lies
    // between two frames), and for the recorder three pairs of polyphonic
    // pressure messages half a millisecond (24 frames) apart.
    const double start = steadyMs() + 300;
    const std::vector<double> due = {0, 100, 150.01, 200};
    const std::vector<json> notes = {{{"pageMs", start + due[0]}, {"bytes", noteOn(60)}},
                                     {{"pageMs", start + due[1]}, {"bytes", noteOff(60)}},
                                     {{"pageMs", start + due[2]}, {"bytes", noteOn(64)}},
                                     {{"pageMs", start + due[3]}, {"bytes", noteOff(64)}}};
    constexpr int kPressedKey = 70;
    std::vector<json> events = notes;
    for (double pair : {30.0, 60.3, 90.7}) {
        for (double late : {0.0, 0.5}) {
            events.push_back({{"pageMs", start + pair + late}, {"bytes", {0xA0, kPressedKey, 10}}});
        }
    }
    midi("rec", events);
    midi("synth", notes);
    ASSERT_TRUE(waitUntil([&] { return steadyMs() > start + 400; }, 2s));

    const tp::Recording recorded = recording(*session, "rec");
    std::vector<const tp::RecordedEvent*> noteEvents;
    std::vector<const tp::RecordedEvent*> pressures;
    for (const auto& event : recorded.events) {
        EXPECT_GE(event.sampleOffset, 0);
        EXPECT_LT(event.sampleOffset, 256);
        (event.pitch == kPressedKey ? pressures : noteEvents).push_back(&event);
    }
    ASSERT_EQ(noteEvents.size(), 4u);
    ASSERT_EQ(pressures.size(), 6u);
    // Within one block the offsets are exact: 0.5 ms is 24 frames. (A pair
    // may straddle two blocks, or one message may have been clamped to the
    // block's edge when a period started late; then the blocks' own start
    // times decide.)
    int sameBlock = 0;
    for (std::size_t i = 0; i + 1 < pressures.size(); i += 2) {
        const bool clamped = pressures[i]->sampleOffset == 0 || pressures[i + 1]->sampleOffset == 255;
        if (pressures[i]->block != pressures[i + 1]->block || clamped) continue;
        ++sameBlock;
        EXPECT_EQ(pressures[i + 1]->sampleOffset - pressures[i]->sampleOffset, 24);
    }
    EXPECT_GT(sameBlock, 0);
    std::vector<std::int64_t> frames;
    for (const auto* event : noteEvents) frames.push_back(eventFrame(recorded, *event));
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(frames[i] - frames[0]), due[i] * kRate / 1000, kTimingFrames)
            << "note event " << i;
    }

    // What the device played: the instrument sounds from the very frame of
    // its note-on, inside the period, and stops at its note-off.
    const std::vector<float> played = recorder->samples();
    const auto on1 = findFrame(played, 0, 0, [](float s) { return s != 0.0f; });
    ASSERT_TRUE(on1);
    const auto off1 = findFrame(played, 0, *on1, [](float s) { return s == 0.0f; });
    ASSERT_TRUE(off1);
    const auto on2 = findFrame(played, 0, *off1, [](float s) { return s != 0.0f; });
    ASSERT_TRUE(on2);
    EXPECT_EQ(static_cast<std::int64_t>(*on1 % 256), noteEvents[0]->sampleOffset);
    EXPECT_EQ(static_cast<std::int64_t>(*off1 - *on1), frames[1] - frames[0]);
    EXPECT_EQ(static_cast<std::int64_t>(*on2 - *on1), frames[2] - frames[0]);
    EXPECT_NEAR(played[2 * *on1], 100.0f / 127.0f, 0.01f);
    EXPECT_FLOAT_EQ(played[2 * *on2 + 1], 64.0f / 127.0f);
}

TEST_F(LiveSession, ScheduledEventsComeOutInDueTimeOrderAndEqualTimesInArrivalOrder) {
    startSession();
    startAudio();
    load("rec", tp::kRecorder);
    clockAt(steadyMs());
    const double start = steadyMs() + 250;
    midi("rec", {{{"pageMs", start + 30}, {"bytes", noteOn(61)}},
                 {{"pageMs", start}, {"bytes", noteOn(60)}},
                 {{"pageMs", start + 20}, {"bytes", noteOn(62)}}});
    midi("rec", {{{"pageMs", start + 20}, {"bytes", noteOn(63)}},
                 {{"pageMs", start + 20}, {"bytes", noteOn(64)}},
                 {{"pageMs", start + 10}, {"bytes", noteOn(65)}}});
    ASSERT_TRUE(waitUntil([&] { return steadyMs() > start + 150; }, 2s));
    std::vector<int> pitches;
    for (const auto& event : recording(*session, "rec").events) pitches.push_back(event.pitch);
    EXPECT_EQ(pitches, (std::vector<int>{60, 65, 62, 63, 64, 61}));
}

TEST_F(LiveSession, DefaultGraphFeedsEveryMainOutputToTheMasterChannelForChannel) {
    startSession();
    startAudio();
    load("a", tp::kInstrument);
    load("b", tp::kQuirkMono);
    record(2);
    EXPECT_EQ(request({{"op", "midiNow"}, {"slot", "a"}, {"bytes", noteOn(60, 64)}}), json::object());
    EXPECT_EQ(request({{"op", "midiNow"}, {"slot", "b"}, {"bytes", noteOn(60, 32)}}), json::object());
    const std::size_t from = recorder->recordedFrames();
    ASSERT_TRUE(recorder->waitForFrames(from + 4800, 5s));
    const std::vector<float> played = recorder->samples();
    // The mono output feeds only the left channel of the master bus. (These
    // velocities scale to exactly 0.5 and 0.25.)
    const float left = 0.75f;
    const auto sounding = findFrame(played, 0, from, [&](float s) { return std::fabs(s - left) < 1e-6f; });
    ASSERT_TRUE(sounding);
    EXPECT_FLOAT_EQ(played[2 * *sounding + 1], 60.0f / 127.0f);
    EXPECT_EQ(poll()["meters"].size(), 3u);
}

TEST_F(LiveSession, EngineSleepsAfterHalfASecondOfSilenceAndWakesForMidi) {
    startSession();
    startAudio();
    load("fx", tp::kRecorder);

    const auto staysAsleep = [&] {
        const std::int64_t before = processedBlocks();
        std::this_thread::sleep_for(200ms);
        const json dsp = poll()["dsp"];
        return dsp["sleeping"] == true && dsp["processedBlocks"].get<std::int64_t>() == before;
    };
    // Awake for as long as `hold` lasts, asleep within a second after.
    const auto awakeWhile = [&](const json& on, const json& off) {
        EXPECT_EQ(request({{"op", "midiNow"}, {"slot", "fx"}, {"bytes", on}}), json::object());
        const std::int64_t before = processedBlocks();
        std::this_thread::sleep_for(1200ms);
        const json dsp = poll()["dsp"];
        EXPECT_EQ(dsp["sleeping"], false);
        // 1.2 s are 225 periods; a sleeping engine would have stopped at 94.
        EXPECT_GT(dsp["processedBlocks"].get<std::int64_t>() - before, 150);
        EXPECT_EQ(request({{"op", "midiNow"}, {"slot", "fx"}, {"bytes", off}}), json::object());
        EXPECT_TRUE(waitUntil([&] { return sleeping(); }, 2s));
    };

    ASSERT_TRUE(waitUntil([&] { return sleeping(); }, 3s));
    EXPECT_TRUE(staysAsleep());

    SCOPED_TRACE("a held note");
    awakeWhile(noteOn(60), noteOff(60));
    EXPECT_TRUE(staysAsleep());
    SCOPED_TRACE("a held sustain pedal");
    awakeWhile(json::array({0xB0, 64, 127}), json::array({0xB0, 64, 0}));
    EXPECT_TRUE(staysAsleep());

    SCOPED_TRACE("a playing transport");
    const json timeline = json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}});
    EXPECT_EQ(request({{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", timeline}}),
              json::object());
    std::int64_t blocks = processedBlocks();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(400ms);
        const json dsp = poll()["dsp"];
        EXPECT_EQ(dsp["sleeping"], false);
        EXPECT_GT(dsp["processedBlocks"].get<std::int64_t>(), blocks + 40);
        blocks = dsp["processedBlocks"].get<std::int64_t>();
    }
    const json clock = request({{"op", "clock"}, {"pageMs", steadyMs()}});
    EXPECT_EQ(clock["playing"], true);
    EXPECT_GT(clock["seconds"].get<double>(), 1.0);
    EXPECT_TRUE(clock["output"].is_object());
    EXPECT_EQ(request({{"op", "transport"}, {"playing", false}, {"seconds", 0}, {"timeline", timeline}}),
              json::object());
    EXPECT_TRUE(waitUntil([&] { return sleeping(); }, 2s));
}

TEST_F(LiveSession, PipedAudioPlaysFiftyMillisecondsBehindWithTheFadesOfThePipe) {
    startSession(true, true);
    startAudio();
    load("synth", tp::kInstrument);
    // The application's clock runs ten seconds ahead of the host's.
    const double pageAhead = 10000;
    EXPECT_NEAR(clockAt(steadyMs() + pageAhead), -pageAhead, 50);
    // The synth on the left, the pipe on the right.
    setGraph({{"nodes",
               {{{"id", "master"}, {"kind", "bus"}},
                {{"id", "synth"}, {"kind", "plugin"}},
                {{"id", "pipe"}, {"kind", "pcm"}}}},
              {"connections",
               {{{"from", "synth"}, {"to", "master"}, {"fromChannel", 0}, {"toChannel", 0}},
                {{"from", "pipe"}, {"to", "master"}, {"fromChannel", 1}, {"toChannel", 1}}}},
              {"output", "master"}});
    record(3);

    // 200 ms of a constant level on the right, stamped on the page clock,
    // and a note that starts with it. The stream starts with a discontinuity,
    // as an application starts it at a transport start: the pipe reads on
    // from the host clock of that moment, and then follows the device's
    // sample clock, which may run slow on a loaded test machine. So the data
    // starts soon after: 40 ms from now on the page clock, heard 50 ms later.
    const double start = steadyMs() + pageAhead + 40;
    ASSERT_TRUE(session->writePcmPacket({}, start));
    midi("synth", {{{"pageMs", start}, {"bytes", noteOn(60)}}});
    constexpr int kPacketFrames = 480;
    for (int packet = 0; packet < 20; ++packet) {
        std::vector<float> frames(2 * kPacketFrames);
        for (int f = 0; f < kPacketFrames; ++f) frames[2 * static_cast<std::size_t>(f) + 1] = 0.5f;
        ASSERT_TRUE(session->writePcmPacket(frames, start + packet * 10.0));
    }
    ASSERT_TRUE(waitUntil([&] { return steadyMs() + pageAhead > start + 500; }, 3s));

    const std::vector<float> played = recorder->samples();
    const auto note = findFrame(played, 0, 0, [](float s) { return s != 0.0f; });
    const auto piped = findFrame(played, 1, 0, [](float s) { return s != 0.0f; });
    ASSERT_TRUE(note && piped);
    // The graph holds the synth back by the pipe's 50 ms, so both start together.
    EXPECT_NEAR(static_cast<double>(*piped), static_cast<double>(*note), kTimingFrames);
    // 2 ms fades at 48 kHz: in over 96 frames, then the level, then out.
    constexpr std::size_t kFade = 96;
    for (std::size_t k = 0; k < kFade; ++k) {
        EXPECT_NEAR(played[2 * (*piped + k) + 1], 0.5f * static_cast<float>(k + 1) / kFade, 1e-5f) << k;
    }
    const auto fadeOut = findFrame(played, 1, *piped + kFade, [](float s) { return s != 0.5f; });
    ASSERT_TRUE(fadeOut);
    EXPECT_NEAR(static_cast<double>(*fadeOut - *piped), 9600.0, 48.0);
    for (std::size_t k = 0; k < kFade; ++k) {
        EXPECT_NEAR(played[2 * (*fadeOut + k) + 1], 0.5f * (1.0f - static_cast<float>(k + 1) / kFade), 1e-5f)
            << k;
    }
}

TEST_F(LiveSession, ClockOffsetIsTheMedianOfTheLastFiveMeasurements) {
    startSession();
    startAudio();
    load("rec", tp::kRecorder);
    // A note due 300 ms from now if the session's offset is `offset`: not
    // there at once, there after 700 ms. Any other offset among those sent
    // is at least 700 ms off and fails one of the two checks.
    const auto expectOffset = [&](double offset) {
        SCOPED_TRACE(offset);
        request({{"op", "cancel"}});
        const std::size_t before = recording(*session, "rec").events.size();
        midi("rec", {{{"pageMs", steadyMs() - offset + 300}, {"bytes", noteOn(60)}}});
        EXPECT_EQ(recording(*session, "rec").events.size(), before);
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(recording(*session, "rec").events.size(), before + 1);
    };
    // Offsets of 10, 12, 11, 500, 13 and 14 seconds.
    for (double offset : {10000.0, 12000.0, 11000.0, 500000.0}) {
        EXPECT_NEAR(clockAt(steadyMs() - offset), offset, 50);
    }
    expectOffset(12000);  // of four, the upper middle one
    EXPECT_NEAR(clockAt(steadyMs() - 13000), 13000, 50);
    expectOffset(12000);
    EXPECT_NEAR(clockAt(steadyMs() - 14000), 14000, 50);
    expectOffset(13000);  // the first has dropped out
}

TEST_F(LiveSession, RestartRequestReactivatesThePluginAndRebuildsTheGraphWithItsNewLatency) {
    startSession();
    startAudio();
    load("fx", tp::kEffect);
    const json timeline = json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}});
    const auto audibleAtTen = [&] {
        request({{"op", "transport"}, {"playing", true}, {"seconds", 10}, {"timeline", timeline}});
        return request({{"op", "clock"}, {"pageMs", steadyMs()}})["output"]["seconds"].get<double>();
    };
    EXPECT_NEAR(audibleAtTen(), 10.0, 0.05);
    // Half the range: 8192 samples, reported and applied by the processor
    // from its next block; the controller asks for a restart at once.
    EXPECT_EQ(request({{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "fx"}, {"id", tp::param::kLatency}, {"value", 0.5}}}}),
              json::object());
    // No poll until the processor has had its block: the poll reactivates.
    std::this_thread::sleep_for(200ms);
    const json polled = poll();
    EXPECT_EQ(polled["processFailed"], false);
    EXPECT_EQ(request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "fx"}}}})["latencySamples"], 8192);
    // What leaves the output now lags the transport by the new latency.
    EXPECT_NEAR(audibleAtTen(), 10.0 - 8192.0 / kRate, 0.05);
    EXPECT_GT(audibleAtTen(), 9.5);
}

TEST_F(LiveSession, LoadWhoseGraphCannotBeBuiltLeavesTheOldSlotPlaying) {
    startSession();
    startAudio();
    load("synth", tp::kInstrument);
    setGraph({{"nodes", {{{"id", "master"}, {"kind", "bus"}}, {{"id", "synth"}, {"kind", "plugin"}}}},
              {"connections",
               {{{"from", "synth"}, {"to", "master"}, {"fromChannel", 0}, {"toChannel", 0}},
                {{"from", "synth"}, {"to", "master"}, {"fromChannel", 1}, {"toChannel", 1}}}},
              {"output", "master"}});
    record(3);
    EXPECT_EQ(request({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", noteOn(60)}}), json::object());
    ASSERT_TRUE(waitUntil([&] { return poll()["meters"]["synth"].get<double>() > 0.5; }, 2s));

    // A mono instrument has no channel 1 to connect.
    const json answer = session->call(loadRequest(session->nextId(), "synth", testPlugin(tp::kQuirkMono)));
    EXPECT_EQ(answer["code"], "invalid");
    EXPECT_EQ(answer["message"], "connection port out of range");

    const std::size_t from = recorder->recordedFrames();
    ASSERT_TRUE(recorder->waitForFrames(from + 4800, 5s));
    const std::vector<float> played = recorder->samples();
    EXPECT_NEAR(played[2 * from], 100.0f / 127.0f, 0.01f);
    for (std::size_t frame = from; frame < from + 4800; ++frame) {
        ASSERT_EQ(played[2 * frame], played[2 * from]) << frame;
        ASSERT_FLOAT_EQ(played[2 * frame + 1], 60.0f / 127.0f) << frame;
    }
    EXPECT_EQ(request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "synth"}}}})["ports"][0]["channels"], 2);
}

TEST_F(LiveSession, LostDeviceIsReportedAndRestartedOnRequestOnceTheServerIsBack) {
    startSession();
    startAudio();
    load("rec", tp::kRecorder, {{"latency", "32"}});
    EXPECT_EQ(request({{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}})}}),
              json::object());
    ASSERT_TRUE(waitUntil([&] { return processedBlocks() > 10; }, 2s));
    const auto position = [&] { return request({{"op", "clock"}, {"pageMs", steadyMs()}})["output"]["seconds"].get<double>(); };
    const double playedBefore = position();

    server.stop();
    EXPECT_TRUE(waitUntil([&] { return request({{"op", "hello"}})["audioRunning"] == false; }, 3s));
    const std::int64_t stalled = processedBlocks();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(processedBlocks(), stalled);

    ASSERT_TRUE(server.start()) << server.output();
    startAudio();
    EXPECT_EQ(request({{"op", "hello"}})["audioRunning"], true);
    EXPECT_TRUE(waitUntil([&] { return processedBlocks() > stalled + 20; }, 3s));
    // Nothing else was lost: the slot with its state, still processing, and
    // the transport playing on from where it was.
    EXPECT_EQ(request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "rec"}}}})["latencySamples"], 32);
    const tp::Recording recorded = recording(*session, "rec");
    ASSERT_FALSE(recorded.blocks.empty());
    const tp::RecordedBlock& last = recorded.blocks.back();
    EXPECT_NE(last.state & 2u, 0u);  // ProcessContext::kPlaying
    EXPECT_GT(last.projectTimeSamples, static_cast<std::int64_t>(playedBefore * kRate));
    EXPECT_GT(position(), playedBefore);
    // Audio may go off once nothing is loaded any more.
    EXPECT_EQ(request({{"op", "unload"}, {"slot", "rec"}}), json::object());
    EXPECT_EQ(request({{"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", false}}}}),
              json::object());
    EXPECT_EQ(request({{"op", "hello"}})["audioRunning"], false);
}

// With the device gone no block plays, so only the save itself can hand the
// edit to the processor; ZamComp takes no parameter change from a block
// without samples.
TEST_F(LiveSession, AnEditSavedAtOnceAfterTheDeviceWentAwayIsInTheState) {
    startSession();
    startAudio();
    const json plugin = zamPlugin("ZamComp");
    ASSERT_TRUE(session->result(loadRequest(session->nextId(), "comp", plugin)).is_object());
    server.stop();
    ASSERT_TRUE(waitUntil([&] { return request({{"op", "hello"}})["audioRunning"] == false; }, 3s));

    const json description = request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "comp"}}}});
    const auto attack = std::find_if(description["parameters"].begin(), description["parameters"].end(),
                                     [](const json& parameter) { return parameter["name"] == "Attack"; });
    ASSERT_NE(attack, description["parameters"].end()) << description.dump();
    const json id = (*attack)["id"];
    EXPECT_EQ(request({{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "comp"}, {"id", id}, {"value", 0.25}}}}),
              json::object());
    const json state = request({{"op", "getState"}, {"slot", "comp"}})["stateBase64"];
    ASSERT_TRUE(session->result(loadRequest(session->nextId(), "copy", plugin, state.get<std::string>())).is_object());
    const json restored = request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "copy"}}}});
    double value = -1;
    for (const json& parameter : restored["parameters"]) {
        if (parameter["id"] == id) value = parameter["value"].get<double>();
    }
    EXPECT_NEAR(value, 0.25, 1e-6) << restored.dump();
}

// The poll's drop-out counters and DSP meter cover the time since the
// previous poll. A hostile plug-in costs a known time per block (spinIn=
// process) or makes one request slow (spinIn=getState).
class DropOuts : public LiveSession {
protected:
    static constexpr double kPeriodMs = 256 * 1000.0 / kRate;

    void SetUp() override {
        LiveSession::SetUp();
        startSession();
        startAudio();
    }

    void play() {
        const json timeline = json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}});
        EXPECT_EQ(request({{"op", "transport"}, {"playing", true}, {"seconds", 0}, {"timeline", timeline}}),
                  json::object());
    }
    json hog(std::uint32_t spinUs, const char* call) {
        return load("hog", tp::kHostile, {{"spinIn", call}, {"spinUs", std::to_string(spinUs)}});
    }
    // The counters of a window of `length` that starts now.
    json window(std::chrono::milliseconds length) {
        poll();
        std::this_thread::sleep_for(length);
        return poll()["dsp"];
    }
    static std::int64_t count(const json& dsp, const char* key) { return dsp[key].get<std::int64_t>(); }
    static double number(const json& dsp, const char* key) { return dsp[key].get<double>(); }
};

TEST_F(DropOuts, NothingIsLostWhileNoRequestHoldsTheSession) {
    // No slot: the polls themselves take no lock.
    setGraph({{"nodes", {{{"id", "master"}, {"kind", "bus"}}}}, {"connections", json::array()}, {"output", "master"}});
    play();
    const json before = poll()["dsp"];
    std::this_thread::sleep_for(500ms);
    const json dsp = poll()["dsp"];
    // 500 ms are about 94 periods.
    EXPECT_GT(count(dsp, "processedBlocks") - count(before, "processedBlocks"), 60) << dsp;
    EXPECT_EQ(count(dsp, "skippedBlocks"), 0) << dsp;
    EXPECT_EQ(count(dsp, "lateBlocks"), 0) << dsp;
    // deviceXruns is the server's: on a loaded machine the dummy driver
    // itself misses a period now and then, whatever its clients do.
    EXPECT_GT(number(dsp, "dspMs"), 0.0) << dsp;
    EXPECT_LT(number(dsp, "dspPeakMs"), kPeriodMs) << dsp;
    EXPECT_GE(number(dsp, "dspPeakMs"), number(dsp, "dspMs")) << dsp;
    EXPECT_GT(number(dsp, "load"), 0.0) << dsp;
    EXPECT_LT(number(dsp, "loadPeak"), 100.0) << dsp;
}

// A save that takes 100 ms runs beside the audio thread: no period is
// skipped, and every period due is processed.
TEST_F(DropOuts, ASlowRequestLosesNoBlock) {
    hog(100000, "getState");
    play();
    poll();
    const std::int64_t blocks = processedBlocks();
    const auto started = Clock::now();
    request({{"op", "getState"}, {"slot", "hog"}});
    std::this_thread::sleep_for(100ms);
    const json dsp = poll()["dsp"];
    const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    EXPECT_EQ(count(dsp, "skippedBlocks"), 0) << dsp;
    // 200 ms are 37.5 periods; the server's own misses are its xruns.
    EXPECT_NEAR(static_cast<double>(count(dsp, "processedBlocks") - blocks + count(dsp, "deviceXruns")),
                elapsedMs / kPeriodMs, 4.0)
        << dsp;
    EXPECT_EQ(count(dsp, "lateBlocks"), 0) << dsp;
}

// Every kind of request, one after the other as fast as the answers come,
// for a second of playback: the session renders every period the server
// runs (its own misses aside, which it reports as xruns).
TEST_F(DropOuts, ARequestStormDuringPlaybackLosesNoBlock) {
    load("synth", tp::kInstrument);
    load("fx", tp::kEffect);
    const auto graph = [](double gain) {
        return json{{"nodes", {{{"id", "master"}, {"kind", "bus"}, {"gain", gain}}, {{"id", "synth"}, {"kind", "plugin"}},
                               {{"id", "fx"}, {"kind", "plugin"}}}},
                    {"connections", {{{"from", "synth"}, {"to", "fx"}}, {{"from", "fx"}, {"to", "master"}}}},
                    {"output", "master"}};
    };
    setGraph(graph(1.0));
    play();
    request({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {0x90, 60, 100}}});
    record(4);
    const json before = poll()["dsp"];
    const std::uint64_t serverBefore = recorder->serverFrames();
    const auto started = Clock::now();
    // Each poll covers the time since the previous one.
    std::int64_t xruns = 0, skipped = 0;
    const auto tally = [&](const json& dsp) {
        xruns += count(dsp, "deviceXruns");
        skipped += count(dsp, "skippedBlocks");
    };
    for (int turn = 0; Clock::now() - started < 1s; ++turn) {
        const double value = turn % 2 == 0 ? 0.25 : 0.5;
        tally(poll()["dsp"]);
        request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", "fx"}}}});
        request({{"op", "engine"}, {"action", "parameter"}, {"payload", {{"slot", "fx"}, {"id", tp::param::kGain}, {"value", value}}}});
        request({{"op", "engine"}, {"action", "convertParameter"}, {"payload", {{"slot", "fx"}, {"id", tp::param::kGain}, {"value", value}}}});
        request({{"op", "getState"}, {"slot", "fx"}});
        setGraph(graph(turn % 2 == 0 ? 0.9 : 1.0));
        load("extra", tp::kEffect);
        request({{"op", "unload"}, {"slot", "extra"}});
        midi("synth", {{{"pageMs", steadyMs() + 5}, {"bytes", {0x90, 64, 90}}}, {{"pageMs", steadyMs() + 20}, {"bytes", {0x80, 64, 0}}}});
        request({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {0x90, 60, 100}}});
        request({{"op", "cancel"}, {"slot", "synth"}});
        request({{"op", "clock"}, {"pageMs", steadyMs()}});
        request({{"op", "hello"}});
    }
    const json after = poll()["dsp"];
    tally(after);
    const auto due = static_cast<std::int64_t>((recorder->serverFrames() - serverBefore) / 256);
    const std::int64_t processed = count(after, "processedBlocks") - count(before, "processedBlocks");
    EXPECT_EQ(skipped, 0) << after;
    // The two polls' own periods round either way.
    EXPECT_GE(processed + xruns + 2, due) << after << " due " << due;
}

TEST_F(DropOuts, TheMeterShowsWhatAPluginCostsEachBlockAndBlocksOverThePeriodAreLate) {
    hog(2000, "process");
    play();
    std::this_thread::sleep_for(200ms);
    const json dsp = window(500ms);
    EXPECT_GE(number(dsp, "dspPeakMs"), 2.0) << dsp;
    EXPECT_GE(number(dsp, "dspMs"), 1.8) << dsp;
    EXPECT_LT(number(dsp, "dspMs"), kPeriodMs) << dsp;
    EXPECT_GE(number(dsp, "dspPeakMs"), number(dsp, "dspMs")) << dsp;
    EXPECT_GE(number(dsp, "load"), 100 * 1.8 / kPeriodMs) << dsp;
    EXPECT_LT(number(dsp, "load"), 100.0) << dsp;
    EXPECT_GE(number(dsp, "loadPeak"), number(dsp, "load")) << dsp;

    // 8 ms a block for a period of 5.33 ms: every block is late, and the
    // server, whose cycle the session no longer finishes, reports xruns.
    hog(8000, "process");
    std::this_thread::sleep_for(200ms);
    const json over = window(500ms);
    EXPECT_GE(number(over, "dspPeakMs"), 8.0) << over;
    EXPECT_GT(number(over, "dspMs"), kPeriodMs) << over;
    EXPECT_GT(number(over, "load"), 100.0) << over;
    EXPECT_GT(count(over, "lateBlocks"), 20) << over;
    EXPECT_GT(count(over, "deviceXruns"), 0) << over;
}

// "--headless" is recognised anywhere among the arguments, and only so spelt.
TEST(SessionArguments, OnlyTheExactHeadlessOptionSelectsTheHeadlessForm) {
    const JackTestLock lock;  // the windowed form probes for JACK at once
    struct Case {
        std::vector<std::string> arguments;
        std::string logged;
    };
    for (const Case& c : {Case{{"extra", "--headless"}, "invalid request: "},
                          Case{{"--Headless"}, "ignoring invalid request line: "},
                          Case{{}, "ignoring invalid request line: "}}) {
        SessionProcess::Options options;
        options.headless = false;
        options.arguments = c.arguments;
        SessionProcess session(options);
        ASSERT_TRUE(session.sendLine("[7]"));
        EXPECT_EQ(session.finish(), 0);
        EXPECT_NE(session.errText().find("[vell-plugin-host] " + c.logged + "[7]\n"), std::string::npos)
            << session.errText();
        EXPECT_EQ(session.pendingOut(), "");
    }
}

// No server: the session goes on without audio.
TEST(SessionWithoutAudio, ReportsTheDeviceFailureAndKeepsAnswering) {
    const JackTestLock lock;
    SessionProcess::Options options;
    options.jackServer = "vell-absent-server";
    SessionProcess session(options);
    json answer = session.call({{"id", 1}, {"op", "engine"}, {"action", "setAudioActive"}, {"payload", {{"active", true}}}});
    // The fixed message stays; the library's reason for every audio layer it tried comes beside it.
    ASSERT_TRUE(answer.contains("detail") && answer["detail"].is_string()) << answer;
    const std::string detail = answer["detail"];
    EXPECT_NE(detail.find("jack: "), std::string::npos) << detail;
    answer.erase("detail");
    EXPECT_EQ(answer, (json{{"code", "invalid"}, {"id", 1}, {"message", "ma_device_init failed"}, {"ok", false}}));
    EXPECT_EQ(session.result({{"id", 2}, {"op", "hello"}})["audioRunning"], false);
    EXPECT_EQ(session.result(loadRequest(3, "a", testPlugin(tp::kInstrument)))["hasEditor"], false);
    EXPECT_EQ(session.finish(), 0);
    EXPECT_NE(session.errText().find("[vell-plugin-host] audio output unavailable: ma_device_init failed\n"),
              std::string::npos)
        << session.errText();
    EXPECT_NE(session.errText().find("[vell-plugin-host] audio device could not be opened: " + detail + "\n"),
              std::string::npos)
        << session.errText();
}

}  // namespace
}  // namespace vell::test
