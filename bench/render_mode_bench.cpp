#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "bench_host.h"
#include "render/render_mode.h"
#include "core/transport_state.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugin/plugin_instance.h"
#include "plugins/loaded_plugin.h"
#include "plugins/test_plugins.h"
#include "quiet_stdout.h"
#include "render_request_json.h"

// An offline render of 16 instrument tracks through buses, against the same
// plug-ins driven directly: the render's speed as a multiple of real time,
// and the share of its time that is the host's rather than the plug-ins'.
// "Directly" twice over: through the host's plug-in instances without a
// graph, and as bare VST3 processors. Times are processor time of the one
// thread that renders, the best of the iterations: other work on the machine
// only ever adds to them.
namespace vell {
namespace {

using nlohmann::json;
// Processor time of the calling thread, on which a render runs whole: other
// work on the machine then slows the figures less than it would wall time.
double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

constexpr double kRate = 48000;
constexpr int kBlock = 512;
constexpr std::int64_t kFrames = 60 * 48000;
constexpr int kTracks = 16;
constexpr int kGroups = 4;

// Track t plays a quarter-second note every half second, a little after the
// tracks before it.
struct Note {
    std::int64_t frame;
    MidiMessage message;
};
std::vector<Note> trackNotes(int track) {
    std::vector<Note> notes;
    const auto pitch = static_cast<std::uint8_t>(48 + track);
    for (std::int64_t on = 1000 * track; on + 12000 < kFrames; on += 24000) {
        notes.push_back({on, {{0x90, pitch, 100}, 3, 0}});
        notes.push_back({on + 12000, {{0x80, pitch, 0}, 3, 0}});
    }
    return notes;
}

// Appends rather than concatenating: GCC 12 warns falsely (-Wrestrict) about
// operator+ on a literal and a temporary string.
std::string trackSlot(int track) { return numbered("t", track); }
std::string groupId(int group) { return numbered("g", group); }

json stereoConnections(const std::string& from, const std::string& to) {
    return json::array({{{"from", from}, {"to", to}, {"fromChannel", 0}, {"toChannel", 0}},
                        {{"from", from}, {"to", to}, {"fromChannel", 1}, {"toChannel", 1}}});
}

// A track's "plugin" object for a test class.
json pluginJson(const testplugins::ClassInfo& info) {
    return {{"format", "vst3"},
            {"path", testplugins::bundlePath(info.bundle)},
            {"uid", info.uid()},
            {"name", info.name}};
}

// 16 tracks into four group buses into a master bus.
json renderRequest(const testplugins::ClassInfo& instrument, std::int64_t frames, const std::string& outPath) {
    const json plugin = pluginJson(instrument);
    json tracks = json::array();
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (int group = 0; group < kGroups; ++group) {
        nodes.push_back({{"id", groupId(group)}, {"kind", "bus"}});
        for (const json& c : stereoConnections(groupId(group), "master")) connections.push_back(c);
    }
    for (int t = 0; t < kTracks; ++t) {
        json events = json::array();
        for (const Note& note : trackNotes(t)) {
            events.push_back({{"seconds", static_cast<double>(note.frame) / kRate},
                              {"bytes", {note.message.bytes[0], note.message.bytes[1], note.message.bytes[2]}}});
        }
        tracks.push_back({{"slot", trackSlot(t)}, {"plugin", plugin}, {"events", events}});
        nodes.push_back({{"id", trackSlot(t)}, {"kind", "plugin"}});
        for (const json& c : stereoConnections(trackSlot(t), groupId(t % kGroups))) connections.push_back(c);
    }
    return benchRenderRequest(tracks, nodes, connections, frames, outPath);
}

// Processor seconds of the whole render mode on one thread, its progress
// lines sent to /dev/null; negative when it failed.
double renderSeconds(const std::string& requestPath) {
    const QuietStdout quiet;
    const double start = threadSeconds();
    const int status = runRenderMode({"--request", requestPath, "--jobs", "1"});
    const double took = threadSeconds() - start;
    return status == 0 ? took : -1;
}

// Seconds to run every track's notes in blocks of the render's length
// through play(track, midi, frames), which returns false on failure;
// negative when it failed.
template <typename Play>
double timeBlocks(Play&& play) {
    std::vector<std::vector<Note>> notes;
    for (int t = 0; t < kTracks; ++t) notes.push_back(trackNotes(t));
    std::vector<std::size_t> next(kTracks, 0);
    std::vector<MidiMessage> midi;
    midi.reserve(64);
    const double start = threadSeconds();
    for (std::int64_t done = 0; done < kFrames; done += kBlock) {
        const int frames = static_cast<int>(std::min<std::int64_t>(kBlock, kFrames - done));
        for (std::size_t t = 0; t < notes.size(); ++t) {
            midi.clear();
            for (; next[t] < notes[t].size() && notes[t][next[t]].frame < done + frames; ++next[t]) {
                MidiMessage message = notes[t][next[t]].message;
                message.sampleOffset = static_cast<std::int32_t>(notes[t][next[t]].frame - done);
                midi.push_back(message);
            }
            if (!play(t, done, midi, frames)) return -1;
        }
    }
    return threadSeconds() - start;
}

// The same instruments and notes through the host's plug-in instances, with
// no graph around them.
double instancesAloneSeconds(const testplugins::ClassInfo& instrument) {
    PluginDescriptor descriptor;
    std::string error;
    if (!descriptorFromJson(pluginJson(instrument), descriptor, error)) return -1;
    std::vector<std::unique_ptr<PluginInstance>> instances;
    for (int t = 0; t < kTracks; ++t) {
        instances.push_back(createPluginInstance(descriptor, error));
        if (instances.back() == nullptr) return -1;
        instances.back()->setOffline(true);
        if (!instances.back()->activate(kRate, kBlock, error)) return -1;
    }
    std::vector<std::vector<float>> buffers(2, std::vector<float>(kBlock));
    const PortList outputs{{buffers[0].data(), buffers[1].data()}};
    const PortList inputs;
    const std::vector<ParameterPoint> parameters;
    TransportState transport;
    transport.playing = true;
    return timeBlocks([&](std::size_t t, std::int64_t done, const std::vector<MidiMessage>& midi, int frames) {
        transport.seconds = static_cast<double>(done) / kRate;
        transport.sampleTime = done;
        const bool ok = instances[t]->processAudio(midi, parameters, transport, inputs, outputs, frames);
        benchmark::DoNotOptimize(buffers[0].data());
        return ok;
    });
}

// The same processors driven directly, their notes handed over as VST3
// events: the plug-ins' own share of the render.
double processorsAloneSeconds(const testplugins::ClassInfo& instrument) {
    std::vector<std::unique_ptr<test::LoadedPlugin>> processors;
    for (int t = 0; t < kTracks; ++t) {
        processors.push_back(std::make_unique<test::LoadedPlugin>(instrument));
        if (!processors.back()->ok() || !processors.back()->activate(kRate, kBlock)) return -1;
    }
    return timeBlocks([&](std::size_t t, std::int64_t, const std::vector<MidiMessage>& midi, int frames) {
        for (const MidiMessage& message : midi) {
            processors[t]->note(message.sampleOffset, (message.bytes[0] & 0xF0) == 0x90,
                                static_cast<Steinberg::int16>(message.bytes[1]), message.bytes[2] / 127.0f);
        }
        return processors[t]->process(frames) == Steinberg::kResultOk;
    });
}

// range(0): 0 plays the test instrument, whose signal is nearly free, so
// that the host's own costs stand out; 1 the example synth.
void BM_RenderSixteenInstrumentTracks(benchmark::State& state) {
    const testplugins::ClassInfo& instrument =
        state.range(0) == 0 ? testplugins::kInstrument : testplugins::kExampleSynth;
    installHostContext();
    char folder[] = "/tmp/vell_render_bench_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string outPath = std::string(folder) + "/out.raw";
    const std::string fullRequest = std::string(folder) + "/full.json";
    const std::string loadRequest = std::string(folder) + "/load.json";
    std::ofstream(fullRequest) << renderRequest(instrument, kFrames, outPath).dump();
    // One frame: loading, activation, compile and the file, without the loop.
    std::ofstream(loadRequest) << renderRequest(instrument, 1, outPath).dump();

    double full = 1e300;
    double load = 1e300;
    double instances = 1e300;
    double alone = 1e300;
    for (auto _ : state) {
        const double render = renderSeconds(fullRequest);
        const double loadOnly = renderSeconds(loadRequest);
        const double throughInstances = instancesAloneSeconds(instrument);
        const double processors = processorsAloneSeconds(instrument);
        if (render < 0 || loadOnly < 0 || throughInstances < 0 || processors < 0) {
            state.SkipWithError("render failed");
            break;
        }
        state.SetIterationTime(render);
        full = std::min(full, render);
        load = std::min(load, loadOnly);
        instances = std::min(instances, throughInstances);
        alone = std::min(alone, processors);
    }
    for (const std::string& path : {outPath, fullRequest, loadRequest}) std::remove(path.c_str());
    ::rmdir(folder);
    if (full == 1e300) return;
    state.counters["x_realtime"] = static_cast<double>(kFrames) / kRate / full;
    state.counters["load_ms"] = load * 1e3;
    state.counters["plugins_alone_ms"] = alone * 1e3;
    state.counters["instances_alone_ms"] = instances * 1e3;
    // The host: everything but the plug-ins' own processing, for the whole
    // mode and for its block loop alone; and the part of the loop's share
    // that is the graph, the loop and the file rather than the instances.
    state.counters["host_share_percent"] = 100.0 * (full - alone) / full;
    state.counters["loop_host_share_percent"] = 100.0 * (full - load - alone) / (full - load);
    state.counters["graph_share_percent"] = 100.0 * (full - load - instances) / (full - load);
}
BENCHMARK(BM_RenderSixteenInstrumentTracks)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell
