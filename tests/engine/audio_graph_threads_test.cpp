#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_graph.h"
#include "engine/fake_plugin.h"
#include "engine/graph_json.h"
#include "engine/worker_pool.h"
#include "protocol/graph_description_json.h"

namespace vell {
namespace {

using nlohmann::json;

// meters() is the one query another thread may make while the graph
// processes; under ThreadSanitizer this shows it touches only what is safe.
TEST(GraphThreads, MetersMayBeReadWhileProcessing) {
    test::FakePlugin source;
    source.signal = test::FakePlugin::Signal::constant;
    source.level = 0.5f;
    const std::map<std::string, PluginInstance*> plugins{{"s", &source}};
    AudioGraph graph;
    std::string error;
    json description = test::graphOf({test::pluginNode("s", "s"), test::busNode("out")}, json::array(), "out");
    test::connectStereo(description, "s", "out");
    ASSERT_TRUE(graph.compile(readGraphDescription(description), plugins, 128, 48000, error, false)) << error;

    // The audio thread keeps processing until the reader has overlapped it
    // for a while, however the two threads happen to be scheduled.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread audio([&] {
        std::vector<float> out(256);
        for (int block = 0; block < 500 || reads.load(std::memory_order_acquire) < 100; ++block) {
            graph.process({}, 128, out.data(), nullptr, 0, 2, nullptr);
        }
        done.store(true, std::memory_order_release);
    });
    bool sawOnlyKnownValues = true;
    while (!done.load(std::memory_order_acquire)) {
        const json meters = graph.meters();
        for (const auto& [id, value] : meters.items()) {
            const double peak = value.get<double>();
            sawOnlyKnownValues = sawOnlyKnownValues && (peak == 0.0 || peak == 0.5);
        }
        reads.fetch_add(1, std::memory_order_release);
    }
    audio.join();
    EXPECT_TRUE(sawOnlyKnownValues);
    EXPECT_GE(reads.load(), 100);
    EXPECT_EQ(graph.meters(), (json{{"out", 0.5}, {"s", 0.5}}));
}

// A graph of several levels with room for many threads: six sources, three
// effects (two with latency, so delay lines align them), a sub-mix and the
// output bus, with gains, a pan and a pre-fader send. The sources are
// automated (one or two lanes) and add the values they receive to what they
// play, so each thread's automation reaches its own node's plug-in.
struct WideGraph {
    std::vector<std::unique_ptr<test::FakePlugin>> plugins;
    AudioGraph graph;

    WideGraph() {
        std::map<std::string, PluginInstance*> slots;
        std::vector<json> nodes;
        for (int i = 0; i < 9; ++i) {
            const std::string id = (i < 6 ? "s" : "e") + std::to_string(i < 6 ? i : i - 6);
            auto& plugin = *plugins.emplace_back(std::make_unique<test::FakePlugin>());
            if (i < 6) {
                plugin.signal = test::FakePlugin::Signal::custom;
                plugin.render = [i, &plugin, frame = std::int64_t{0}](const PortList& outputs, int frames) mutable {
                    for (std::size_t c = 0; c < outputs[0].size(); ++c) {
                        for (int k = 0; k < frames; ++k) {
                            const double t = static_cast<double>(frame + k);
                            outputs[0][c][k] = static_cast<float>(std::sin(0.003 * (i + 1) * t + static_cast<double>(c)) * 0.3);
                        }
                        for (const ParameterPoint& point : plugin.lastParameters) {
                            outputs[0][c][point.sampleOffset] += static_cast<float>(0.1 * point.value);
                        }
                    }
                    frame += frames;
                };
            } else {
                plugin.setLatency(i == 7 ? 37 : i == 8 ? 100 : 0);
            }
            slots[id] = &plugin;
            json node = test::pluginNode(id, id);
            for (int lane = 0; i < 6 && lane < 1 + i % 2; ++lane) {
                node["automation"].push_back(
                    {{"id", lane}, {"points", {{{"seconds", 0.01 * i}, {"value", lane}}, {{"seconds", 0.3}, {"value", 1 - lane}}}}});
            }
            if (i == 4) node["pan"] = -0.4;
            if (i == 5) node["gain"] = 0.25;
            nodes.push_back(node);
        }
        json sub = test::busNode("sub");
        sub["gain"] = 0.8;
        nodes.push_back(sub);
        nodes.push_back(test::busNode("out"));
        json description = test::graphOf(nodes, json::array(), "out");
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"s0", "e0"}, {"s1", "e0"}, {"s2", "e1"}, {"s3", "e2"}, {"e0", "sub"}, {"e1", "sub"},
                 {"s4", "sub"}, {"sub", "out"}, {"e2", "out"}, {"s5", "out"}}) {
            test::connectStereo(description, from, to);
        }
        json send = test::connection("s5", "out", 0, 1);
        send["preFader"] = true;
        send["gain"] = 0.5;
        description["connections"].push_back(send);
        std::string error;
        EXPECT_TRUE(graph.compile(readGraphDescription(description), slots, 128, 48000, error, false)) << error;
    }

    // Blocks of varied length, up to `ahead` of them started before the
    // oldest is finished; the output and every block's peak, appended.
    void render(std::vector<float>& out, std::vector<double>& peaks, std::size_t ahead = 1) {
        std::vector<float> block(256);
        std::vector<int> started;
        std::int64_t done = 0;
        for (int b = 0; b < 300 || !started.empty();) {
            if (b < 300 && started.size() < ahead) {
                const int frames = 1 + (b * 37) % 128;
                TransportState state;
                state.playing = true;
                state.seconds = static_cast<double>(done) / 48000;
                state.sampleTime = done;
                ASSERT_TRUE(graph.startBlock(state, frames, nullptr, 0, nullptr));
                started.push_back(frames);
                done += frames;
                ++b;
                continue;
            }
            ASSERT_TRUE(graph.finishBlock(block.data(), 2));
            out.insert(out.end(), block.begin(), block.begin() + 2 * started.front());
            peaks.push_back(graph.blockPeak());
            started.erase(started.begin());
        }
    }
};

