#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/offline_audio_source.h"
#include "support/wav_writer.h"

namespace vell {
namespace {

constexpr int kBlock = 512;
constexpr double kGraphRate = 48000;

// A ten-second stereo PCM16 clip of noise in a temporary file.
class Clip {
public:
    explicit Clip(std::uint32_t sampleRate) {
        dir = std::filesystem::temp_directory_path() / "vell-bench-XXXXXX";
        std::string pattern = dir.string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        std::mt19937 random(1);
        std::uniform_int_distribution<int> values(-32768, 32767);
        std::vector<std::int16_t> samples(2 * 10 * static_cast<std::size_t>(sampleRate));
        for (auto& s : samples) s = static_cast<std::int16_t>(values(random));
        path = (dir / "clip.wav").string();
        test::writeFile(path, test::simpleWav(1, 2, sampleRate, 16, test::pcm16Bytes(samples)));
    }
    ~Clip() { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    std::string path;
};

// What a "pcm" graph node does per block: both channels of every frame at
// the graph's rate. Playing moves on block by block and starts over at the
// clip's end; otherwise the same block repeats, which for a streaming source
// is its common case alone: every read inside the current window.
void play(benchmark::State& state, bool streaming, bool playing) {
    const auto clipRate = static_cast<std::uint32_t>(state.range(0));
    const Clip clip(clipRate);
    OfflineAudioSource source;
    std::string error;
    if (!(streaming ? source.loadStreaming(clip.path, error) : source.load(clip.path, error))) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double clipSeconds = static_cast<double>(source.frames()) / clipRate;
    double blockStart = 0;
    for (auto _ : state) {
        float sum = 0;
        for (int i = 0; i < kBlock; ++i) {
            const double seconds = blockStart + i / kGraphRate;
            sum += source.sample(seconds, 0);
            sum += source.sample(seconds, 1);
        }
        benchmark::DoNotOptimize(sum);
        if (!playing) continue;
        blockStart += kBlock / kGraphRate;
        if (blockStart + kBlock / kGraphRate > clipSeconds) blockStart = 0;
    }
    state.SetItemsProcessed(state.iterations() * kBlock * 2);
}

void BM_SampleDecoded(benchmark::State& state) {
    play(state, false, true);
}
void BM_SampleStreaming(benchmark::State& state) {
    play(state, true, true);
}
void BM_SampleDecodedOneBlock(benchmark::State& state) {
    play(state, false, false);
}
void BM_SampleStreamingOneBlock(benchmark::State& state) {
    play(state, true, false);
}
BENCHMARK(BM_SampleDecoded)->Arg(48000)->Arg(44100);
BENCHMARK(BM_SampleStreaming)->Arg(48000)->Arg(44100);
BENCHMARK(BM_SampleDecodedOneBlock)->Arg(48000);
BENCHMARK(BM_SampleStreamingOneBlock)->Arg(48000);

}  // namespace
}  // namespace vell
