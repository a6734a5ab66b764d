// The session engine in process: MIDI requests handled while the audio
// callback runs, the callback's cost per device period awake and asleep, and
// the time to load a real third-party effect.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <map>
#include <memory>
#include <vector>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "bench_host.h"
#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugins/test_plugins.h"
#include "protocol/graph_description_json.h"
#include "quiet_stdout.h"
#include "session/session.h"
#include "vst3/module_scan.h"

namespace vell {
namespace {

using nlohmann::json;
namespace tp = testplugins;

constexpr int kPeriodFrames = 256;
constexpr double kPeriodSeconds = kPeriodFrames / Session::kDefaultRate;

json testPlugin(const tp::ClassInfo& info) {
    return {{"format", "vst3"}, {"path", tp::bundlePath(info.bundle)}, {"uid", info.uid()}};
}

void load(Session& session, const std::string& slot, const json& plugin) {
    session.handle({{"id", 1}, {"op", "load"}, {"slot", slot}, {"plugin", plugin}});
}

json playingTransport() {
    return {{"op", "transport"},
            {"playing", true},
            {"seconds", 0},
            {"timeline", json::array({{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}})}};
}

// Stands in for the device: one callback per period, on its own thread.
class DeviceThread {
public:
    explicit DeviceThread(Session& session)
        : thread_([this, &session] {
              std::vector<float> buffer(2 * kPeriodFrames);
              auto next = std::chrono::steady_clock::now();
              while (running_.load(std::memory_order_acquire)) {
                  std::fill(buffer.begin(), buffer.end(), 0.0f);
                  session.render(buffer.data(), kPeriodFrames);
                  next += std::chrono::microseconds(5333);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~DeviceThread() {
        running_.store(false, std::memory_order_release);
        thread_.join();
    }
    DeviceThread(const DeviceThread&) = delete;
    DeviceThread& operator=(const DeviceThread&) = delete;

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Fire-and-forget "midi" requests of 256 events handled while the callback
// drains the queue; with `parse`, each is parsed from its line first, as the
// request reader does. Every 31st request cancels what is still queued, so
// the ring never refuses one.
void midiRequests(benchmark::State& state, bool parse) {
    installHostContext();
    QuietStdout quiet;
    ProtocolWriter writer;
    Session session(writer);
    load(session, "rec", testPlugin(tp::kNull));
    session.handle(playingTransport());
    json events = json::array();
    for (int i = 0; i < 256; ++i) events.push_back({{"pageMs", 0.0}, {"bytes", {0x90, 36 + i % 64, 100}}});
    const json request = {{"op", "midi"}, {"slot", "rec"}, {"events", events}};
    const std::string line = request.dump();
    const json cancel = {{"op", "cancel"}, {"slot", "rec"}};
    DeviceThread device(session);
    std::int64_t sent = 0;
    for (auto _ : state) {
        if (parse) {
            session.handle(json::parse(line));
        } else {
            session.handle(request);
        }
        if (++sent % 31 == 0) session.handle(cancel);
    }
    state.SetItemsProcessed(state.iterations());
    session.shutdownAll();
}

void BM_MidiLinesWhileAudioRuns(benchmark::State& state) { midiRequests(state, true); }
void BM_MidiRequestsWhileAudioRuns(benchmark::State& state) { midiRequests(state, false); }
BENCHMARK(BM_MidiLinesWhileAudioRuns)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MidiRequestsWhileAudioRuns)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One device period of the callback with 64 slots of a plug-in that copies
// its input, all mixed into the master bus by the default graph. The counter
// core_percent is the share of one core the callback takes at 48 kHz.
void renderPeriods(benchmark::State& state, bool playing) {
    installHostContext();
    QuietStdout quiet;
    ProtocolWriter writer;
    Session session(writer);
    for (int i = 0; i < 64; ++i) load(session, "null" + std::to_string(i), testPlugin(tp::kNull));
    if (playing) session.handle(playingTransport());
    std::vector<float> buffer(2 * kPeriodFrames);
    // A stopped, silent engine falls asleep after half a second.
    for (int i = 0; i < 200; ++i) session.render(buffer.data(), kPeriodFrames);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        session.render(buffer.data(), kPeriodFrames);
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.counters["core_percent"] =
        100.0 * spent.count() / (static_cast<double>(state.iterations()) * kPeriodSeconds);
    session.shutdownAll();
}

void BM_CallbackAwake64Slots(benchmark::State& state) { renderPeriods(state, true); }
void BM_CallbackAsleep64Slots(benchmark::State& state) { renderPeriods(state, false); }
BENCHMARK(BM_CallbackAwake64Slots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackAsleep64Slots)->Unit(benchmark::kNanosecond);

// The callback against the same graph processed offline: 64 slots of the
// plug-in that copies its input into the master bus, one device period at a
// time, the best of several rounds that alternate between the session's
// callback and an AudioGraph of 64 other instances of the class in the same
// layout, prepared like the session's for its largest block. ratio is the
// callback's cost per period over the graph's per block.
void BM_CallbackAgainstOfflineGraph(benchmark::State& state) {
    constexpr int kSlots = 64;
    constexpr int kPeriods = 2000;
    installHostContext();
    QuietStdout quiet;
    ProtocolWriter writer;
    Session session(writer);
    for (int i = 0; i < kSlots; ++i) load(session, "null" + std::to_string(i), testPlugin(tp::kNull));
    session.handle(playingTransport());

    PluginDescriptor descriptor;
    std::string error;
    if (!descriptorFromJson(testPlugin(tp::kNull), descriptor, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<std::unique_ptr<PluginInstance>> instances;
    std::map<std::string, PluginInstance*> plugins;
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (int i = 0; i < kSlots; ++i) {
        const std::string slot = "null" + std::to_string(i);
        instances.push_back(createPluginInstance(descriptor, error));
        if (instances.back() == nullptr || !instances.back()->activate(Session::kDefaultRate, Session::kMaxBlock, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        plugins[slot] = instances.back().get();
        nodes.push_back({{"id", slot}, {"kind", "plugin"}});
        for (int c = 0; c < 2; ++c) {
            connections.push_back({{"from", slot}, {"fromChannel", c}, {"to", "master"}, {"toChannel", c}});
        }
    }
    AudioGraph graph;
    if (!graph.compile(readGraphDescription({{"nodes", nodes}, {"connections", connections}, {"output", "master"}}),
                       plugins, Session::kMaxBlock, Session::kDefaultRate, error, false)) {
        state.SkipWithError(error.c_str());
        return;
    }
    TransportTimeline timeline;
    timeline.playing = true;
    std::vector<float> buffer(2 * kPeriodFrames);
    double callback = 1e300;
    double offline = 1e300;
    std::int64_t done = 0;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            auto start = std::chrono::steady_clock::now();
            for (int p = 0; p < kPeriods; ++p) session.render(buffer.data(), kPeriodFrames);
            const std::chrono::duration<double> live = std::chrono::steady_clock::now() - start;
            start = std::chrono::steady_clock::now();
            for (int p = 0; p < kPeriods; ++p, done += kPeriodFrames) {
                const TransportState transport = timeline.at(static_cast<double>(done) * 1000.0 / Session::kDefaultRate, done);
                graph.process(transport, kPeriodFrames, buffer.data(), nullptr, 0, 2, &timeline);
            }
            const std::chrono::duration<double> graphTime = std::chrono::steady_clock::now() - start;
            benchmark::ClobberMemory();
            callback = std::min(callback, live.count() / kPeriods);
            offline = std::min(offline, graphTime.count() / kPeriods);
        }
    }
    state.counters["callback_us"] = callback * 1e6;
    state.counters["graph_us"] = offline * 1e6;
    state.counters["ratio"] = callback / offline;
    session.shutdownAll();
}
BENCHMARK(BM_CallbackAgainstOfflineGraph)->Iterations(1)->Unit(benchmark::kMillisecond);

// "load" of a zam-plugins compressor into one slot again and again: module,
// instance, activation, graph and the swap, with the replaced one released.
void BM_LoadZamEffect(benchmark::State& state) {
    installHostContext();
    std::vector<PluginDescriptor> classes;
    std::string error;
    if (!scanVst3Module("/usr/lib/vst3/ZamComp.vst3", classes, error) || classes.empty()) {
        state.SkipWithError(("ZamComp cannot be scanned: " + error).c_str());
        return;
    }
    const json plugin = descriptorToJson(classes.front());
    QuietStdout quiet;
    ProtocolWriter writer;
    Session session(writer);
    for (auto _ : state) load(session, "comp", plugin);
    session.shutdownAll();
}
BENCHMARK(BM_LoadZamEffect)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell
