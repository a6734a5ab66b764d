// The host's cost around its plug-ins in an offline render: 16 plug-in
// nodes processed through the graph into a master bus, against the same 16
// instances driven by a bare loop in the same run. The ratio graph / bare is
// what the host adds; host_ns_per_node_frame is that difference spread over
// every node and frame.
//
// Times are processor time of the one thread that renders, in rounds that
// alternate between the two: other work on the machine only ever adds to
// them. graph_ms and bare_ms are the best rounds; the ratio is the median of
// each round's own ratio, so that a round slowed by the machine (another
// virtual machine taking the core's time, say) weighs on both sides alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "bench_host.h"
#include "audio/scoped_denormals_off.h"
#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugin/plugin_instance.h"
#include "plugins/test_plugins.h"
#include "protocol/graph_description_json.h"
#include "support/wav_writer.h"
#include "vst3/module_scan.h"

namespace vell {
namespace {

using nlohmann::json;
namespace tp = testplugins;

constexpr double kRate = 48000;
constexpr int kNodes = 16;
// Long enough that a render is far longer than the clock's resolution and the
// plug-ins settle; the ratio does not depend on the length.
constexpr std::int64_t kClipFrames = 20 * 48000;
constexpr int kRounds = 9;

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A stereo clip of two detuned sines with a slow swell, so that a dynamics
// plug-in has work to do; the same samples feed the bare loop.
struct Clip {
    std::vector<float> left;
    std::vector<float> right;
};

Clip makeClip() {
    Clip clip;
    clip.left.resize(kClipFrames);
    clip.right.resize(kClipFrames);
    for (std::int64_t i = 0; i < kClipFrames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double swell = 0.5 + 0.45 * std::sin(2 * M_PI * 0.5 * t);
        clip.left[static_cast<std::size_t>(i)] = static_cast<float>(swell * std::sin(2 * M_PI * 220 * t));
        clip.right[static_cast<std::size_t>(i)] = static_cast<float>(swell * std::sin(2 * M_PI * 331 * t));
    }
    return clip;
}

void writeClip(const Clip& clip, const std::string& path) {
    std::vector<float> interleaved;
    interleaved.reserve(2 * clip.left.size());
    for (std::size_t i = 0; i < clip.left.size(); ++i) {
        interleaved.push_back(clip.left[i]);
        interleaved.push_back(clip.right[i]);
    }
    test::writeFile(path, test::simpleWav(3, 2, static_cast<std::uint32_t>(kRate), 32, test::float32Bytes(interleaved)));
}

// What the 16 nodes are: the class, and whether they take the clip or play notes.
struct Workload {
    PluginDescriptor descriptor;
    bool instrument = false;
};

// A quarter-second note every half second, each node a little after the one before it.
std::vector<std::vector<MidiMessage>> notesPerBlock(int node, int block, std::int64_t frames) {
    std::vector<std::vector<MidiMessage>> blocks(static_cast<std::size_t>((frames + block - 1) / block));
    const auto pitch = static_cast<std::uint8_t>(48 + node);
    for (std::int64_t on = 1000 * node; on + 12000 < frames; on += 24000) {
        for (const auto& [frame, velocity] : {std::pair{on, 100}, std::pair{on + 12000, 0}}) {
            MidiMessage message{{static_cast<std::uint8_t>(velocity != 0 ? 0x90 : 0x80), pitch,
                                 static_cast<std::uint8_t>(velocity)},
                                3,
                                static_cast<std::int32_t>(frame % block)};
            blocks[static_cast<std::size_t>(frame / block)].push_back(message);
        }
    }
    return blocks;
}

// The instances, the graph around them and the notes, set up once per block size.
class Rig {
public:
    Rig(const Workload& workload, int block, const std::string& clipPath, std::string& error)
        : workload_(workload), block_(block) {
        json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
        json connections = json::array();
        if (!workload.instrument) nodes.push_back({{"id", "clip"}, {"kind", "pcm"}, {"filePath", clipPath}});
        for (int n = 0; n < kNodes; ++n) {
            instances_.push_back(createPluginInstance(workload.descriptor, error));
            if (instances_.back() == nullptr) return;
            instances_.back()->setOffline(true);
            if (!instances_.back()->activate(kRate, block, error)) return;
            const std::string slot = numbered("n", n);
            plugins_[slot] = instances_.back().get();
            nodes.push_back({{"id", slot}, {"kind", "plugin"}});
            const PluginDescription description = instances_.back()->describe();
            for (const PortDescription& port : description.ports) {
                if (port.index != 0 || port.sidechain) continue;
                for (int c = 0; c < std::min(port.channels, 2); ++c) {
                    if (port.direction == PortDescription::Direction::input && !workload.instrument) {
                        connections.push_back({{"from", "clip"}, {"to", slot}, {"fromChannel", c}, {"toChannel", c}});
                    } else if (port.direction == PortDescription::Direction::output) {
                        connections.push_back({{"from", slot}, {"to", "master"}, {"fromChannel", c}, {"toChannel", c}});
                    }
                }
                if (port.direction == PortDescription::Direction::output) outputChannels_.push_back(port.channels);
            }
            if (workload.instrument) notes_.push_back(notesPerBlock(n, block, kClipFrames));
        }
        if (!graph_.compile(readGraphDescription({{"nodes", nodes}, {"connections", connections}, {"output", "master"}}),
                            plugins_, block, kRate, error, false)) {
            return;
        }
        for (std::size_t n = 0; n < notes_.size(); ++n) midi_.push_back(graph_.midiFor(numbered("n", static_cast<int>(n))));
        ready_ = true;
    }