// However many threads share the blocks, however many blocks are in flight,
// and whichever thread runs which node, the graph computes the same samples,
// peaks and meters as on one.
TEST(GraphThreads, APoolOfAnySizeRendersTheSameBitsAsOneThread) {
    WideGraph alone;
    std::vector<float> expected;
    std::vector<double> expectedPeaks;
    alone.render(expected, expectedPeaks);
    float loudest = 0;
    for (const float x : expected) loudest = std::max(loudest, std::abs(x));
    ASSERT_GT(loudest, 0.1f);

    struct Case {
        std::size_t threads;
        std::size_t lanes;
    };
    for (const Case c : {Case{2, 1}, Case{3, 1}, Case{8, 1}, Case{2, 2}, Case{3, 5}, Case{8, 8}, Case{12, 3}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.lanes << " lanes");
        WorkerPool pool(c.threads);
        WideGraph spread;
        spread.graph.useWorkers(&pool, c.lanes);
        ASSERT_EQ(spread.graph.lanes(), c.lanes);
        std::vector<float> out;
        std::vector<double> peaks;
        spread.render(out, peaks, c.lanes);
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(peaks, expectedPeaks);
        EXPECT_EQ(spread.graph.meters(), alone.graph.meters());
        spread.graph.useWorkers(nullptr);
    }
}

// Without a pool there is one lane; with one, a block starts only into a
// free lane and only a started block finishes.
TEST(GraphThreads, BlocksStartIntoFreeLanesAndFinishInOrder) {
    WideGraph wide;
    std::vector<float> out(256);
    EXPECT_EQ(wide.graph.lanes(), 1u);
    EXPECT_FALSE(wide.graph.finishBlock(out.data(), 2));
    WorkerPool pool(3);
    wide.graph.useWorkers(&pool, 2);
    ASSERT_EQ(wide.graph.lanes(), 2u);
    EXPECT_TRUE(wide.graph.startBlock({}, 64, nullptr, 0, nullptr));
    EXPECT_TRUE(wide.graph.startBlock({}, 32, nullptr, 0, nullptr));
    EXPECT_FALSE(wide.graph.startBlock({}, 16, nullptr, 0, nullptr));
    EXPECT_TRUE(wide.graph.finishBlock(out.data(), 2));
    EXPECT_TRUE(wide.graph.startBlock({}, 16, nullptr, 0, nullptr));
    EXPECT_TRUE(wide.graph.finishBlock(out.data(), 2));
    EXPECT_TRUE(wide.graph.finishBlock(out.data(), 2));
    EXPECT_FALSE(wide.graph.finishBlock(out.data(), 2));
    for (const auto& plugin : wide.plugins) EXPECT_EQ(plugin->processCalls, 3);
    wide.graph.useWorkers(nullptr);
    EXPECT_EQ(wide.graph.lanes(), 1u);
}

// An owner that gives up with blocks in flight (a failed write, say) takes
// the pool back: the workers finish those blocks first, and the graph goes
// on one thread from there.
TEST(GraphThreads, TakingThePoolBackWithBlocksInFlightLetsTheWorkersFinishThem) {
    WideGraph wide;
    {
        WorkerPool pool(4);
        wide.graph.useWorkers(&pool, 3);
        for (int b = 0; b < 3; ++b) ASSERT_TRUE(wide.graph.startBlock({}, 128, nullptr, 0, nullptr));
        wide.graph.useWorkers(nullptr);
    }
    for (const auto& plugin : wide.plugins) EXPECT_EQ(plugin->processCalls, 3);
    std::vector<float> out(256);
    EXPECT_TRUE(wide.graph.process({}, 128, out.data(), nullptr, 0, 2, nullptr));
    for (const auto& plugin : wide.plugins) EXPECT_EQ(plugin->processCalls, 4);
}

// A plug-in that fails its block fails the block; every other node still ran.
TEST(GraphThreads, AFailingPlugInFailsTheSpreadBlockAfterEveryNodeRan) {
    WorkerPool pool(4);
    WideGraph wide;
    wide.graph.useWorkers(&pool);
    wide.plugins[3]->failProcess = true;
    std::vector<float> out(256);
    EXPECT_FALSE(wide.graph.process({}, 64, out.data(), nullptr, 0, 2, nullptr));
    for (const auto& plugin : wide.plugins) EXPECT_EQ(plugin->processCalls, 1);
    wide.plugins[3]->failProcess = false;
    EXPECT_TRUE(wide.graph.process({}, 64, out.data(), nullptr, 0, 2, nullptr));
    wide.graph.useWorkers(nullptr);
}

}  // namespace
}  // namespace vell
