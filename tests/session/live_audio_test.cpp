// The session's render callback driven directly, buffer by buffer, the way
// the device calls it: block cutting, sleep accounting, MIDI offsets, and
// that nothing on the path allocates.

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "vst3/hosting/plugin_context_factory.h"
#include "protocol/base64.h"
#include "session/session.h"
#include "session/session_harness.h"
#include "support/allocation_counter.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/wav_writer.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

void installHostContext() {
    static Steinberg::Vst::HostApplication host;
    vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
}

// Points standard output, where the session writes its answers, at a file
// for the object's lifetime, and reads back what arrived. The test
// framework's own lines (failures) go back to the real output at the end.
class CapturedOutput {
public:
    CapturedOutput() : path_(dir_ / "stdout") {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        std::FILE* file = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(file), STDOUT_FILENO);
        std::fclose(file);
    }
    ~CapturedOutput() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("{")) std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // The last line written, parsed.
    json last() {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::string line, lastLine;
        while (std::getline(in, line)) lastLine = line;
        return json::parse(lastLine, nullptr, false);
    }

private:
    TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

class LiveAudio : public ::testing::Test {
protected:
    LiveAudio() { installHostContext(); }
    ~LiveAudio() override { session.shutdownAll(); }

    // The whole answer line.
    json call(json body) {
        body["id"] = 1;
        session.handle(body);
        return output.last();
    }
    json request(const json& body) {
        const json answer = call(body);
        EXPECT_EQ(answer.value("ok", false), true) << body.dump() << " -> " << answer.dump();
        return answer.value("result", json());
    }
    json loadRequest(const std::string& slot, const tp::ClassInfo& info, const tp::Config& config = {}) {
        json body = {{"op", "load"}, {"slot", slot}, {"plugin", testPlugin(info)}};
        if (!config.empty()) body["stateBase64"] = configState(config);
        return body;
    }
    void load(const std::string& slot, const tp::ClassInfo& info, const tp::Config& config = {}) {
        request(loadRequest(slot, info, config));
    }
    json describe(const std::string& slot) {
        return request({{"op", "engine"}, {"action", "describe"}, {"payload", {{"slot", slot}}}});
    }
    // The configuration text a test plug-in's saved state holds.
    std::string configOf(const std::string& slot) {
        std::vector<std::uint8_t> blob;
        EXPECT_TRUE(base64Decode(request({{"op", "getState"}, {"slot", slot}})["stateBase64"], blob));
        tp::BlobParts parts;
        EXPECT_TRUE(tp::splitBlob(blob, parts));
        return std::string(tp::leadingText(parts.component));
    }
    json dsp() { return poll()["dsp"]; }
    std::int64_t processedBlocks() { return dsp()["processedBlocks"].get<std::int64_t>(); }

    void render(int frames) {
        buffer.assign(2 * static_cast<std::size_t>(frames), 0.0f);
        session.render(buffer.data(), frames);
    }

    json poll() { return request({{"op", "engine"}, {"action", "poll"}}); }

    // What the recorder in `slot` recorded.
    tp::Recording recording(const std::string& slot) {
        std::vector<std::uint8_t> blob;
        EXPECT_TRUE(base64Decode(request({{"op", "getState"}, {"slot", slot}})["stateBase64"], blob));
        tp::Recording recorded;
        std::string error;
        EXPECT_TRUE(tp::parseRecording(blob, recorded, error)) << error;
        return recorded;
    }

    CapturedOutput output;
    ProtocolWriter writer;
    Session session{writer};
    std::vector<float> buffer;
};

json transport(double seconds, const json& timeline) {
    return {{"op", "transport"}, {"playing", true}, {"seconds", seconds}, {"timeline", timeline}};
}

json segment(double seconds, double quarterNotes, double bpm) {
    return {{"seconds", seconds}, {"quarterNotes", quarterNotes}, {"bpm", bpm}, {"numerator", 4}, {"denominator", 4}};
}

