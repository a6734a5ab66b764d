#include "render/render_request.h"

#include <utility>

#include "protocol/json_fields.h"

namespace vell {
namespace {

constexpr double kMinSampleRate = 8000;
constexpr double kMaxSampleRate = 192000;
constexpr std::int64_t kMaxFrames = 345600000;  // 30 minutes at the highest rate
constexpr std::int64_t kMinBlock = 32;
constexpr std::int64_t kMaxBlock = 4096;

struct FormatName {
    const char* name;
    RenderFileFormat format;
};

constexpr FormatName kFormatNames[] = {{"raw", RenderFileFormat::raw},
                                       {"wav", RenderFileFormat::wavFloat},
                                       {"wav16", RenderFileFormat::wav16},
                                       {"wav24", RenderFileFormat::wav24}};

bool readOutFormat(const nlohmann::json& request, RenderFileFormat& format) {
    std::string name;
    if (!stringMember(request, "outFormat", "raw", name)) return false;
    for (const FormatName& entry : kFormatNames) {
        if (name == entry.name) {
            format = entry.format;
            return true;
        }
    }
    return false;
}

}  // namespace

bool readRenderSettings(const nlohmann::json& request, RenderSettings& settings, std::string& error) {
    double sampleRate = 0;
    if (!numberMember(request, "sampleRate", 48000, sampleRate) ||
        !(sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate)) {
        error = "sampleRate out of range";
        return false;
    }
    std::int64_t frames = 0;
    if (!integerMember(request, "frames", 0, frames) || frames < 1 || frames > kMaxFrames) {
        error = "frames out of range";
        return false;
    }
    std::int64_t blockSize = 0;
    if (!integerMember(request, "blockSize", 512, blockSize) || blockSize < kMinBlock ||
        blockSize > kMaxBlock) {
        error = "blockSize out of range";
        return false;
    }
    std::string outPath;
    if (!stringMember(request, "outPath", "", outPath) || outPath.empty()) {
        error = "outPath is required";
        return false;
    }
    RenderFileFormat outFormat = RenderFileFormat::raw;
    if (!readOutFormat(request, outFormat)) {
        error = "outFormat must be raw, wav, wav16 or wav24";
        return false;
    }
    const nlohmann::json* tracks = findMember(request, "tracks");
    if (tracks == nullptr || !tracks->is_array() || tracks->empty()) {
        error = "tracks must be a non-empty array";
        return false;
    }
    settings.sampleRate = sampleRate;
    settings.frames = frames;
    settings.blockSize = static_cast<int>(blockSize);
    settings.outPath = std::move(outPath);
    settings.outFormat = outFormat;
    return true;
}

nlohmann::json defaultRouting(const std::vector<RenderTrack>& tracks) {
    nlohmann::json nodes = nlohmann::json::array();
    nodes.push_back({{"id", "master"}, {"kind", "bus"}});
    nlohmann::json connections = nlohmann::json::array();
    for (const RenderTrack& track : tracks) {
        nodes.push_back({{"id", track.slot}, {"slot", track.slot}, {"kind", "plugin"}});
        for (int channel = 0; channel < 2; ++channel) {
            connections.push_back({{"from", track.slot},
                                   {"to", "master"},
                                   {"fromChannel", channel},
                                   {"toChannel", channel}});
        }
    }
    return {{"nodes", std::move(nodes)}, {"connections", std::move(connections)}, {"output", "master"}};
}

}  // namespace vell
