#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "render/render_file_format.h"
#include "render/render_track.h"

namespace vell {

// The request's scalar settings, validated.
struct RenderSettings {
    double sampleRate = 48000;
    std::int64_t frames = 0;  // the requested length
    int blockSize = 512;      // the largest block
    std::string outPath;
    RenderFileFormat outFormat = RenderFileFormat::raw;
};

// Reads "sampleRate", "frames", "blockSize", "outPath" and "outFormat" with their defaults
// and checks them, then that "tracks" is a non-empty array. A value of the
// wrong JSON type fails the rule that reads it.
bool readRenderSettings(const nlohmann::json& request, RenderSettings& settings, std::string& error);

// The graph used when a request has no "routing": every track's plug-in,
// under its slot name, feeds the first two channels of its first output bus
// into a stereo bus "master", which is the output.
nlohmann::json defaultRouting(const std::vector<RenderTrack>& tracks);

}  // namespace vell