    bool ready() const { return ready_; }

    // Processor seconds of the whole clip through the graph; negative on failure.
    double graphSeconds(const TransportTimeline& timeline) {
        std::vector<float> out(2 * static_cast<std::size_t>(block_));
        const ScopedDenormalsOff denormalsOff;
        const double start = threadSeconds();
        for (std::int64_t done = 0, b = 0; done < kClipFrames; done += block_, ++b) {
            const int frames = static_cast<int>(std::min<std::int64_t>(block_, kClipFrames - done));
            for (std::size_t n = 0; n < notes_.size(); ++n) {
                for (const MidiMessage& message : notes_[n][static_cast<std::size_t>(b)]) midi_[n]->push_back(message);
            }
            const TransportState state = timeline.at(static_cast<double>(done) * 1000.0 / kRate, done);
            if (!graph_.process(state, frames, out.data(), nullptr, 0.0, 2, &timeline)) return -1;
            benchmark::DoNotOptimize(out.data());
        }
        return threadSeconds() - start;
    }

    // The same instances and input driven directly: each reads the clip where
    // it stands and writes into buffers of its own.
    double bareSeconds(Clip& clip, const TransportTimeline& timeline) {
        std::vector<std::vector<float>> scratch(2, std::vector<float>(static_cast<std::size_t>(block_)));
        const std::vector<MidiMessage> noMidi;
        const std::vector<ParameterPoint> noParameters;
        const ScopedDenormalsOff denormalsOff;
        const double start = threadSeconds();
        for (std::int64_t done = 0, b = 0; done < kClipFrames; done += block_, ++b) {
            const int frames = static_cast<int>(std::min<std::int64_t>(block_, kClipFrames - done));
            const auto at = static_cast<std::size_t>(done);
            float* left = clip.left.data() + at;
            float* right = clip.right.data() + at;
            const PortList inputs = workload_.instrument ? PortList{} : PortList{{left, right}};
            const TransportState state = timeline.at(static_cast<double>(done) * 1000.0 / kRate, done);
            for (std::size_t n = 0; n < instances_.size(); ++n) {
                const PortList outputs{outputChannels_[n] == 1 ? std::vector<float*>{scratch[0].data()}
                                                                : std::vector<float*>{scratch[0].data(), scratch[1].data()}};
                const std::vector<MidiMessage>& midi = notes_.empty() ? noMidi : notes_[n][static_cast<std::size_t>(b)];
                if (!instances_[n]->processAudio(midi, noParameters, state, inputs, outputs, frames)) return -1;
                benchmark::DoNotOptimize(scratch[0].data());
            }
        }
        return threadSeconds() - start;
    }

