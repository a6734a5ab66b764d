#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vell {

// A render request for the benchmarks: 48 kHz, blocks of 512, the transport
// playing from zero at 120 bpm, the graph given by its nodes and connections
// with "master" as the output.
inline nlohmann::json benchRenderRequest(nlohmann::json tracks, nlohmann::json nodes, nlohmann::json connections,
                                         std::int64_t frames, const std::string& outPath) {
    return {{"sampleRate", 48000},
            {"frames", frames},
            {"blockSize", 512},
            {"outPath", outPath},
            {"tracks", std::move(tracks)},
            {"routing", {{"nodes", std::move(nodes)}, {"connections", std::move(connections)}, {"output", "master"}}},
            {"transport",
             {{"playing", true},
              {"seconds", 0},
              {"timeline", {{{"seconds", 0}, {"quarterNotes", 0}, {"bpm", 120}, {"numerator", 4}, {"denominator", 4}}}}}}};
}

}  // namespace vell
