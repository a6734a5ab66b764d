#pragma once

#include <benchmark/benchmark.h>

#include "engine/audio_graph.h"

namespace vell {

// Processes `graph` into a stereo buffer in blocks of `frames` on a playing
// transport, one block per benchmark iteration; returns the mean wall time
// per block in nanoseconds. Marks the benchmark failed if a block fails.
double processGraphBlocks(benchmark::State& state, AudioGraph& graph, int frames, double sampleRate);

}  // namespace vell
