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
#include <utility>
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

// A graph both sides of the paired benchmark build: the slots with their
// plug-ins and the description that connects them.
struct PairedRig {
    std::vector<std::pair<std::string, json>> slots;
    json graph;
    std::string noteSlot;  // holds a chord on both sides when set
};

void connectStereo(json& connections, const std::string& from, const std::string& to) {
    for (int c = 0; c < 2; ++c) {
        connections.push_back({{"from", from}, {"fromChannel", c}, {"to", to}, {"toChannel", c}});
    }
}

json pluginNode(const std::string& slot) { return {{"id", slot}, {"kind", "plugin"}, {"slot", slot}}; }

// 64 slots of the plug-in that copies its input, each into the master bus.
PairedRig nullSlots() {
    PairedRig rig;
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (int i = 0; i < 64; ++i) {
        const std::string slot = numbered("null", i);
        rig.slots.emplace_back(slot, testPlugin(tp::kNull));
        nodes.push_back(pluginNode(slot));
        connectStereo(connections, slot, "master");
    }
    rig.graph = {{"connections", connections}, {"nodes", nodes}, {"output", "master"}};
    return rig;
}

bool scannedZam(const char* bundle, json& plugin, std::string& error) {
    std::vector<PluginDescriptor> classes;
    if (!scanVst3Module(std::string("/usr/lib/vst3/") + bundle, classes, error) || classes.empty()) {
        error = std::string(bundle) + " cannot be scanned: " + error;
        return false;
    }
    plugin = descriptorToJson(classes.front());
    return true;
}

// 65 slots: the example synth, holding a chord, into 32 chains of ZamComp
// then ZamEQ2, all mixed into the master bus.
bool synthIntoZamChains(PairedRig& rig, std::string& error) {
    json comp;
    json eq;
    if (!scannedZam("ZamComp.vst3", comp, error) || !scannedZam("ZamEQ2.vst3", eq, error)) return false;
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}, pluginNode("synth")});
    json connections = json::array();
    rig.slots.emplace_back("synth", json{{"format", "vst3"},
                                         {"path", tp::bundlePath(tp::kExampleSynth.bundle)},
                                         {"uid", tp::kExampleSynth.uid()}});
    for (int i = 0; i < 32; ++i) {
        const std::string c = numbered("comp", i);
        const std::string e = numbered("eq", i);
        rig.slots.emplace_back(c, comp);
        rig.slots.emplace_back(e, eq);
        nodes.push_back(pluginNode(c));
        nodes.push_back(pluginNode(e));
        // Both effects are mono: the synth's left channel in, the
        // equaliser's output to both sides of the master.
        connections.push_back({{"from", "synth"}, {"fromChannel", 0}, {"to", c}, {"toChannel", 0}});
        connections.push_back({{"from", c}, {"fromChannel", 0}, {"to", e}, {"toChannel", 0}});
        for (int side = 0; side < 2; ++side) {
            connections.push_back({{"from", e}, {"fromChannel", 0}, {"to", "master"}, {"toChannel", side}});
        }
    }
    rig.graph = {{"connections", connections}, {"nodes", nodes}, {"output", "master"}};
    rig.noteSlot = "synth";
    return true;
}

constexpr std::uint8_t kChord[] = {48, 55, 60, 64};

