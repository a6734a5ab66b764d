#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/scoped_denormals_off.h"
#include "engine/audio_graph.h"
#include "engine/fake_plugin.h"
#include "graph_blocks.h"
#include "protocol/graph_description_json.h"

namespace vell {
namespace {

using nlohmann::json;

constexpr double kRate = 48000;
constexpr int kFrames = 256;
constexpr double kPeriodNs = kFrames / kRate * 1e9;
constexpr int kPlugins = 16;

// A plug-in's feedback network after its last note, like a reverb's bank
// of eight combs per channel: every sample, each comb's state is multiplied
// by its feedback factor and the combs are summed into the output. Started
// below the smallest normal float, the states never reach zero: the factor
// rounds the smallest denormal back to itself, so without a flush the
// network computes on denormals for ever, as real tails can.
struct FeedbackTail {
    static constexpr std::size_t kCombs = 8;
    std::array<std::array<float, kCombs>, 2> state{};
    float feedback = 0.9995f;

    void render(const PortList& outputs, int frames) {
        for (std::size_t c = 0; c < state.size(); ++c) {
            float* out = outputs[0][c];
            std::array<float, kCombs>& combs = state[c];
            for (int i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (float& y : combs) {
                    y *= feedback;
                    sum += y;
                }
                out[i] = sum;
            }
        }
    }
};

// 16 stereo plug-ins playing decaying tails into a master bus at gain 0.7,
// in 256-frame blocks. range(0) = 1 holds the engine's denormal flush around
// the processing, as the render loop and the live callback do; 0 runs
// without it. range(1) = 1 starts the tails at 1e-38 (denormal from the
// first samples), 0 holds them at a normal level (feedback 1) as a yardstick.
void BM_DecayingTail(benchmark::State& state) {
    const bool flush = state.range(0) == 1;
    const bool denormal = state.range(1) == 1;
    std::vector<std::unique_ptr<test::FakePlugin>> instances;
    std::vector<FeedbackTail> tails(kPlugins);
    std::map<std::string, PluginInstance*> plugins;
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (int i = 0; i < kPlugins; ++i) {
        FeedbackTail& tail = tails[static_cast<std::size_t>(i)];
        for (auto& combs : tail.state) combs.fill(denormal ? 1e-38f : 0.25f);
        tail.feedback = denormal ? 0.9995f : 1.0f;
        auto plugin = std::make_unique<test::FakePlugin>(std::vector<int>{}, std::vector<int>{2});
        plugin->signal = test::FakePlugin::Signal::custom;
        plugin->render = [&tail](const PortList& outputs, int frames) { tail.render(outputs, frames); };
        const std::string slot = "p" + std::to_string(i);
        plugins[slot] = plugin.get();
        instances.push_back(std::move(plugin));
        nodes.push_back({{"id", slot}, {"kind", "plugin"}});
        connections.push_back({{"from", slot}, {"to", "master"}, {"gain", 0.7}});
    }
    AudioGraph graph;
    std::string error;
    if (!graph.compile(readGraphDescription({{"nodes", nodes}, {"connections", connections}, {"output", "master"}}), plugins, kFrames,
                       kRate, error, false)) {
        state.SkipWithError(error.c_str());
        return;
    }

    std::optional<ScopedDenormalsOff> denormalsOff;
    if (flush) denormalsOff.emplace();
    const double blockNs = processGraphBlocks(state, graph, kFrames, kRate);
    state.counters["ns_per_block"] = blockNs;
    state.counters["period_share"] = blockNs / kPeriodNs;
    // What the tail holds at the end: 0 once flushed, a denormal otherwise.
    state.counters["tail_level"] = static_cast<double>(tails[0].state[0][0]);
}
BENCHMARK(BM_DecayingTail)
    ->ArgNames({"flush", "denormal"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vell
