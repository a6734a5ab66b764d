#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "render/render_output.h"

// The output file's own cost: a minute of 48 kHz stereo in blocks of 512
// frames, as each WAV format writes it, against raw floats written in the
// same run (the baseline, and what a render wrote before WAV output). Both
// go to /dev/null so that only the encoding and the stdio calls count. The
// integer formats dither and round every sample. Counters: milliseconds of
// processor time per minute of audio for each, and their ratio; the best of
// the iterations, since other work on the machine only ever adds time.
namespace vell {
namespace {

constexpr std::size_t kBlockFrames = 512;
constexpr std::size_t kBlocksPerMinute = 60 * 48000 / kBlockFrames;

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of processor time to write one minute; infinity when a write fails.
double minuteSeconds(RenderFileFormat format, const std::vector<float>& block) {
    RenderOutput output;
    if (!output.open("/dev/null", format, 48000)) return std::numeric_limits<double>::infinity();
    const double start = threadSeconds();
    for (std::size_t b = 0; b < kBlocksPerMinute; ++b) {
        if (!output.write(block.data(), block.size())) return std::numeric_limits<double>::infinity();
    }
    const bool closed = output.close();
    const double seconds = threadSeconds() - start;
    return closed ? seconds : std::numeric_limits<double>::infinity();
}

void BM_RenderOutputAgainstRaw(benchmark::State& state) {
    const auto format = static_cast<RenderFileFormat>(state.range(0));
    std::vector<float> block(2 * kBlockFrames);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<float>(0.5 * std::sin(0.01 * static_cast<double>(i)));
    }
    double bestRaw = std::numeric_limits<double>::infinity();
    double bestFormat = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        bestRaw = std::min(bestRaw, minuteSeconds(RenderFileFormat::raw, block));
        bestFormat = std::min(bestFormat, minuteSeconds(format, block));
    }
    if (!std::isfinite(bestRaw) || !std::isfinite(bestFormat)) {
        state.SkipWithError("writing to /dev/null failed");
        return;
    }
    state.counters["rawMsPerMinute"] = 1000 * bestRaw;
    state.counters["formatMsPerMinute"] = 1000 * bestFormat;
    state.counters["ratio"] = bestFormat / bestRaw;
}

BENCHMARK(BM_RenderOutputAgainstRaw)
    ->ArgName("format")
    ->Arg(static_cast<int>(RenderFileFormat::wavFloat))
    ->Arg(static_cast<int>(RenderFileFormat::wav16))
    ->Arg(static_cast<int>(RenderFileFormat::wav24))
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vell