// The callback against the same graph processed offline, one device period
// at a time. The session plays `rig` from its requests; the graph it plays
// is also processed directly, block after block as a render does, with the
// very instances and buffers the callback uses; and an AudioGraph compiled
// from the same description over other instances of the same classes,
// prepared like the session's for its largest block, renders the same
// periods. Rounds of a few hundred periods rotate between the three, so
// that each round runs them under the same load.
//   ratio: the median over the rounds of the callback's cost over its own
//     graph's: what the live path adds to the graph's work per block.
//   ratio_separate: the same against the separately built graph, which
//     adds how the two graphs' buffers and instances happen to lie in
//     memory, and the live handshake of each plug-in call.
//   callback_us, graph_us, separate_us: the best round's cost per period.
void callbackAgainstOfflineGraph(benchmark::State& state, const PairedRig& rig, int periodsPerRound) {
    constexpr int kRounds = 41;
    QuietStdout quiet;
    ProtocolWriter writer;
    Session session(writer);
    for (const auto& [slot, plugin] : rig.slots) load(session, slot, plugin);
    session.handle({{"id", 2}, {"op", "engine"}, {"action", "graph"}, {"payload", rig.graph}});
    session.handle(playingTransport());

    std::string error;
    std::vector<std::unique_ptr<PluginInstance>> instances;
    std::map<std::string, PluginInstance*> plugins;
    for (const auto& [slot, plugin] : rig.slots) {
        PluginDescriptor descriptor;
        if (!descriptorFromJson(plugin, descriptor, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        instances.push_back(createPluginInstance(descriptor, error));
        if (instances.back() == nullptr ||
            !instances.back()->activate(Session::kDefaultRate, Session::kMaxBlock, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        plugins[slot] = instances.back().get();
    }
    AudioGraph graph;
    if (!graph.compile(readGraphDescription(rig.graph), plugins, Session::kMaxBlock, Session::kDefaultRate, error,
                       false)) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (!rig.noteSlot.empty()) {
        std::vector<MidiMessage>* notes = graph.midiFor(rig.noteSlot);
        for (const std::uint8_t note : kChord) {
            session.handle({{"op", "midiNow"}, {"slot", rig.noteSlot}, {"bytes", {0x90, note, 100}}});
            MidiMessage message;
            message.bytes = {0x90, note, 100};
            message.size = 3;
            notes->push_back(message);
        }
    }
    AudioGraph* played = session.playedGraph();
    if (played == nullptr) {
        state.SkipWithError("the session plays no graph");
        return;
    }
    TransportTimeline timeline;
    timeline.playing = true;
    std::vector<float> buffer(2 * kPeriodFrames);
    std::int64_t done = 0;
    // The cost per period of `periodsPerRound` blocks of `offline` processed directly.
    const auto offlineRound = [&](AudioGraph& offline) {
        const auto start = std::chrono::steady_clock::now();
        for (int p = 0; p < periodsPerRound; ++p, done += kPeriodFrames) {
            const TransportState transport =
                timeline.at(static_cast<double>(done) * 1000.0 / Session::kDefaultRate, done);
            offline.process(transport, kPeriodFrames, buffer.data(), nullptr, 0, 2, &timeline);
        }
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / periodsPerRound;
    };
    std::vector<double> callbackRounds;
    std::vector<double> ownRounds;
    std::vector<double> separateRounds;
    std::vector<double> ratios;
    std::vector<double> separateRatios;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            // The callback and its own graph each run after the separate
            // graph, so that both find the caches in the same state.
            const double separateBefore = offlineRound(graph);
            const auto start = std::chrono::steady_clock::now();
            for (int p = 0; p < periodsPerRound; ++p) session.render(buffer.data(), kPeriodFrames);
            benchmark::ClobberMemory();
            const double live =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / periodsPerRound;
            const double separate = (separateBefore + offlineRound(graph)) / 2;
            const double own = offlineRound(*played);
            callbackRounds.push_back(live);
            ownRounds.push_back(own);
            separateRounds.push_back(separate);
            ratios.push_back(live / own);
            separateRatios.push_back(live / separate);
        }
    }
    const auto best = [](const std::vector<double>& rounds) { return *std::min_element(rounds.begin(), rounds.end()); };
    const auto median = [](std::vector<double> values) {
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    };
    state.counters["callback_us"] = best(callbackRounds) * 1e6;
    state.counters["graph_us"] = best(ownRounds) * 1e6;
    state.counters["separate_us"] = best(separateRounds) * 1e6;
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_separate"] = median(separateRatios);
    session.shutdownAll();
}

void BM_CallbackAgainstOfflineGraph(benchmark::State& state) {
    installHostContext();
    callbackAgainstOfflineGraph(state, nullSlots(), 250);
}
BENCHMARK(BM_CallbackAgainstOfflineGraph)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CallbackAgainstOfflineZamChains(benchmark::State& state) {
    installHostContext();
    PairedRig rig;
    std::string error;
    if (!synthIntoZamChains(rig, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    callbackAgainstOfflineGraph(state, rig, 60);
}
BENCHMARK(BM_CallbackAgainstOfflineZamChains)->Iterations(1)->Unit(benchmark::kMillisecond);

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