TEST_F(LiveAudio, WithoutAGraphTheBufferStaysSilentAndOnlyTheSampleClockMoves) {
    for (int i = 0; i < 3; ++i) render(256);
    EXPECT_EQ(processedBlocks(), 0);
    for (float sample : buffer) ASSERT_EQ(sample, 0.0f);
    // The first block a graph plays carries the frames counted before it.
    load("rec", tp::kRecorder);
    render(256);
    EXPECT_EQ(processedBlocks(), 1);
    EXPECT_EQ(recording("rec").blocks.at(0).continuousTimeSamples, 768);
}

TEST_F(LiveAudio, BuffersAreCutIntoBlocksAtTempoBoundariesAndAt2048Frames) {
    load("rec", tp::kRecorder);
    request(transport(0, json::array({segment(0, 0, 120)})));
    render(5000);
    EXPECT_EQ(processedBlocks(), 3);
    // A tempo change 100 frames after the transport's position. The
    // transport is anchored before the request is read and the sample clock
    // after it, so the cut may come that long (at most half a millisecond
    // here, under the sanitizers) early, with a sliver of a block left
    // before the boundary.
    const double boundary = 10 + 100 / 48000.0;
    request(transport(10, json::array({segment(0, 0, 120), segment(boundary, boundary * 2, 90)})));
    render(512);
    std::vector<std::int32_t> sizes;
    for (const auto& block : recording("rec").blocks) sizes.push_back(block.numSamples);
    ASSERT_GE(sizes.size(), 5u);
    EXPECT_EQ(std::vector<std::int32_t>(sizes.begin(), sizes.begin() + 3), (std::vector<std::int32_t>{2048, 2048, 904}));
    EXPECT_NEAR(sizes[3], 100, 24);
    EXPECT_NEAR(sizes.back(), 412, 24);
    EXPECT_EQ(std::accumulate(sizes.begin() + 3, sizes.end(), 0), 512);
    EXPECT_LE(sizes.size(), 6u);
    EXPECT_EQ(processedBlocks(), static_cast<std::int64_t>(sizes.size()));
}

TEST_F(LiveAudio, SilentEngineFallsAsleepAfterHalfASecondAndAHeldPedalKeepsItAwake) {
    load("rec", tp::kRecorder);
    for (int i = 0; i < 93; ++i) render(256);  // 23808 frames
    EXPECT_EQ(dsp()["sleeping"], false);
    render(256);  // 24064
    EXPECT_EQ(dsp()["sleeping"], true);
    render(256);
    EXPECT_EQ(processedBlocks(), 94);

    request({{"op", "midiNow"}, {"slot", "rec"}, {"bytes", {0xB0, 64, 100}}});
    for (int i = 0; i < 200; ++i) render(256);
    EXPECT_EQ(dsp()["sleeping"], false);
    // All sound off releases the pedal.
    request({{"op", "midiNow"}, {"slot", "rec"}, {"bytes", {0xB0, 120, 0}}});
    for (int i = 0; i < 95; ++i) render(256);
    EXPECT_EQ(dsp()["sleeping"], true);
    EXPECT_EQ(processedBlocks(), 94 + 200 + 95);
}

TEST_F(LiveAudio, InstrumentTailDelaysSleep) {
    load("synth", tp::kInstrument);  // an instrument's tail counts as two seconds
    for (int i = 0; i < 374; ++i) render(256);  // 95744 frames
    EXPECT_EQ(dsp()["sleeping"], false);
    render(256);  // 96000
    EXPECT_EQ(dsp()["sleeping"], true);
}

