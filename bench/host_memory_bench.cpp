#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "bench_host.h"
#include "engine/audio_graph.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugin/plugin_instance.h"
#include "plugins/loaded_plugin.h"
#include "protocol/graph_description_json.h"
#include "render/render_mode.h"
#include "vst3/module_scan.h"

// What the host costs in memory per loaded plug-in: the same zam-plugins
// compressor loaded through the host's instances (and, for a render track,
// the graph around them) against bare processors prepared for the same
// block, in one run; and the peak resident size of a whole render of 16
// such tracks against a bare loop over 16 processors, each in a child
// process of its own.
namespace vell {
namespace {

using nlohmann::json;

constexpr double kRate = 48000;
constexpr const char* kZamComp = "/usr/lib/vst3/ZamComp.vst3";
constexpr int kInstances = 16;
constexpr int kSessionBlock = 2048;  // a session's largest block
constexpr int kRenderBlock = 512;

// Bytes the heap has handed out, mapped chunks included.
double heapBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Installs the host context and scans the compressor; false, with the
// benchmark marked failed, when it cannot be scanned.
bool zamCompDescriptor(benchmark::State& state, PluginDescriptor& descriptor) {
    installHostContext();
    std::vector<PluginDescriptor> classes;
    std::string error;
    if (!scanVst3Module(kZamComp, classes, error) || classes.empty()) {
        state.SkipWithError("ZamComp cannot be scanned");
        return false;
    }
    descriptor = classes.front();
    return true;
}

std::string slotName(int index) {
    std::string slot = "t";
    slot += std::to_string(index);
    return slot;
}

// Heap growth of kInstances bare processors activated for `block`; negative
// when one fails.
double bareBytes(const PluginDescriptor& descriptor, int block, std::string& error) {
    const double before = heapBytes();
    std::vector<std::unique_ptr<test::LoadedPlugin>> bare;
    for (int i = 0; i < kInstances; ++i) {
        bare.push_back(std::make_unique<test::LoadedPlugin>(descriptor.path, descriptor.uid));
        if (!bare.back()->ok() || !bare.back()->activate(kRate, block)) {
            error = bare.back()->error();
            return -1;
        }
    }
    return heapBytes() - before;
}

// Heap growth of kInstances host instances activated for `block`, each a
// plug-in node of one graph with `lanes` automation lanes; negative when a
// step fails.
double hostBytes(const PluginDescriptor& descriptor, int block, int lanes, std::string& error) {
    const double before = heapBytes();
    std::vector<std::unique_ptr<PluginInstance>> instances;
    std::map<std::string, PluginInstance*> plugins;
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (int i = 0; i < kInstances; ++i) {
        instances.push_back(createPluginInstance(descriptor, error));
        if (!instances.back() || !instances.back()->activate(kRate, block, error)) return -1;
        plugins[slotName(i)] = instances.back().get();
        json node = {{"id", slotName(i)}, {"kind", "plugin"}};
        json automation = json::array();
        for (int lane = 0; lane < lanes; ++lane) {
            automation.push_back({{"id", lane}, {"points", {{{"seconds", 0}, {"value", 0}}, {{"seconds", 60}, {"value", 1}}}}});
        }
        node["automation"] = automation;
        nodes.push_back(node);
        for (int c = 0; c < 2; ++c) {
            connections.push_back({{"from", slotName(i)}, {"to", "master"}, {"fromChannel", 0}, {"toChannel", c}});
        }
    }
    AudioGraph graph;
    if (!graph.compile(readGraphDescription({{"nodes", nodes}, {"connections", connections}, {"output", "master"}}),
                                    plugins, block, kRate, error, false)) {
        return -1;
    }
    return heapBytes() - before;
}

// range(0): the block; range(1): automation lanes per plug-in.
void BM_HostMemoryPerPlugin(benchmark::State& state) {
    PluginDescriptor descriptor;
    if (!zamCompDescriptor(state, descriptor)) return;
    const auto block = static_cast<int>(state.range(0));
    const auto lanes = static_cast<int>(state.range(1));
    double host = 0;
    double bare = 0;
    for (auto _ : state) {
        std::string error;
        host = hostBytes(descriptor, block, lanes, error);
        bare = host < 0 ? -1 : bareBytes(descriptor, block, error);
        if (host < 0 || bare < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    // The bare processors' own host lists (two 512-event lists and four
    // blocks of 16-byte points per direction): host_kib_per_plugin is the
    // host's cost beyond them, host_kib_over_processor beyond the plug-in.
    const double bareLists = 2.0 * 512 * sizeof(Steinberg::Vst::Event) + 2.0 * 4 * 16 * block;
    const double overProcessor = (host - bare) / kInstances + bareLists;
    state.counters["host_kib_over_processor"] = overProcessor / 1024;
    state.counters["host_kib_per_plugin"] = (host - bare) / kInstances / 1024;
    state.counters["bare_kib_per_plugin"] = bare / kInstances / 1024;
    state.counters["vs_bare"] = host / bare;
    // Beyond the share the lanes may take: 16 bytes per frame of the
    // largest block.
    state.counters["beyond_lanes_kib"] = (overProcessor - 16.0 * block * lanes) / 1024;
}
BENCHMARK(BM_HostMemoryPerPlugin)
    ->Args({kSessionBlock, 0})
    ->Args({kRenderBlock, 1})
    ->Args({kRenderBlock, 8})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The peak resident size in KiB of a child process that runs `work`, or -1.
long childPeakKib(const std::function<bool()>& work) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// 16 tracks of the mono compressor into both channels of a master bus, 10 seconds at block 512.
json renderRequest(const PluginDescriptor& descriptor, const std::string& outPath) {
    json tracks = json::array();
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    for (int i = 0; i < kInstances; ++i) {
        tracks.push_back({{"slot", slotName(i)}, {"plugin", descriptorToJson(descriptor)}, {"events", json::array()}});
        nodes.push_back({{"id", slotName(i)}, {"kind", "plugin"}});
        for (int c = 0; c < 2; ++c) {
            connections.push_back({{"from", slotName(i)}, {"to", "master"}, {"fromChannel", 0}, {"toChannel", c}});
        }
    }
    return {{"sampleRate", kRate},
            {"frames", 10 * 48000},
            {"blockSize", kRenderBlock},
            {"outPath", outPath},
            {"tracks", tracks},
            {"routing", {{"nodes", nodes}, {"connections", connections}, {"output", "master"}}},
            {"transport",
             {{"playing", true},
              {"seconds", 0},
              {"timeline", {{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}}}}}};
}

bool bareLoop(const PluginDescriptor& descriptor) {
    std::vector<std::unique_ptr<test::LoadedPlugin>> bare;
    for (int i = 0; i < kInstances; ++i) {
        bare.push_back(std::make_unique<test::LoadedPlugin>(descriptor.path, descriptor.uid));
        if (!bare.back()->ok() || !bare.back()->activate(kRate, kRenderBlock)) return false;
    }
    for (int done = 0; done < 10 * 48000; done += kRenderBlock) {
        for (auto& processor : bare) {
            if (processor->process(kRenderBlock) != Steinberg::kResultOk) return false;
        }
    }
    return true;
}

// Peak resident sizes: the render, the bare loop, and a child that does
// nothing (what every child inherits from this process).
void BM_RenderPeakMemory(benchmark::State& state) {
    PluginDescriptor descriptor;
    if (!zamCompDescriptor(state, descriptor)) return;
    char folder[] = "/tmp/vell_memory_bench_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string outPath = std::string(folder) + "/out.raw";
    const std::string requestPath = std::string(folder) + "/request.json";
    std::ofstream(requestPath) << renderRequest(descriptor, outPath).dump();
    long render = 0;
    long bare = 0;
    long idle = 0;
    for (auto _ : state) {
        render = childPeakKib([&] { return runRenderMode({"--request", requestPath}) == 0; });
        bare = childPeakKib([&] { return bareLoop(descriptor); });
        idle = childPeakKib([] { return true; });
    }
    std::remove(outPath.c_str());
    std::remove(requestPath.c_str());
    ::rmdir(folder);
    if (render < 0 || bare < 0 || idle < 0) {
        state.SkipWithError("a child failed");
        return;
    }
    state.counters["render_peak_mib"] = static_cast<double>(render) / 1024;
    state.counters["bare_peak_mib"] = static_cast<double>(bare) / 1024;
    state.counters["inherited_mib"] = static_cast<double>(idle) / 1024;
    state.counters["vs_bare"] = static_cast<double>(render - idle) / static_cast<double>(bare - idle);
}
BENCHMARK(BM_RenderPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell
