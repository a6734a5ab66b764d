#include "graph_blocks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/transport_timeline.h"

namespace vell {

double processGraphBlocks(benchmark::State& state, AudioGraph& graph, int frames, double sampleRate) {
    std::vector<float> out(static_cast<std::size_t>(2 * frames));
    TransportTimeline timeline;
    TransportState transport;
    transport.playing = true;
    std::int64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        transport.seconds = static_cast<double>(done) / sampleRate;
        transport.sampleTime = done;
        if (!graph.process(transport, frames, out.data(), nullptr, 0, 2, &timeline)) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        done += frames;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

}  // namespace vell
