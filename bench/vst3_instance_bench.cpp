// The VST3 instance's own cost per block: MIDI conversion, parameter queues,
// process context and bus copies around a processor that does next to
// nothing (the test plug-ins' null class, which copies its input and reads
// its events and parameters). The yardstick is the same processor driven
// directly: its own buffers, the block's notes and points handed over
// already in VST3 form, nothing else. "ratio" is the instance's time per
// block over the yardstick's; "overhead_ns" their difference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/transport_state.h"
#include "plugin/plugin_instance.h"
#include "plugins/loaded_plugin.h"
#include "plugins/test_plugins.h"

namespace vell {
namespace {

namespace tp = testplugins;

// Load 0: audio only. Load 1: a busy block: 16 notes struck and released,
// 8 mapped-or-not controllers, pitch bend, and 8 automation points.
struct Traffic {
    std::vector<MidiMessage> midi;
    std::vector<ParameterPoint> points;
};

Traffic traffic(int load, int frames) {
    Traffic t;
    if (load == 0) return t;
    auto at = [frames](int i, int of) { return static_cast<std::int32_t>(static_cast<long>(i) * frames / of); };
    for (int i = 0; i < 16; ++i) {
        const auto key = static_cast<std::uint8_t>(48 + i);
        t.midi.push_back({{0x90, key, 100}, 3, at(i, 32)});
        t.midi.push_back({{0x80, key, 0}, 3, at(i + 16, 32)});
    }
    for (int i = 0; i < 8; ++i) t.midi.push_back({{0xB0, static_cast<std::uint8_t>(i), 64}, 3, at(i, 8)});
    t.midi.push_back({{0xE0, 0, 0x40}, 3, at(1, 2)});
    for (int i = 0; i < 8; ++i) {
        t.points.push_back({tp::param::kNullFirst + static_cast<std::uint32_t>(i), 0.5, at(i, 8)});
    }
    return t;
}

std::unique_ptr<PluginInstance> nullInstance(int frames, std::string& error) {
    PluginDescriptor descriptor;
    descriptor.path = tp::bundlePath(tp::kNullBundle);
    descriptor.uid = tp::kNull.uid();
    auto plugin = createPluginInstance(descriptor, error);
    if (plugin && !plugin->activate(48000, frames, error)) plugin.reset();
    return plugin;
}

// One block of the null processor driven directly with the same notes and
// points. (It has no MIDI mapping: the instance drops the controllers.)
void processDirectly(test::LoadedPlugin& direct, const Traffic& t, int frames) {
    for (const MidiMessage& m : t.midi) {
        const int type = m.bytes[0] & 0xF0;
        if (type == 0x90 || type == 0x80) {
            direct.note(m.sampleOffset, type == 0x90, static_cast<Steinberg::int16>(m.bytes[1]), 100 / 127.0f);
        }
    }
    for (const ParameterPoint& p : t.points) direct.point(p.id, p.sampleOffset, p.value);
    direct.process(frames);
}

// Nanoseconds per block of the null processor driven directly.
double processorAloneNs(const Traffic& t, int frames, std::int64_t blocks) {
    test::LoadedPlugin direct(tp::kNull);
    if (!direct.ok() || !direct.activate(48000, frames, Steinberg::Vst::kSample32, Steinberg::Vst::kRealtime)) {
        return 0;
    }
    for (int i = 0; i < 100; ++i) processDirectly(direct, t, frames);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < blocks; ++i) processDirectly(direct, t, frames);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(blocks);
}

void BM_Vst3InstanceBlock(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    std::string error;
    auto plugin = nullInstance(frames, error);
    if (!plugin) {
        state.SkipWithError(error.c_str());
        return;
    }
    const Traffic t = traffic(static_cast<int>(state.range(1)), frames);
    std::vector<float> inLeft(static_cast<std::size_t>(frames), 0.25f), inRight(inLeft);
    std::vector<float> outLeft(inLeft.size()), outRight(inLeft.size());
    const PortList inputs = {{inLeft.data(), inRight.data()}};
    const PortList outputs = {{outLeft.data(), outRight.data()}};
    TransportState transport;
    transport.playing = true;
    for (auto _ : state) {
        if (!plugin->processAudio(t.midi, t.points, transport, inputs, outputs, frames)) {
            state.SkipWithError("processAudio failed");
            return;
        }
        transport.sampleTime += frames;
        benchmark::DoNotOptimize(outLeft.data());
    }
    const std::int64_t blocks = std::max<std::int64_t>(state.iterations(), 1000);
    const double alone = processorAloneNs(t, frames, blocks);
    // What the instance took per block, measured the same way as the yardstick.
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < blocks; ++i) plugin->processAudio(t.midi, t.points, transport, inputs, outputs, frames);
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    const double host = elapsed.count() / static_cast<double>(blocks);
    state.counters["instance_ns"] = host;
    state.counters["processor_ns"] = alone;
    state.counters["overhead_ns"] = host - alone;
    state.counters["ratio"] = alone > 0 ? host / alone : 0;
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_Vst3InstanceBlock)
    ->ArgNames({"frames", "busy"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({2048, 0})
    ->Args({2048, 1});

}  // namespace
}  // namespace vell
