#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "audio/pcm_pipe.h"
#include "audio/scoped_denormals_off.h"
#include "engine/audio_graph.h"
#include "engine/fake_plugin.h"
#include "engine/graph_json.h"
#include "engine/transport_timeline.h"
#include "protocol/graph_description_json.h"
#include "support/allocation_counter.h"
#include "support/temp_dir.h"
#include "support/timeline_json.h"
#include "support/wav_writer.h"

namespace vell {
namespace {

using nlohmann::json;
using test::busNode;
using test::connection;
using test::connectStereo;
using test::FakePlugin;
using test::graphOf;
using test::pluginNode;

constexpr double kRate = 48000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A deterministic, never-repeating test signal.
float signalAt(std::int64_t frame) {
    return static_cast<float>(std::sin(0.01 * static_cast<double>(frame)) * 0.5 + 0.001 * static_cast<double>(frame % 7));
}

TransportState playingAt(double seconds, std::int64_t sampleTime = 0) {
    TransportState state;
    state.playing = true;
    state.seconds = seconds;
    state.sampleTime = sampleTime;
    return state;
}

// Makes `plugin` a source playing signalAt on every output channel, counted
// in frames since its first block.
void playSignal(FakePlugin& plugin) {
    plugin.signal = FakePlugin::Signal::custom;
    plugin.render = [frame = std::int64_t{0}](const PortList& outputs, int frames) mutable {
        for (const auto& bus : outputs) {
            for (float* channel : bus) {
                for (int i = 0; i < frames; ++i) channel[i] = signalAt(frame + i);
            }
        }
        frame += frames;
    };
}

// Writes one value list per output channel of bus 0.
void playValues(FakePlugin& plugin, std::vector<std::vector<float>> values) {
    plugin.signal = FakePlugin::Signal::custom;
    plugin.render = [values](const PortList& outputs, int frames) {
        for (std::size_t c = 0; c < outputs[0].size() && c < values.size(); ++c) {
            for (int i = 0; i < frames; ++i) {
                const auto k = static_cast<std::size_t>(i);
                outputs[0][c][i] = k < values[c].size() ? values[c][k] : 0.0f;
            }
        }
    };
}

class GraphProcess : public ::testing::Test {
protected:
    AudioGraph compiled(const json& description, int maxBlock = 64, bool stream = false) {
        AudioGraph graph;
        std::string error;
        EXPECT_TRUE(graph.compile(readGraphDescription(description), plugins, maxBlock, kRate, error, stream)) << error;
        return graph;
    }

    // One block into a fresh interleaved buffer prefilled with a marker value.
    std::vector<float> run(AudioGraph& graph, int frames, const TransportState& state = {},
                           int outChannels = 2, bool* ok = nullptr, PcmPipe* pipe = nullptr,
                           double nowMs = 0) {
        std::vector<float> out(static_cast<std::size_t>(frames * outChannels), -99.0f);
        const bool result = graph.process(state, frames, out.data(), pipe, nowMs, outChannels, &timeline);
        if (ok != nullptr) {
            *ok = result;
        } else {
            EXPECT_TRUE(result);
        }
        return out;
    }

    FakePlugin a;
    FakePlugin b;
    FakePlugin c;
    std::map<std::string, PluginInstance*> plugins{{"a", &a}, {"b", &b}, {"c", &c}};
    TransportTimeline timeline;
};

std::vector<float> channelOf(const std::vector<float>& interleaved, std::size_t channel, std::size_t channels) {
    std::vector<float> result;
    for (std::size_t i = channel; i < interleaved.size(); i += channels) result.push_back(interleaved[i]);
    return result;
}

TEST_F(GraphProcess, ABusOutputWithoutInputsIsSilent) {
    AudioGraph graph = compiled(graphOf({busNode("out")}, json::array(), "out"));
    EXPECT_EQ(run(graph, 16), std::vector<float>(32, 0.0f));
    EXPECT_EQ(graph.blockPeak(), 0.0);
}

TEST_F(GraphProcess, DelayLineCarriesAnImpulseAcrossBlocks) {
    // "b" has latency 3 and stays silent, so the edge a->out gets a 3-sample line.
    playValues(a, {{1.0f}, {}});
    b.signal = FakePlugin::Signal::constant;
    b.level = 0;
    b.setLatency(3);
    json description = graphOf({pluginNode("a", "a"), pluginNode("b", "b"), busNode("out")},
                               {connection("a", "out"), connection("b", "out")}, "out");
    AudioGraph graph = compiled(description);
    ASSERT_EQ(graph.edges()[0].delayLength, 3u);
    std::vector<float> left;
    for (int block = 0; block < 4; ++block) {
        const std::vector<float> out = run(graph, 2);
        for (float sample : channelOf(out, 0, 2)) left.push_back(sample);
        playValues(a, {{}, {}});  // the impulse is in the first block only
    }
    EXPECT_EQ(left, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 0}));

