#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "audio/pcm_pipe.h"

namespace vell {
namespace {

constexpr double kPeriodMs = 1.0 / 48.0;

// Steady-state playback of a continuous stream: stereo blocks of range(0)
// frames at a device rate of range(1), the ring refilled (untimed) whenever
// it runs low. At 48000 the device shares the stream's rate; at any other
// rate every frame interpolates.
void BM_PcmPipeRender(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    const auto deviceRate = static_cast<double>(state.range(1));
    PcmPipe pipe;
    std::vector<float> packet(2 * PcmPipe::kMaxPacketFrames);
    std::int64_t pushed = 0;
    const auto refill = [&] {
        while (pipe.bufferedFrames() < PcmPipe::kRingSize - 2 * PcmPipe::kMaxPacketFrames) {
            for (std::size_t i = 0; i < packet.size(); ++i) {
                packet[i] = static_cast<float>((pushed + static_cast<std::int64_t>(i / 2)) % 100) * 0.01f;
            }
            pipe.push(packet.data(), PcmPipe::kMaxPacketFrames, static_cast<double>(pushed) * kPeriodMs);
            pushed += PcmPipe::kMaxPacketFrames;
        }
    };
    refill();
    std::vector<float> left(static_cast<std::size_t>(block));
    std::vector<float> right(static_cast<std::size_t>(block));
    std::int64_t sampleTime = 0;
    for (auto _ : state) {
        pipe.render(static_cast<double>(sampleTime) * 1000.0 / deviceRate, deviceRate, left.data(),
                    right.data(), block, sampleTime);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        sampleTime += block;
        if (pipe.bufferedFrames() < 2 * block + 2) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * block);
}
BENCHMARK(BM_PcmPipeRender)
    ->Args({64, 48000})
    ->Args({256, 48000})
    ->Args({1024, 48000})
    ->Args({256, 44100});

}  // namespace
}  // namespace vell
