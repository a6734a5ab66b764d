#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio_graph.h"
#include "engine/graph_json.h"
#include "plugin/plugin_instance.h"
#include "vst3/test_instance.h"
#include "plugins/test_plugins.h"
#include "protocol/graph_description_json.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

// The graph driving the project's real test bundles through the VST3 instance.
namespace vell {
namespace {

using nlohmann::json;
using test::busNode;
using test::connection;
using test::graphOf;
using test::pluginNode;

constexpr double kRate = 48000;
constexpr int kBlock = 64;

TransportState playingAtFrame(std::int64_t frame) {
    TransportState state;
    state.playing = true;
    state.seconds = static_cast<double>(frame) / kRate;
    state.sampleTime = frame;
    return state;
}

class GraphWithPlugins : public ::testing::Test {
protected:
    AudioGraph compiled(const json& description) {
        AudioGraph graph;
        std::string error;
        EXPECT_TRUE(graph.compile(readGraphDescription(description), plugins, kBlock, kRate, error, false)) << error;
        return graph;
    }

    std::vector<float> run(AudioGraph& graph, std::int64_t frame) {
        std::vector<float> out(2 * kBlock, -99.0f);
        EXPECT_TRUE(graph.process(playingAtFrame(frame), kBlock, out.data(), nullptr, 0, 2, &timeline));
        return out;
    }

    std::map<std::string, PluginInstance*> plugins;
    TransportTimeline timeline;
};

TEST_F(GraphWithPlugins, TheTestEffectsLatencyIsAlignedWithTheDryPath) {
    // A clip feeds the effect (latency 100) on the left and the output
    // directly on the right: both sides must agree to the sample.
    test::TempDir dir;
    std::vector<float> clip(1000);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    test::writeFile(dir / "clip.wav", test::simpleWav(3, 1, 48000, 32, test::float32Bytes(clip)));
    auto effect = test::activeInstance(testplugins::kEffect, {{"latency", "100"}}, kBlock);
    ASSERT_NE(effect, nullptr);
    plugins = {{"fx", effect.get()}};
    AudioGraph graph = compiled(graphOf(
        {{{"id", "clip"}, {"kind", "pcm"}, {"channels", 1}, {"filePath", dir / "clip.wav"}},
         pluginNode("fx", "fx"), busNode("out")},
        {connection("clip", "fx"), connection("fx", "out"), connection("clip", "out", 0, 1)}, "out"));
    ASSERT_EQ(graph.outputLatency(), 100);

    std::int64_t heard = 0;
    for (std::int64_t frame = 0; frame < 640; frame += kBlock) {
        const std::vector<float> out = run(graph, frame);
        for (std::size_t i = 0; i < kBlock; ++i) {
            const std::int64_t at = frame + static_cast<std::int64_t>(i);
            ASSERT_EQ(out[2 * i], out[2 * i + 1]) << at;
            const float expected = at < 100 ? 0.0f : clip[static_cast<std::size_t>(at - 100)];
            ASSERT_NEAR(out[2 * i], expected, 1e-6) << at;
            if (out[2 * i] != 0.0f) ++heard;
        }
    }
    EXPECT_GT(heard, 500);
}

TEST_F(GraphWithPlugins, AnInstrumentsNoteReachesTheOutputAtItsFrame) {
    auto instrument = test::activeInstance(testplugins::kInstrument, {}, kBlock);
    ASSERT_NE(instrument, nullptr);
    plugins = {{"synth", instrument.get()}};
    AudioGraph graph = compiled(graphOf({pluginNode("synth", "synth"), busNode("out")},
                                        {connection("synth", "out"), connection("synth", "out", 1, 1)}, "out"));
    ASSERT_EQ(run(graph, 0), std::vector<float>(2 * kBlock, 0.0f));

    graph.midiFor("synth")->push_back({{0x90, 64, 127}, 3, 37});
    const std::vector<float> out = run(graph, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[2 * i], i < 37 ? 0.0f : 1.0f);
        EXPECT_FLOAT_EQ(out[2 * i + 1], i < 37 ? 0.0f : static_cast<float>(64 / 127.0));
    }
}

TEST_F(GraphWithPlugins, AMonoOutputFillsAStereoBusWithMonoToStereo) {
    auto mono = test::activeInstance(testplugins::kQuirkMono, {}, kBlock);
    ASSERT_NE(mono, nullptr);
    plugins = {{"mono", mono.get()}};
    json toLeft = connection("mono", "bus", 0, 0);
    json toRight = connection("mono", "bus", 1, 1);
    toLeft["monoToStereo"] = true;
    toRight["monoToStereo"] = true;
    AudioGraph graph = compiled(graphOf({pluginNode("mono", "mono"), busNode("bus")}, {toLeft, toRight}, "bus"));
    ASSERT_EQ(graph.nodeStates()[0].outputs.size(), 1u);
    ASSERT_EQ(graph.nodeStates()[0].outputs[0].size(), 1u);

    graph.midiFor("mono")->push_back({{0x90, 60, 64}, 3, 10});
    const std::vector<float> out = run(graph, 0);
    for (std::size_t i = 0; i < kBlock; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[2 * i], i < 10 ? 0.0f : 0.5f);
        EXPECT_EQ(out[2 * i + 1], out[2 * i]);
    }
}

}  // namespace
}  // namespace vell