    std::size_t nodeCount() const { return graph_.nodes().size(); }

private:
    const Workload& workload_;
    int block_;
    std::vector<std::unique_ptr<PluginInstance>> instances_;
    std::map<std::string, PluginInstance*> plugins_;
    std::vector<int> outputChannels_;
    std::vector<std::vector<std::vector<MidiMessage>>> notes_;  // per node, per block
    std::vector<std::vector<MidiMessage>*> midi_;                // per node: the graph's list
    AudioGraph graph_;
    bool ready_ = false;
};

json testPlugin(const tp::ClassInfo& info) {
    return {{"format", "vst3"}, {"path", tp::bundlePath(info.bundle)}, {"uid", info.uid()}, {"name", info.name}};
}

bool workloadFor(std::int64_t kind, Workload& workload, std::string& error) {
    if (kind == 0) {
        std::vector<PluginDescriptor> classes;
        if (!scanVst3Module("/usr/lib/vst3/ZamComp.vst3", classes, error) || classes.empty()) {
            error = "ZamComp cannot be scanned: " + error;
            return false;
        }
        workload.descriptor = classes.front();
        return true;
    }
    workload.instrument = kind == 2;
    return descriptorFromJson(testPlugin(kind == 1 ? tp::kNull : tp::kExampleSynth), workload.descriptor, error);
}

// range(0): 0 ZamComp fed from the clip, 1 the test plug-in that copies its
// input (nearly free, so that the host's own cost stands out), 2 the example
// synth playing notes. range(1): the block size.
void BM_GraphAgainstBareLoop(benchmark::State& state) {
    installHostContext();
    Workload workload;
    std::string error;
    if (!workloadFor(state.range(0), workload, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    char folder[] = "/tmp/vell_host_cost_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string clipPath = std::string(folder) + "/clip.wav";
    Clip clip = makeClip();
    writeClip(clip, clipPath);
    TransportTimeline timeline;
    timeline.playing = true;
    double graph = 1e300;
    double bare = 1e300;
    std::vector<double> ratios;
    std::size_t nodes = 0;
    {
        Rig rig(workload, static_cast<int>(state.range(1)), clipPath, error);
        if (!rig.ready()) {
            state.SkipWithError(error.c_str());
        } else {
            nodes = rig.nodeCount();
            for (auto _ : state) {
                for (int round = 0; round < kRounds; ++round) {
                    const double g = rig.graphSeconds(timeline);
                    const double b = rig.bareSeconds(clip, timeline);
                    if (g < 0 || b < 0) {
                        state.SkipWithError("a block failed");
                        break;
                    }
                    graph = std::min(graph, g);
                    bare = std::min(bare, b);
                    ratios.push_back(g / b);
                }
                state.SetIterationTime(graph);
            }
        }
    }
    std::remove(clipPath.c_str());
    ::rmdir(folder);
    if (graph == 1e300) return;
    const double nodeFrames = static_cast<double>(nodes) * static_cast<double>(kClipFrames);
    state.counters["graph_ms"] = graph * 1e3;
    state.counters["bare_ms"] = bare * 1e3;
    const auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), middle, ratios.end());
    const double ratio = *middle;
    state.counters["ratio"] = ratio;
    // The median ratio's share of the bare loop's best time.
    state.counters["host_ns_per_node_frame"] = (ratio - 1) * bare * 1e9 / nodeFrames;
    state.counters["plugin_ns_per_frame"] = bare * 1e9 / (kNodes * static_cast<double>(kClipFrames));
}
BENCHMARK(BM_GraphAgainstBareLoop)
    ->ArgNames({"kind", "block"})
    ->Args({0, 64})
    ->Args({0, 512})
    ->Args({1, 64})
    ->Args({1, 512})
    ->Args({2, 512})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell
