#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "engine/fake_plugin.h"
#include "graph_blocks.h"
#include "protocol/graph_description_json.h"

namespace vell {
namespace {

using nlohmann::json;

constexpr double kRate = 48000;
constexpr double kPeriodNs = 256.0 / kRate * 1e9;  // one 256-frame device period

// Appends rather than concatenating: GCC 12 at -O3 warns falsely (-Wrestrict)
// about operator+ on a literal and a temporary string.
std::string nodeId(int index) {
    std::string id = "n";
    id += std::to_string(index);
    return id;
}

json node(const std::string& id, const char* kind) {
    return {{"id", id}, {"kind", kind}};
}

json edge(int from, int to, int channel, double gain) {
    return {{"from", nodeId(from)},
            {"to", nodeId(to)},
            {"fromChannel", channel},
            {"toChannel", channel},
            {"gain", gain}};
}

// The cost of copying each connection's block with memcpy between the same
// buffers the graph mixes: the memory traffic a mix cannot beat by much.
double memcpyNsPerBlock(const AudioGraph& graph, std::size_t frames) {
    double best = 1e300;
    for (int round = 0; round < 20; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (const AudioGraph::Edge& e : graph.edges()) {
            std::memcpy(graph.nodeStates()[e.to].inputs[e.toBus][e.toChannel],
                        graph.nodeStates()[e.from].outputs[e.fromBus][e.fromChannel], frames * sizeof(float));
        }
        benchmark::ClobberMemory();
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Runs `graph` in blocks of `frames` and reports the cost per frame and
// connection, the share of a 256-frame period at 48 kHz, and how the mix
// compares with memcpy of the same blocks.
void runGraph(benchmark::State& state, AudioGraph& graph, int frames) {
    const double blockNs = processGraphBlocks(state, graph, frames, kRate);
    const auto n = static_cast<double>(frames);
    const auto connections = static_cast<double>(graph.edges().size());
    const double copyNs = memcpyNsPerBlock(graph, static_cast<std::size_t>(frames));
    state.counters["ns_per_frame_connection"] = blockNs / (n * connections);
    state.counters["memcpy_ns_per_frame_connection"] = copyNs / (n * connections);
    state.counters["vs_memcpy"] = blockNs / copyNs;
    // The same work per frame, for the 256 frames of one device period.
    state.counters["period_share_256"] = blockNs / n * 256.0 / kPeriodNs;
}

// (a) 256 stereo buses and 4096 connections between them, every node feeding
// later ones only; range(1) = 1 mixes at unit gain, 0 at gain 0.5.
void BM_GraphBusMix(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const double gain = state.range(1) == 1 ? 1.0 : 0.5;
    json nodes = json::array();
    for (int i = 0; i < 256; ++i) nodes.push_back(node(nodeId(i), "bus"));
    json connections = json::array();
    std::mt19937 random(7);
    while (connections.size() < 4096) {
        const int from = static_cast<int>(random() % 255);
        const int to = from + 1 + static_cast<int>(random() % static_cast<unsigned>(255 - from));
        connections.push_back(edge(from, to, static_cast<int>(random() % 2), gain));
    }
    AudioGraph graph;
    std::string error;
    if (!graph.compile(readGraphDescription({{"nodes", nodes}, {"connections", connections}, {"output", "n255"}}), {}, frames,
                       kRate, error, false)) {
        state.SkipWithError(error.c_str());
        return;
    }
    runGraph(state, graph, frames);
}
BENCHMARK(BM_GraphBusMix)->Args({256, 1})->Args({2048, 1})->Args({2048, 0})->Unit(benchmark::kMicrosecond);

// 64 trivial stereo plug-ins into a stereo master bus, each with one
// automation lane when `automated`; false when compile fails.
bool compileFakePlugins(AudioGraph& graph, std::vector<std::unique_ptr<test::FakePlugin>>& instances, int frames,
                        bool automated, std::string& error) {
    std::map<std::string, PluginInstance*> plugins;
    json nodes = json::array({node("n64", "bus")});
    json connections = json::array();
    for (int i = 0; i < 64; ++i) {
        const std::string slot = nodeId(i);
        instances.push_back(std::make_unique<test::FakePlugin>());
        instances.back()->recordParameters = false;
        plugins[slot] = instances.back().get();
        json plugin = node(slot, "plugin");
        if (automated) {
            plugin["automation"] = {{{"id", i}, {"points", {{{"seconds", 0}, {"value", 0}}, {{"seconds", 600}, {"value", 1}}}}}};
        }
        nodes.push_back(plugin);
        connections.push_back(edge(i, 64, 0, 1));
        connections.push_back(edge(i, 64, 1, 1));
    }
    return graph.compile(readGraphDescription({{"nodes", nodes}, {"connections", connections}, {"output", "n64"}}),
                         plugins, frames, kRate, error, false);
}

// (b) 64 trivial stereo plug-ins, each with one automation lane, into a
// stereo master bus.
void BM_GraphAutomatedPlugins(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<test::FakePlugin>> instances;
    AudioGraph graph;
    std::string error;
    if (!compileFakePlugins(graph, instances, frames, true, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    runGraph(state, graph, frames);
}
BENCHMARK(BM_GraphAutomatedPlugins)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);


// (c) What one automation lane costs per frame: graph (b) against the same
// graph without lanes, a block of each in turn in one run. The figure should
// not depend on the block's length.
void BM_AutomationLanePerFrame(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<test::FakePlugin>> instances;
    AudioGraph automated;
    AudioGraph plain;
    std::string error;
    if (!compileFakePlugins(automated, instances, frames, true, error) ||
        !compileFakePlugins(plain, instances, frames, false, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<float> out(static_cast<std::size_t>(2 * frames));
    TransportTimeline timeline;
    TransportState transport;
    transport.playing = true;
    std::chrono::duration<double, std::nano> automatedNs{0};
    std::chrono::duration<double, std::nano> plainNs{0};
    std::int64_t done = 0;
    for (auto _ : state) {
        transport.seconds = static_cast<double>(done) / kRate;
        transport.sampleTime = done;
        for (AudioGraph* graph : {&automated, &plain}) {
            const auto start = std::chrono::steady_clock::now();
            if (!graph->process(transport, frames, out.data(), nullptr, 0, 2, &timeline)) {
                state.SkipWithError("process failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            (graph == &plain ? plainNs : automatedNs) += std::chrono::steady_clock::now() - start;
        }
        done += frames;
    }
    const auto laneFrames = static_cast<double>(state.iterations()) * frames * 64.0;
    state.counters["lane_ns_per_frame"] = (automatedNs - plainNs).count() / laneFrames;
    state.counters["vs_plain"] = automatedNs / plainNs;
}
BENCHMARK(BM_AutomationLanePerFrame)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vell