    AudioGraph whole = compiled(description);
    playValues(a, {{1.0f}, {}});
    EXPECT_EQ(channelOf(run(whole, 5), 0, 2), (std::vector<float>{0, 0, 0, 1, 0}));
}

TEST_F(GraphProcess, LatentEffectAlignsExactlyWithTheDryPath) {
    playSignal(a);
    b.setLatency(64);
    // a feeds the effect b on the left and the output directly on the right.
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), pluginNode("b", "b"), busNode("out")},
                                        {connection("a", "b", 0, 0), connection("b", "out", 0, 0),
                                         connection("a", "out", 0, 1)},
                                        "out"));
    EXPECT_EQ(graph.outputLatency(), 64);
    std::int64_t frame = 0;
    for (int block = 0; block < 6; ++block) {
        const std::vector<float> out = run(graph, 48);
        for (std::size_t i = 0; i < 48; ++i, ++frame) {
            ASSERT_EQ(out[2 * i], out[2 * i + 1]) << frame;
            ASSERT_EQ(out[2 * i], frame < 64 ? 0.0f : signalAt(frame - 64)) << frame;
        }
    }
}

TEST_F(GraphProcess, ConnectionsSumWithTheirGains) {
    playValues(a, {{0.3f, -0.7f}, {0.1f, 0.9f}});
    json half = connection("a", "out", 0, 0);
    half["gain"] = 0.37;
    json inverted = connection("a", "out", 1, 0);
    inverted["gain"] = -1;
    json twice = connection("a", "out", 1, 1);
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), busNode("out")},
                                        {half, inverted, twice, twice}, "out"));
    const std::vector<float> out = run(graph, 2);
    const float g = 0.37f;
    EXPECT_EQ(out[0], std::fma(-1.0f, 0.1f, std::fma(0.3f, g, 0.0f)));
    EXPECT_EQ(out[2], std::fma(-1.0f, 0.9f, std::fma(-0.7f, g, 0.0f)));
    EXPECT_EQ(out[1], 0.2f);
    EXPECT_EQ(out[3], 1.8f);
}

TEST_F(GraphProcess, ANegativeZeroArrivesAsTheZeroOfAMixOntoSilence) {
    // A connection mixes onto silence: -0 + +0 is +0, with or without a gain,
    // where a plain copy would pass the negative zero on.
    playValues(a, {{-0.0f}, {-0.0f}});
    json gained = connection("a", "out", 1, 1);
    gained["gain"] = 0.5;
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), busNode("out")},
                                        {connection("a", "out", 0, 0), gained}, "out"));
    const std::vector<float> out = run(graph, 1);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), 0u);
}

TEST_F(GraphProcess, SubnormalOutputsAreFlushedByTheFaderEvenAtUnitGain) {
    // With denormals off the fader's product flushes them; a node at unit
    // gain must not pass them on just because the product changes nothing else.
    const ScopedDenormalsOff denormalsOff;
    playValues(a, {{1e-40f, 0.5f}, {-1e-40f, 0.25f}});
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a")}, json::array(), "a"));
    const std::vector<float> out = run(graph, 2);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), 0x80000000u);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_EQ(out[3], 0.25f);
}

TEST_F(GraphProcess, AutomationRampsFrameByFrame) {
    json node = pluginNode("a", "a");
    node["automation"] = {{{"id", 0x100000007}, {"points", {{{"seconds", 1}, {"value", 0}}, {{"seconds", 2}, {"value", 1}}}}},
                          {{"id", 9}, {"points", json::array()}}};
    AudioGraph graph = compiled(graphOf({node}, json::array(), "a"));
    struct Case {
        const char* name;
        TransportState state;
        double first;
        double step;  // per frame
    };
    TransportState stopped;
    stopped.seconds = 1.25;
    TransportState doubled = playingAt(1.5);
    doubled.rate = 2;
    const std::vector<Case> cases = {
        {"inside the ramp", playingAt(1.5), 0.5, 1 / kRate},
        {"double rate", doubled, 0.5, 2 / kRate},
        {"before the first point", playingAt(0.5), 0, 0},
        {"after the last point", playingAt(2.5), 1, 0},
        {"stopped", stopped, 0.25, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        run(graph, 64, row.state);
        ASSERT_EQ(a.lastParameters.size(), 64u);  // the lane without points yields nothing
        for (std::size_t i = 0; i < 64; ++i) {
            EXPECT_EQ(a.lastParameters[i].id, 7u);
            EXPECT_EQ(a.lastParameters[i].sampleOffset, static_cast<std::int32_t>(i));
            EXPECT_NEAR(a.lastParameters[i].value, row.first + row.step * static_cast<double>(i), 1e-12) << i;
        }
    }

    // A block that crosses the last point holds the end value from there on.
    run(graph, 64, playingAt(2 - 10 / kRate));
    EXPECT_NEAR(a.lastParameters[9].value, 1 - 1 / kRate, 1e-12);
    EXPECT_EQ(a.lastParameters[10].value, 1.0);
    EXPECT_EQ(a.lastParameters[63].value, 1.0);
}

TEST_F(GraphProcess, AnEffectBehindLatencyReadsTransportAndAutomationEarlier) {
    a.setLatency(64);
    json effect = pluginNode("b", "b");
    effect["automation"] = {{{"id", 1}, {"points", {{{"seconds", 0}, {"value", 0}}, {{"seconds", 10}, {"value", 1}}}}}};
    json instrument = pluginNode("c", "c");
    instrument["automation"] = effect["automation"];
    c.instrument = true;
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), effect, instrument, busNode("out")},
                                        {connection("a", "b"), connection("a", "c"), connection("b", "out"),
                                         connection("c", "out")},
                                        "out"));
    ASSERT_EQ(graph.nodes()[1].transportOffset, 64);
    ASSERT_EQ(graph.nodes()[2].transportOffset, 0);
    run(graph, 8, playingAt(5, 1000));
    const double early = 5 - 64 / kRate;
    EXPECT_DOUBLE_EQ(b.lastTransport.seconds, early);
    EXPECT_DOUBLE_EQ(b.lastTransport.quarterNotes, early * 2);  // 120 bpm
    EXPECT_EQ(b.lastTransport.sampleTime, 1000);
    EXPECT_NEAR(b.lastParameters[0].value, early / 10, 1e-12);
    EXPECT_DOUBLE_EQ(c.lastTransport.seconds, 5);
    EXPECT_NEAR(c.lastParameters[0].value, 0.5, 1e-12);

    // Stopped, the offset does not apply.
    TransportState stopped;
    stopped.seconds = 5;
    run(graph, 8, stopped);
    EXPECT_EQ(b.lastTransport.seconds, 5);

    // Playing without a timeline: nothing is written and the block fails.
    std::vector<float> out(16, -99.0f);
    EXPECT_FALSE(graph.process(playingAt(5), 8, out.data(), nullptr, 0, 2, nullptr));
    EXPECT_EQ(out, std::vector<float>(16, -99.0f));
}

TEST_F(GraphProcess, GainAndPanFollowALinearBalanceLaw) {
    struct Case {
        double gain;
        double pan;
        float left;
        float right;
    };
    const std::vector<Case> cases = {
        {1, 0, 1, 1}, {0.5, 0.5, 0.25f, 0.5f}, {0.5, -1, 0.5f, 0}, {2, 1, 0, 2}, {4, -0.5, 4, 2},
    };
    a.signal = FakePlugin::Signal::constant;
    a.level = 0.5f;
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "gain " << row.gain << " pan " << row.pan);
        json node = pluginNode("a", "a");
        node["gain"] = row.gain;
        node["pan"] = row.pan;
        // A pre-fader send into "pre" ignores gain and pan.
        json send = connection("a", "pre", 1, 0);
        send["preFader"] = true;
        json description = graphOf({node, busNode("pre", 1)}, {send}, "a");
        AudioGraph graph = compiled(description);
        const std::vector<float> out = run(graph, 4);
        EXPECT_EQ(out[0], 0.5f * row.left);
        EXPECT_EQ(out[1], 0.5f * row.right);
        EXPECT_EQ(graph.nodeStates()[1].outputs[0][0][3], 0.5f);
        EXPECT_EQ(graph.nodeStates()[0].peak, 0.5 * std::max(row.left, row.right));
        EXPECT_EQ(graph.blockPeak(), 0.5);
    }
}

TEST_F(GraphProcess, PanLeavesChannelsBeyondTheFirstTwoAlone) {
    FakePlugin quad{{}, {4}};
    plugins["quad"] = &quad;
    quad.signal = FakePlugin::Signal::constant;
    json node = pluginNode("q", "quad");
    node["pan"] = 1;
    node["gain"] = 0.5;
    AudioGraph graph = compiled(graphOf({node}, json::array(), "q"));
    EXPECT_EQ(run(graph, 1, {}, 4), (std::vector<float>{0, 0.5f, 0.5f, 0.5f}));
}

TEST_F(GraphProcess, NonFiniteSamplesNeverLeaveANode) {
    playValues(a, {{kNaN, 0.25f, -kInf}, {0.5f, kInf, -0.125f}});
    json send = connection("a", "pre");
    send["preFader"] = true;
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), busNode("pre")}, {send}, "a"));
    EXPECT_EQ(run(graph, 3), (std::vector<float>{0, 0.5f, 0.25f, 0, 0, -0.125f}));
    EXPECT_EQ(graph.nodeStates()[0].preFaderOutputs[0][0][0], 0.0f);
    EXPECT_EQ(graph.nodeStates()[0].preFaderOutputs[0][1][1], 0.0f);
    EXPECT_EQ(graph.nodeStates()[0].preFaderOutputs[0][0][1], 0.25f);
    EXPECT_EQ(graph.nodeStates()[1].outputs[0][0][0], 0.0f);
    EXPECT_EQ(graph.nodeStates()[0].peak, 0.5);
    EXPECT_EQ(graph.blockPeak(), 1.0);  // a non-finite sample counts as 1
}

TEST_F(GraphProcess, ProductsThatOverflowAreScrubbedToo) {
    playValues(a, {{3e38f}, {-3e38f}});
    json node = pluginNode("a", "a");
    node["gain"] = 4;
    AudioGraph graph = compiled(graphOf({node}, json::array(), "a"));
    EXPECT_EQ(run(graph, 1), (std::vector<float>{0, 0}));
    EXPECT_EQ(graph.blockPeak(), 3e38f);
}

TEST_F(GraphProcess, OutputMapsBusZeroOntoTheDeviceChannels) {
    FakePlugin mono{{}, {1}};
    FakePlugin quad{{}, {4, 2}};
    FakePlugin stereo{{}, {2}};
    FakePlugin none{{}, {}};
    plugins["mono"] = &mono;
    plugins["quad"] = &quad;
    plugins["stereo"] = &stereo;
    plugins["none"] = &none;
    playValues(mono, {{0.5f}});
    playValues(quad, {{1}, {2}, {3}, {4}});
    playValues(stereo, {{1}, {2}});
    const float m = -99.0f;  // untouched
    struct Case {
        const char* slot;
        int outChannels;
        std::vector<float> frame;
    };
    const std::vector<Case> cases = {
        {"mono", 1, {0.5f}},          {"mono", 2, {0.5f, 0.5f}},     {"mono", 3, {0.5f, 0.5f, 0}},
        {"quad", 2, {1, 2}},          {"quad", 4, {1, 2, 3, 4}},     {"stereo", 3, {1, 2, 0}},
        {"stereo", 1, {1}},           {"stereo", 0, {}},             {"none", 2, {m, m}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << row.slot << " into " << row.outChannels);
        AudioGraph graph = compiled(graphOf({pluginNode("n", row.slot)}, json::array(), "n"));
        EXPECT_EQ(run(graph, 1, {}, row.outChannels), row.frame);
    }
}

TEST_F(GraphProcess, MuteAndLostSoloSilenceANodeThatStillRuns) {
    a.signal = FakePlugin::Signal::constant;
    a.level = 0.75f;
    b.signal = FakePlugin::Signal::constant;
    b.level = 0.5f;
    for (const bool byMute : {true, false}) {
        SCOPED_TRACE(byMute ? "muted" : "not soloed");
        a.failProcess = true;
        json silenced = pluginNode("a", "a");
        json other = pluginNode("b", "b");
        (byMute ? silenced["mute"] : other["solo"]) = true;
        json send = connection("a", "out");
        send["preFader"] = true;
        AudioGraph graph = compiled(graphOf({silenced, other, busNode("out")},
                                            {send, connection("b", "out", 1, 1)}, "out"));
        const int callsBefore = a.processCalls;
        bool ok = true;
        const std::vector<float> out = run(graph, 4, {}, 2, &ok);
        EXPECT_FALSE(ok);  // the silenced plug-in's failure still counts
        EXPECT_EQ(a.processCalls, callsBefore + 1);
        EXPECT_EQ(channelOf(out, 0, 2), std::vector<float>(4, 0.0f));
        EXPECT_EQ(channelOf(out, 1, 2), std::vector<float>(4, 0.5f));
        EXPECT_EQ(graph.nodeStates()[0].preFaderOutputs[0][0][0], 0.0f);
        EXPECT_EQ(graph.meters()["a"], 0.0);
        EXPECT_EQ(graph.meters()["b"], 0.5);
        EXPECT_EQ(graph.blockPeak(), 0.75);  // raw output, before mute and solo
        a.failProcess = false;
    }
}

TEST_F(GraphProcess, BypassPassesTheInputWhereTheChannelExists) {
    FakePlugin widening{{1}, {2}};
    plugins["widening"] = &widening;
    widening.signal = FakePlugin::Signal::constant;
    widening.level = 0.9f;
    a.signal = FakePlugin::Signal::constant;
    a.level = 0.25f;
    json bypassed = pluginNode("w", "widening");
    bypassed["bypass"] = true;
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), bypassed}, {connection("a", "w")}, "w"));
    EXPECT_EQ(run(graph, 2), (std::vector<float>{0.25f, 0, 0.25f, 0}));
    EXPECT_EQ(widening.processCalls, 1);
}

TEST_F(GraphProcess, MidiReachesThePluginOnceAtItsFrame) {
    a.signal = FakePlugin::Signal::noteImpulse;
    a.instrument = true;
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), busNode("out")}, {connection("a", "out")}, "out"));
    std::vector<MidiMessage>* midi = graph.midiFor("a");
    ASSERT_NE(midi, nullptr);
    midi->push_back({{0x90, 60, 100}, 3, 5});
    std::vector<float> out = run(graph, 8);
    EXPECT_EQ(channelOf(out, 0, 2), (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(a.lastMidi.size(), 1u);
    EXPECT_TRUE(midi->empty());
    out = run(graph, 8);
    EXPECT_TRUE(a.lastMidi.empty());
    EXPECT_EQ(channelOf(out, 0, 2), std::vector<float>(8, 0.0f));
}

class PcmFiles : public GraphProcess {
protected:
    test::TempDir dir;
};

TEST_F(PcmFiles, AFileNodePlaysTheClipWhileTheTransportRuns) {
    std::vector<float> stereo;
    for (int i = 0; i < 64; ++i) {
        stereo.push_back(static_cast<float>(i) / 64.0f);
        stereo.push_back(-static_cast<float>(i) / 128.0f);
    }
    const std::string path = dir / "clip.wav";
    test::writeFile(path, test::simpleWav(3, 2, 48000, 32, test::float32Bytes(stereo)));
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "decoded");
        AudioGraph graph = compiled(
            graphOf({{{"id", "p"}, {"kind", "pcm"}, {"filePath", path}}}, json::array(), "p"), 16, stream);
        TransportState doubled = playingAt(10 / kRate);
        doubled.rate = 2;
        const std::vector<float> out = run(graph, 16, doubled);
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(out[2 * i], stereo[2 * (10 + 2 * i)]) << i;
            EXPECT_EQ(out[2 * i + 1], stereo[2 * (10 + 2 * i) + 1]) << i;
        }
        TransportState stopped;
        stopped.seconds = 10 / kRate;
        EXPECT_EQ(run(graph, 16, stopped), std::vector<float>(32, 0.0f));
    }
}

TEST_F(PcmFiles, AStreamedSourceThatFailedAReadFailsEveryLaterBlock) {
    // Larger than one window, so that a later position has to be read again.
    const std::vector<float> samples(20000, 0.5f);
    const std::string path = dir / "long.wav";
    test::writeFile(path, test::simpleWav(3, 1, 48000, 32, test::float32Bytes(samples)));
    AudioGraph graph = compiled(graphOf({{{"id", "p"}, {"kind", "pcm"}, {"filePath", path}, {"channels", 1}}},
                                        json::array(), "p"),
                                16, true);
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    bool ok = true;
    run(graph, 16, playingAt(0.3), 2, &ok);
    EXPECT_FALSE(ok);
    run(graph, 16, playingAt(0), 2, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(GraphProcess, APipeNodePlaysThePipeFiftyMillisecondsBehindTheClock) {
    PcmPipe pipe;
    std::vector<float> packet;
    for (int i = 0; i < 1024; ++i) {
        packet.push_back(0.25f);
        packet.push_back(-0.5f);
    }
    pipe.push(packet.data(), 1024, 1000.0);
    AudioGraph graph = compiled(graphOf({{{"id", "p"}, {"kind", "pcm"}}}, json::array(), "p"), 256);
    // Reading at 1000 ms on the pipe's clock means a host clock of 1050 ms.
    const std::vector<float> out = run(graph, 256, playingAt(0), 2, nullptr, &pipe, 1050.0);
    for (std::size_t i = 96; i < 256; ++i) {  // after the pipe's 2 ms fade-in
        EXPECT_EQ(out[2 * i], 0.25f) << i;
        EXPECT_EQ(out[2 * i + 1], -0.5f) << i;
    }
    // Without a pipe the node is silent.
    EXPECT_EQ(run(graph, 4, playingAt(0)), std::vector<float>(8, 0.0f));
}

TEST_F(GraphProcess, MetersPublishEveryNodesPeak) {
    a.signal = FakePlugin::Signal::constant;
    a.level = -0.5f;
    json node = pluginNode("a", "a");
    node["gain"] = 0.5;
    AudioGraph graph = compiled(graphOf({node, busNode("out")}, {connection("a", "out")}, "out"));
    EXPECT_EQ(graph.meters(), (json{{"a", 0.0}, {"out", 0.0}}));
    run(graph, 4);
    EXPECT_EQ(graph.meters(), (json{{"a", 0.25}, {"out", 0.25}}));
    EXPECT_EQ(*graph.nodeStates()[0].meter, 0.25);
}

TEST_F(GraphProcess, BlocksThatCannotBeProcessedFailWithoutWriting) {
    AudioGraph graph = compiled(graphOf({busNode("out")}, json::array(), "out"), 16);
    std::vector<float> out(40, -99.0f);
    EXPECT_FALSE(graph.process({}, 17, out.data(), nullptr, 0, 2, nullptr));
    EXPECT_FALSE(graph.process({}, 0, out.data(), nullptr, 0, 2, nullptr));
    EXPECT_EQ(out, std::vector<float>(40, -99.0f));

    // Neither an empty graph nor a half-built one processes.
    EXPECT_FALSE(AudioGraph().process({}, 1, out.data(), nullptr, 0, 2, nullptr));
    std::string error;
    EXPECT_FALSE(graph.compile(readGraphDescription(graphOf({busNode("a")}, {connection("a", "a")}, "a")), plugins, 16, kRate, error, false));
    EXPECT_EQ(error, "audio feedback cycles are not supported");
    EXPECT_FALSE(graph.process({}, 1, out.data(), nullptr, 0, 2, nullptr));
    EXPECT_EQ(out, std::vector<float>(40, -99.0f));
}

TEST_F(GraphProcess, BlockFramesStopAtTempoChangesAsEveryShiftedPluginSeesThem) {
    std::string error;
    ASSERT_TRUE(test::configureTimeline(timeline, {{"playing", true},
                                    {"seconds", 0},
                                    {"timeline",
                                     {{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}},
                                      {{"seconds", 1}, {"quarterNotes", 2}, {"bpm", 60}, {"numerator", 4}, {"denominator", 4}}}}},
                                   0, error, false))
        << error;
    a.setLatency(100);
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a"), pluginNode("b", "b")}, {connection("a", "b")}, "b"),
                                2048);
    ASSERT_EQ(graph.nodes()[1].transportOffset, 100);
    // The transport reaches 1 s at 48000 frames; "b" does 100 frames later.
    const double msBefore = (48000.0 - 500.0) * 1000.0 / kRate;
    EXPECT_EQ(graph.blockFrames(timeline, msBefore, 2048), 500);
    const double msAt = 1000.0;
    EXPECT_EQ(graph.blockFrames(timeline, msAt, 2048), 100);
}

TEST_F(GraphProcess, AudibleSecondsTrailsByTheOutputLatency) {
    a.setLatency(4800);
    AudioGraph graph = compiled(graphOf({pluginNode("a", "a")}, json::array(), "a"));
    ASSERT_EQ(graph.outputLatency(), 4800);
    TransportState state = playingAt(10);
    EXPECT_DOUBLE_EQ(graph.audibleSeconds(state, -1e300), 9.9);
    state.rate = 2;
    EXPECT_DOUBLE_EQ(graph.audibleSeconds(state, -1e300), 9.8);
    EXPECT_EQ(graph.audibleSeconds(state, 9.95), 9.95);
    state.playing = false;
    EXPECT_EQ(graph.audibleSeconds(state, -std::numeric_limits<double>::infinity()), 10);
}

TEST_F(GraphProcess, ProcessingAllocatesNothing) {
    PcmPipe pipe;
    std::vector<float> packet(2 * 1024, 0.1f);
    pipe.push(packet.data(), 1024, 0.0);
    playSignal(a);
    b.setLatency(37);
    c.signal = FakePlugin::Signal::noteImpulse;
    json effect = pluginNode("b", "b");
    effect["automation"] = {{{"id", 1}, {"points", {{{"seconds", 0}, {"value", 0}}, {{"seconds", 1}, {"value", 1}}}}},
                            {{"id", 2}, {"points", {{{"seconds", 0.5}, {"value", 1}}}}}};
    json soloed = busNode("mix");
    soloed["solo"] = true;
    json description = graphOf({pluginNode("a", "a"), effect, pluginNode("c", "c"), {{"id", "p"}, {"kind", "pcm"}},
                                soloed, busNode("out")},
                               json::array(), "out");
    connectStereo(description, "a", "b");
    connectStereo(description, "b", "mix");
    connectStereo(description, "a", "mix");
    connectStereo(description, "c", "mix");
    connectStereo(description, "p", "mix");
    connectStereo(description, "mix", "out");
    description["connections"][0]["gain"] = 0.5;
    description["connections"][1]["preFader"] = true;
    AudioGraph graph = compiled(description, 256);
    std::vector<float> out(3 * 256);
    {
        test::AllocationCounter counter;
        for (int block = 0; block < 20; ++block) {
            graph.midiFor("c")->push_back({{0x90, 60, 100}, 3, block % 256});
            const TransportState state = playingAt(block * 256 / kRate, block * 256);
            ASSERT_TRUE(graph.process(state, 256, out.data(), &pipe, block * 256 * 1000 / kRate, 3, &timeline));
        }
        EXPECT_EQ(counter.count(), 0u);
    }
    // The counter itself counts what this thread allocates.
    test::AllocationCounter counter;
    const json meters = graph.meters();
    EXPECT_GT(counter.count(), 0u);
}

}  // namespace
}  // namespace vell
