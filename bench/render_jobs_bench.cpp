#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "bench_host.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugins/test_plugins.h"
#include "quiet_stdout.h"
#include "render_request_json.h"
#include "render/render_jobs.h"
#include "render/render_mode.h"
#include "support/wav_writer.h"
#include "vst3/module_scan.h"

// One render on 1, 2, 4, 8 and every core the process may run on, paired in
// one run: the renders of each round take turns, and each figure is the best
// wall time of its rounds, so that a busy moment of the shared machine costs
// every thread count alike. The speed-ups are of the whole render mode and of
// its block loop alone (the mode less a one-frame render: loading the
// plug-ins is not spread). 60 s at 48 kHz in blocks of 512.
namespace vell {
namespace {

using nlohmann::json;

constexpr double kRate = 48000;
constexpr std::int64_t kFrames = 60 * 48000;
constexpr int kTracks = 16;

enum Layout : int {
    kCompressors = 0,  // 16 ZamComp tracks fed by one WAV clip, each into the master bus
    kSynths = 1,       // 16 example synth tracks playing notes into the master bus
    kChain = 2,        // the clip through 16 ZamComp in series: only blocks in flight to spread
};

// Both channels of a stereo source, or a mono one on both sides.
json stereo(const std::string& from, const std::string& to) {
    return json::array({{{"from", from}, {"to", to}, {"fromChannel", 0}, {"toChannel", 0}},
                        {{"from", from}, {"to", to}, {"fromChannel", 1}, {"toChannel", 1}, {"monoToStereo", true}}});
}

// A mono clip (ZamComp is mono) a compressor has work on: a tone whose level
// swells and falls twice a second.
void writeClip(const std::string& path) {
    std::vector<float> samples(static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double level = 0.05 + 0.9 * std::abs(std::sin(3.14159 * 2 * t));
        samples[i] = static_cast<float>(level * std::sin(2 * 3.14159 * 220 * t));
    }
    test::writeFile(path, test::simpleWav(3, 1, 48000, 32, test::float32Bytes(samples)));
}

bool zamComp(json& plugin) {
    std::vector<PluginDescriptor> classes;
    std::string error;
    if (!scanVst3Module("/usr/lib/vst3/ZamComp.vst3", classes, error) || classes.empty()) return false;
    plugin = descriptorToJson(classes.front());
    return true;
}

json renderRequest(Layout layout, const json& plugin, std::int64_t frames, const std::string& clipPath,
                   const std::string& outPath) {
    json tracks = json::array();
    json nodes = json::array({{{"id", "master"}, {"kind", "bus"}}});
    json connections = json::array();
    const auto connect = [&connections](const std::string& from, const std::string& to) {
        for (const json& c : stereo(from, to)) connections.push_back(c);
    };
    if (layout != kSynths) nodes.push_back({{"id", "clip"}, {"kind", "pcm"}, {"channels", 1}, {"filePath", clipPath}});
    const auto feed = [&connections](const std::string& from, const std::string& to) {
        connections.push_back({{"from", from}, {"to", to}});
    };
    for (int t = 0; t < kTracks; ++t) {
        const std::string slot = numbered("t", t);
        json events = json::array();
        for (double on = 0.02 * t; layout == kSynths && on + 0.25 < static_cast<double>(frames) / kRate; on += 0.5) {
            events.push_back({{"seconds", on}, {"bytes", {0x90, 48 + t, 100}}});
            events.push_back({{"seconds", on + 0.25}, {"bytes", {0x80, 48 + t, 0}}});
        }
        tracks.push_back({{"slot", slot}, {"plugin", plugin}, {"events", events}});
        nodes.push_back({{"id", slot}, {"kind", "plugin"}});
        if (layout == kChain) {
            feed(t == 0 ? "clip" : numbered("t", t - 1), slot);
        } else {
            if (layout == kCompressors) feed("clip", slot);
            connect(slot, "master");
        }
    }
    if (layout == kChain) connect(numbered("t", kTracks - 1), "master");
    return benchRenderRequest(tracks, nodes, connections, frames, outPath);
}

// Wall seconds of the whole render mode on `jobs` threads; negative when it
// failed. Each render writes a new file: truncating the last round's (23 MB
// for a minute) costs this file system tens of milliseconds, the same for
// every thread count, which would be measured in place of the render.
double renderSeconds(const std::string& requestPath, const std::string& outPath, std::size_t jobs) {
    std::remove(outPath.c_str());
    const QuietStdout quiet;
    const auto start = std::chrono::steady_clock::now();
    const int status = runRenderMode({"--request", requestPath, "--jobs", std::to_string(jobs)});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return status == 0 ? took.count() : -1;
}

double loadAverage() {
    double load = -1;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1;
        std::fclose(file);
    }
    return load;
}

void BM_RenderOnEveryCore(benchmark::State& state) {
    const auto layout = static_cast<Layout>(state.range(0));
    installHostContext();
    json plugin = {{"format", "vst3"},
                   {"path", testplugins::bundlePath(testplugins::kExampleSynth.bundle)},
                   {"uid", testplugins::kExampleSynth.uid()}};
    if (layout != kSynths && !zamComp(plugin)) {
        state.SkipWithError("ZamComp cannot be scanned");
        return;
    }
    char folder[] = "/tmp/vell_render_jobs_bench_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string base = folder;
    const std::string clip = base + "/clip.wav";
    const std::string out = base + "/out.raw";
    const std::string full = base + "/full.json";
    const std::string load = base + "/load.json";
    if (layout != kSynths) writeClip(clip);
    std::ofstream(full) << renderRequest(layout, plugin, kFrames, clip, out).dump();
    std::ofstream(load) << renderRequest(layout, plugin, 1, clip, out).dump();

    const std::size_t cores = availableCores();
    std::vector<std::size_t> counts{1, 2, 4, 8, cores};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    std::map<std::size_t, double> best;
    double loadOnly = 1e300;
    const double loadBefore = loadAverage();
    int round = 0;
    for (auto _ : state) {
        // Each round starts with another count, so none always runs first.
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const std::size_t jobs = counts[(k + static_cast<std::size_t>(round)) % counts.size()];
            const double seconds = renderSeconds(full, out, jobs);
            if (seconds < 0) {
                state.SkipWithError("render failed");
                break;
            }
            best[jobs] = std::min(best.count(jobs) != 0 ? best[jobs] : 1e300, seconds);
        }
        loadOnly = std::min(loadOnly, renderSeconds(load, out, 1));
        state.SetIterationTime(best[cores]);
        ++round;
    }
    for (const std::string& path : {clip, out, full, load}) std::remove(path.c_str());
    ::rmdir(folder);
    if (best.size() != counts.size() || loadOnly < 0) return;

    const char* names[] = {"16 ZamComp tracks", "16 example synth tracks", "a chain of 16 ZamComp"};
    std::printf("%s, %zu cores, load average %.1f before and %.1f after (%ld shared cores online)\n",
                names[layout], cores, loadBefore, loadAverage(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  jobs    wall s   speed-up   loop s   loop speed-up\n");
    const double one = best[1];
    for (const std::size_t jobs : counts) {
        std::printf("  %4zu  %8.3f  %8.2fx  %7.3f  %8.2fx\n", jobs, best[jobs], one / best[jobs],
                    best[jobs] - loadOnly, (one - loadOnly) / (best[jobs] - loadOnly));
        state.counters["x_jobs" + std::to_string(jobs == cores ? 0 : jobs)] = one / best[jobs];
    }
    state.counters["cores"] = static_cast<double>(cores);
    state.counters["s_jobs1"] = one;
    state.counters["loop_x_all"] = (one - loadOnly) / (best[cores] - loadOnly);
    state.counters["load_ms"] = loadOnly * 1e3;
}
BENCHMARK(BM_RenderOnEveryCore)
    ->ArgName("layout")
    ->Arg(kCompressors)
    ->Arg(kSynths)
    ->Arg(kChain)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell
