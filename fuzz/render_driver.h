#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "captured_stdout.h"
#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "fuzz_support.h"
#include "protocol/graph_description_json.h"
#include "protocol/json_fields.h"
#include "protocol/protocol_writer.h"
#include "render/render_lines.h"
#include "render/render_loop.h"
#include "render/render_output.h"
#include "render/render_request.h"
#include "render/render_track.h"
#include "support/timeline_json.h"
#include "wav_clips.h"

namespace vell::fuzz {

// A render of at most this many requested frames, and none that would
// render more than kMaxRenderedFrames with its latency lead-in and tail:
// the harness's limits, so that no input renders for seconds.
constexpr std::int64_t kMaxRequestedFrames = 8192;
constexpr std::int64_t kMaxRenderedFrames = 16384;

// Loads one element of "tracks" into `track`; false with `failure` filled.
using TrackLoader = std::function<bool(const nlohmann::json& trackJson, const RenderSettings& settings,
                                       RenderTrack& track, RenderFailure& failure)>;

// The progress lines of a render: events in order, fractions rising within
// [0, 1] and, after a complete render, ending at 1.
inline void checkProgress(const std::vector<std::string>& lines, bool complete) {
    double last = -1;
    for (const std::string& line : lines) {
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        const nlohmann::json* fraction = findMember(parsed, "fraction");
        check(parsed.is_object() && parsed.value("event", "") == "progress" && fraction != nullptr &&
                  fraction->is_number(),
              "a render writes only progress lines");
        const double value = fraction->get<double>();
        check(value > last && value >= 0 && value <= 1, "progress rises within [0, 1]");
        last = value;
    }
    if (complete) check(last == 1, "a complete render ends at progress 1");
}

// The render of one request document, in the render mode's order: settings,
// tracks, routing, output, transport, blocks. The output goes to /dev/null;
// each stage's failure must name its code and reason.
inline void driveRender(const std::uint8_t* data, std::size_t size, const TrackLoader& loadTrack) {
    static const Clips clips;
    nlohmann::json request = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!request.is_object()) return;
    redirectFiles(request, clips);
    const auto outPath = request.find("outPath");
    if (outPath != request.end() && outPath->is_string() && !outPath->get_ref<const std::string&>().empty()) {
        *outPath = "/dev/null";
    }

    RenderSettings settings;
    std::string error;
    if (!readRenderSettings(request, settings, error)) {
        check(!error.empty(), "a refused request says why");
        return;
    }
    settings.frames = std::min(settings.frames, kMaxRequestedFrames);

    RenderFailure failure;
    std::vector<RenderTrack> tracks;
    AudioGraph graph;  // after the tracks: it borrows their instances
    const auto failed = [&] {
        check(!failure.code.empty() && !failure.message.empty(), "a failed render names code and reason");
    };
    for (const nlohmann::json& trackJson : *findMember(request, "tracks")) {
        RenderTrack track;
        if (!loadTrack(trackJson, settings, track, failure)) return failed();
        tracks.push_back(std::move(track));
    }
    std::map<std::string, PluginInstance*> plugins;
    for (const RenderTrack& track : tracks) plugins[track.slot] = track.instance.get();
    const nlohmann::json* routing = findMember(request, "routing");
    const nlohmann::json description =
        routing != nullptr && !routing->is_null() ? *routing : defaultRouting(tracks);
    if (!graph.compile(readGraphDescription(description), plugins, settings.blockSize, settings.sampleRate, error, true)) {
        check(!error.empty(), "a refused routing says why");
        return;
    }
    TransportTimeline timeline;
    const nlohmann::json* transport = findMember(request, "transport");
    if (!vell::test::configureTimeline(timeline, transport != nullptr ? *transport : nlohmann::json(), 0.0, error, false)) {
        check(!error.empty(), "a refused transport says why");
        return;
    }
    const std::int64_t outputLength = renderOutputLength(graph, settings.frames);
    check(outputLength >= settings.frames, "a render writes at least the frames asked for");
    if (outputLength + graph.outputLatency() > kMaxRenderedFrames) return;

    RenderOutput output;
    check(output.open(settings.outPath, settings.outFormat, static_cast<std::uint32_t>(std::lround(settings.sampleRate))),
          "/dev/null opens");
    CapturedStdout lines;
    ProtocolWriter writer;
    const bool rendered =
        renderBlocks(graph, timeline, tracks, settings.blockSize, outputLength, output, writer, failure);
    checkProgress(lines.takeLines(), rendered);
    if (!rendered) return failed();
    check(output.close(), "/dev/null takes every sample");
    for (RenderTrack& track : tracks) track.instance->deactivate();
}

}  // namespace vell::fuzz