TEST_F(LiveAudio, ScheduledMidiGetsTheOffsetOfItsDueTimeWithinTheBlock) {
    load("rec", tp::kRecorder);
    const json clock = request({{"op", "clock"}, {"pageMs", hostClockMs()}});
    const double offsetMs = clock["hostMs"].get<double>() - clock["pageMs"].get<double>();
    const double now = hostClockMs();
    request({{"op", "midi"},
             {"slot", "rec"},
             {"events",
              {{{"pageMs", now - 50}, {"bytes", {0x90, 60, 100}}},
               {{"pageMs", now + 1}, {"bytes", {0x90, 61, 100}}},
               {{"pageMs", now + 1000}, {"bytes", {0x90, 62, 100}}}}}});
    // Without a device the block plays from the moment the callback starts,
    // a little after this one.
    std::vector<float> out(2 * 256);
    const double before = hostClockMs();
    session.render(out.data(), 256);
    // On a slow machine (a sanitizer build) the second event may already be
    // due when the block starts; it then plays at once too.
    const double latest = std::max(0.0, std::round(48.0 * (now + 1 + offsetMs - before)));
    const tp::Recording recorded = recording("rec");
    ASSERT_EQ(recorded.events.size(), 2u);
    EXPECT_EQ(recorded.events[0].sampleOffset, 0);  // overdue: at once
    EXPECT_LE(recorded.events[1].sampleOffset, latest);
    EXPECT_GE(recorded.events[1].sampleOffset, latest - 2);
    // The third is still queued and keeps the engine awake.
    for (int i = 0; i < 100; ++i) render(256);
    EXPECT_EQ(dsp()["sleeping"], false);
}

// The callback looks at the slots' queues only when a request handed them
// something, a new graph plays them, or timed messages still wait: each of
// those alone must bring the MIDI to the plug-in.
TEST_F(LiveAudio, QueuedMidiReachesASlotOnceAGraphPlaysItAndTimedMessagesPlayWhenDue) {
    load("rec", tp::kRecorder);
    load("other", tp::kNull);
    const auto graphOf = [](const std::vector<std::string>& played) {
        json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
        json connections = json::array();
        for (const std::string& slot : played) {
            nodes.push_back({{"id", slot}, {"kind", "plugin"}, {"slot", slot}});
            connections.push_back({{"from", slot}, {"to", "master"}});
        }
        return json{{"op", "engine"},
                    {"action", "graph"},
                    {"payload", {{"nodes", nodes}, {"connections", connections}, {"output", "master"}}}};
    };
    request(graphOf({"other"}));
    request({{"op", "clock"}, {"pageMs", hostClockMs()}});
    const double due = hostClockMs() + 40;
    request({{"op", "midiNow"}, {"slot", "rec"}, {"bytes", {0x90, 60, 100}}});
    request({{"op", "midi"}, {"slot", "rec"}, {"events", {{{"pageMs", due}, {"bytes", {0x90, 61, 100}}}}}});
    for (int i = 0; i < 4; ++i) render(256);
    EXPECT_TRUE(recording("rec").events.empty());

    // No MIDI request since: the new graph alone delivers what waits.
    request(graphOf({"other", "rec"}));
    render(256);
    ASSERT_FALSE(recording("rec").events.empty());
    EXPECT_EQ(recording("rec").events[0].pitch, 60);

    ASSERT_TRUE(waitUntil([&] { return hostClockMs() > due + 5; }, std::chrono::seconds(2)));
    render(256);
    const tp::Recording recorded = recording("rec");
    ASSERT_EQ(recorded.events.size(), 2u);
    EXPECT_EQ(recorded.events[1].pitch, 61);
}

TEST_F(LiveAudio, BlocksRunWithDenormalsFlushedToZero) {
    // A clip of the smallest denormal level, scaled by the master's gain.
    const TempDir dir;
    const std::string clip = dir / "denormal.wav";
    writeFile(clip, simpleWav(3, 2, 48000, 32, float32Bytes(std::vector<float>(2 * 4800, 1e-40f))));
    request({{"op", "engine"},
             {"action", "graph"},
             {"payload",
              {{"nodes", {{{"id", "master"}, {"kind", "bus"}, {"gain", 0.5}}, {{"id", "clip"}, {"kind", "pcm"}, {"filePath", clip}}}},
               {"connections", {{{"from", "clip"}, {"to", "master"}, {"fromChannel", 0}, {"toChannel", 0}}}},
               {"output", "master"}}}});
    request(transport(0, json::array({segment(0, 0, 120)})));
    render(256);
    EXPECT_EQ(processedBlocks(), 1);
    // Without the flush the left channel would carry 5e-41.
    for (float sample : buffer) ASSERT_EQ(sample, 0.0f);
}

// The recorder notes the floating-point mode of every block it is handed.
TEST_F(LiveAudio, PluginsProcessWithDenormalsOffAndTheCallersModeComesBack) {
    load("rec", tp::kRecorder);
    request(transport(0, json::array({segment(0, 0, 120)})));
    const std::uint32_t before = tp::floatControlBits();
    for (int frames : {256, 1, 2048, 4096, 300}) render(frames);
    EXPECT_EQ(tp::floatControlBits(), before);
    const tp::Recording recorded = recording("rec");
    ASSERT_GE(recorded.blocks.size(), 6u);
    for (const tp::RecordedBlock& block : recorded.blocks) {
        EXPECT_EQ(block.floatControl & tp::kDenormalsOffBits, tp::kDenormalsOffBits) << std::hex
                                                                                     << block.floatControl;
    }
}

// A plug-in that fails its blocks is silent and reported at every poll that
// follows a failed block; the other slots play on and requests are answered.
TEST_F(LiveAudio, AFailingPluginIsReportedByEachPollWhileTheOtherSlotsPlayOn) {
    load("bad", tp::kInstrument, {{"failProcessAfter", "2"}});
    load("good", tp::kInstrument);
    request(transport(0, json::array({segment(0, 0, 120)})));
    request({{"op", "midiNow"}, {"slot", "good"}, {"bytes", {0x90, 60, 100}}});
    request({{"op", "midiNow"}, {"slot", "bad"}, {"bytes", {0x90, 72, 127}}});
    render(256);
    const float level = buffer[0];
    render(256);
    const json played = poll();
    EXPECT_EQ(played["processFailed"], false);
    EXPECT_EQ(played["meters"]["bad"], 1.0);
    EXPECT_EQ(played["meters"]["good"], level - 1.0f);

    render(256);
    const json failed = poll();
    EXPECT_EQ(failed["processFailed"], true);
    EXPECT_EQ(failed["meters"]["bad"], 0.0);
    EXPECT_EQ(failed["meters"]["good"], played["meters"]["good"]);
    EXPECT_EQ(poll()["processFailed"], false);  // read and cleared

    for (int i = 0; i < 10; ++i) render(256);
    const json later = poll();
    EXPECT_EQ(later["processFailed"], true);
    EXPECT_EQ(later["dsp"]["processedBlocks"], 13);
    for (std::size_t frame = 0; frame < 256; ++frame) {
        ASSERT_EQ(buffer[2 * frame], level - 1.0f) << frame;
        ASSERT_FLOAT_EQ(buffer[2 * frame + 1], 60.0f / 127.0f) << frame;
    }
    EXPECT_EQ(request({{"op", "hello"}})["version"], "1.0.0");
}

// A load or setState whose plug-in refuses the state or its activation fails
// with the plug-in's message; the slot loaded before keeps its plug-in, its
// state and its place in the graph.
TEST_F(LiveAudio, ARefusedLoadOrSetStateLeavesTheSlotAsItWas) {
    load("fx", tp::kEffect, {{"latency", "64"}});
    const std::string saved = configOf("fx");
    ASSERT_TRUE(saved.starts_with("latency=64\n")) << saved;
    struct Case {
        tp::Config config;
        std::string message;
    };
    const Case cases[] = {{{{"refuseState", "1"}}, "setState failed: IComponent::setState failed"},
                          {{{"failActivate", "1"}}, "setActive(true) failed"},
                          {{{"failSetupProcessing", "1"}}, "setupProcessing failed"}};
    for (const Case& c : cases) {
        for (const char* op : {"load", "setState"}) {
            SCOPED_TRACE(std::string(op) + " " + c.message);
            json body = loadRequest("fx", tp::kEffect, c.config);
            body["op"] = op;
            const json answer = call(body);
            EXPECT_EQ(answer.value("code", ""), "load-failed") << answer;
            EXPECT_EQ(answer.value("message", ""), c.message);
            EXPECT_EQ(configOf("fx"), saved);
            EXPECT_EQ(describe("fx")["latencySamples"], 64);
            const std::int64_t blocks = processedBlocks();
            render(256);
            EXPECT_EQ(processedBlocks(), blocks + 1);
        }
    }
}

// Values no sane plug-in reports: the load fails with the graph's message
// or the plug-in runs like any other, and the session answers on.
TEST_F(LiveAudio, AbsurdValuesFromAPluginAreRefusedOrPlayedSafely) {
    struct Case {
        tp::ClassInfo info;
        tp::Config config;
        std::string message;  // empty: the load succeeds
    };
    const Case cases[] = {
        {tp::kEffect, {{"latency", "4294967295"}}, "plugin latency out of range"},
        {tp::kEffect, {{"latency", "3000000000"}}, "plugin latency out of range"},
        {tp::kEffect, {{"latency", "2147483647"}}, "plugin latency out of range"},
        {tp::kEffect, {{"latency", "960001"}}, "plugin latency out of range"},
        {tp::kEffect, {{"latency", "960000"}}, ""},
        {tp::kEffect, {{"inputChannels", "64"}, {"sidechainChannels", "64"}, {"outputChannels", "64"}}, ""},
        {tp::kEffect, {{"inputChannels", "0"}, {"sidechainChannels", "0"}, {"outputChannels", "65"}},
         "unsupported bus layout"},
        {tp::kEffect, {{"inputChannels", "256"}, {"outputChannels", "256"}}, "unsupported bus layout"},
        {tp::kEditor, {{"editorZeroSize", "always"}}, ""},
    };
    load("steady", tp::kInstrument);
    for (const Case& c : cases) {
        SCOPED_TRACE(tp::configText(c.config));
        const json answer = call(loadRequest("odd", c.info, c.config));
        if (c.message.empty()) {
            ASSERT_EQ(answer.value("ok", false), true) << "answer: " << answer.dump();
            EXPECT_TRUE(describe("odd").is_object());
            request({{"op", "unload"}, {"slot", "odd"}});
        } else {
            EXPECT_EQ(answer.value("code", ""), "invalid") << answer;
            EXPECT_EQ(answer.value("message", ""), c.message);
            EXPECT_EQ(call({{"op", "getState"}, {"slot", "odd"}}).value("code", ""), "not-found");
        }
        const std::int64_t blocks = processedBlocks();
        render(256);
        EXPECT_EQ(processedBlocks(), blocks + 1);
    }
}

// Requests answered while the callback runs on a thread of its own, the way
// the device runs it, cost it no buffer: a save that takes 50 ms, edits and
// the save that delivers them, descriptions, MIDI, cancels, transports,
// graph swaps and a slot loaded and unloaded beside it. Every buffer is
// processed and none is counted skipped. (Buffers rendered here are not
// timed against a device: whether one was late is left to the tests on a
// JACK server.)
TEST_F(LiveAudio, RequestsBesideTheCallbackCostItNoBuffer) {
    load("hog", tp::kHostile, {{"spinIn", "getState"}, {"spinUs", "50000"}});
    load("rec", tp::kRecorder);
    load("synth", tp::kInstrument);
    const json segments = json::array({segment(0, 0, 120)});
    request(transport(0, segments));
    render(256);
    const std::int64_t blocks = processedBlocks();  // also clears the counters

    std::atomic<bool> done{false};
    std::int64_t buffers = 0;
    std::thread device([&] {
        std::vector<float> out(2 * 256);
        while (!done.load(std::memory_order_acquire)) {
            std::fill(out.begin(), out.end(), 0.0f);
            session.render(out.data(), 256);
            ++buffers;
        }
    });
    const json graph = {{"nodes", {{{"id", "master"}, {"kind", "bus"}}, {{"id", "hog"}, {"kind", "plugin"}},
                                   {{"id", "rec"}, {"kind", "plugin"}}, {{"id", "synth"}, {"kind", "plugin"}}}},
                        {"connections",
                         {{{"from", "hog"}, {"to", "master"}}, {{"from", "synth"}, {"to", "rec"}}, {{"from", "rec"}, {"to", "master"}}}},
                        {"output", "master"}};
    for (int round = 0; round < 3; ++round) {
        request({{"op", "getState"}, {"slot", "hog"}});
        request({{"op", "engine"}, {"action", "parameter"},
                 {"payload", {{"slot", "rec"}, {"id", tp::param::kVolume}, {"value", round % 2 == 0 ? 0.25 : 0.5}}}});
        request({{"op", "getState"}, {"slot", "rec"}});
        describe("rec");
        request({{"op", "midi"}, {"slot", "synth"},
                 {"events", {{{"pageMs", hostClockMs() + 2}, {"bytes", {0x90, 60, 100}}}}}});
        request({{"op", "midiNow"}, {"slot", "synth"}, {"bytes", {0x80, 60, 0}}});
        request({{"op", "cancel"}});
        request(transport(round, segments));
        request({{"op", "clock"}, {"pageMs", hostClockMs()}});
        json swapped = graph;
        swapped["nodes"][0]["gain"] = round % 2 == 0 ? 0.5 : 1.0;
        request({{"op", "engine"}, {"action", "graph"}, {"payload", swapped}});
        load("extra", tp::kInstrument);
        request({{"op", "unload"}, {"slot", "extra"}});
        poll();
    }
    done.store(true, std::memory_order_release);
    device.join();
    const json dsp = this->dsp();
    EXPECT_EQ(dsp["skippedBlocks"], 0) << dsp;
    EXPECT_EQ(dsp["processedBlocks"].get<std::int64_t>() - blocks, buffers) << dsp;
    // Three saves of 50 ms each ran beside it.
    EXPECT_GT(buffers, 30) << dsp;
}

TEST_F(LiveAudio, TheCallbackAllocatesNothing) {
    load("rec", tp::kRecorder);
    load("synth", tp::kInstrument);
    request({{"op", "engine"},
             {"action", "graph"},
             {"payload",
              {{"nodes",
                {{{"id", "master"}, {"kind", "bus"}},
                 {{"id", "rec"}, {"kind", "plugin"}, {"automation", {{{"id", tp::param::kVolume}, {"points", {{{"seconds", 0}, {"value", 0}}, {{"seconds", 5}, {"value", 1}}}}}}}},
                 {{"id", "synth"}, {"kind", "plugin"}},
                 {{"id", "pipe"}, {"kind", "pcm"}}}},
               {"connections",
                {{{"from", "synth"}, {"to", "rec"}}, {{"from", "rec"}, {"to", "master"}}, {{"from", "pipe"}, {"to", "master"}}}},
               {"output", "master"}}}});
    request(transport(0, json::array({segment(0, 0, 120), segment(0.5, 1, 140)})));
    const double now = hostClockMs();
    json events = json::array();
    for (int i = 0; i < 256; ++i) {
        events.push_back({{"pageMs", now + i * 4.0}, {"bytes", {i % 2 == 0 ? 0x90 : 0x80, 60 + i % 12, 100}}});
    }
    for (const char* slot : {"rec", "synth"}) {
        request({{"op", "midi"}, {"slot", slot}, {"events", events}});
        request({{"op", "midiNow"}, {"slot", slot}, {"bytes", {0xB0, 64, 127}}});
    }
    std::vector<float> out(2 * 5000);
    session.render(out.data(), 256);  // the plug-ins' first block may set things up
    const AllocationCounter counter;
    for (int frames : {256, 5000, 1, 512, 2048, 300}) {
        for (int i = 0; i < 20; ++i) session.render(out.data(), frames);
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_GT(processedBlocks(), 120);
}

}  // namespace
}  // namespace vell::test
