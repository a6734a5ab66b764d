#include <cmath>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/argument_value.h"
#include "render/render_mode.h"
#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "protocol/graph_description_json.h"
#include "protocol/json_depth.h"
#include "protocol/json_fields.h"
#include "core/log_line.h"
#include "protocol/protocol_writer.h"
#include "protocol/timeline_description_json.h"
#include "render/render_jobs.h"
#include "render/render_lines.h"
#include "render/render_loop.h"
#include "render/render_output.h"
#include "render/render_request.h"
#include "render/render_track.h"

namespace vell {
namespace {

// Reads the request file whole and parses it without exceptions; it must be
// one JSON object.
bool readRequestFile(const std::string& path, nlohmann::json& request, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        logLine(LogLevel::error, "cannot open request file " + path + ": " + std::strerror(errno));
        error = "cannot open request file";
        return false;
    }
    std::string text;
    char buffer[65536];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, got);
    }
    std::fclose(file);
    if (!jsonDepthWithin(text)) {
        logLine(LogLevel::error, "request file " + path + " nests deeper than " + std::to_string(kMaxJsonDepth) +
                                     " levels");
        error = "request nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
    }
    // The parser's exception carries the position of the fault for the log.
    try {
        request = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        logLine(LogLevel::error, "request file " + path + " is not JSON: " + e.what());
        error = "request is not JSON";
        return false;
    }
    if (!request.is_object()) {
        logLine(LogLevel::error, "request file " + path + " holds a JSON " + request.type_name() +
                                     ", not an object");
        error = "request is not JSON";
        return false;
    }
    return true;
}

// One render from request to result. Members are declared so that the graph,
// which borrows the tracks' instances, goes before them.
class Render {
public:
    Render(ProtocolWriter& lineWriter, std::size_t jobCount) : writer(lineWriter), jobs(jobCount) {}

    // On failure the output file, if it was opened, is closed holding what
    // was written, before the caller reports the failure.
    bool run(const std::vector<std::string>& args, RenderFailure& failure) {
        const bool done = render(args, failure);
        if (!done) output.close();
        return done;
    }

private:
    bool render(const std::vector<std::string>& args, RenderFailure& failure) {
        const std::string requestPath = argumentValue(args, "--request");
        if (requestPath.empty()) return invalidRequest(failure, "--request is required");
        nlohmann::json request;
        std::string error;
        if (!readRequestFile(requestPath, request, error)) return invalidRequest(failure, error);
        if (!readRenderSettings(request, settings, error)) return invalidRequest(failure, error);

        if (!loadTracks(request.at("tracks"), failure)) return false;
        if (!compileGraph(request, failure)) return false;
        if (!output.open(settings.outPath, settings.outFormat,
                         static_cast<std::uint32_t>(std::lround(settings.sampleRate)))) {
            return invalidRequest(failure, "cannot open outPath for writing");
        }
        const nlohmann::json* transport = findMember(request, "transport");
        std::string failureItem;
        TimelineDescription timelineDescription;
        if (!readTimelineDescription(transport != nullptr ? *transport : nlohmann::json(), false,
                                     timelineDescription, error, &failureItem)) {
            if (!failureItem.empty()) {
                logLine(LogLevel::error, "transport rejected: " + error + " (" + failureItem + ")");
            }
            return invalidRequest(failure, error);
        }
        timeline.configure(timelineDescription, 0.0);

        const std::int64_t outputLength = renderOutputLength(graph, settings.frames);
        if (!renderBlocks(graph, timeline, tracks, settings.blockSize, outputLength, output, writer,
                          failure, jobs)) {
            return false;
        }
        if (!output.close()) return invalidRequest(failure, "write to outPath failed");
        for (RenderTrack& track : tracks) track.instance->deactivate();
        writeRenderDone(writer, outputLength);
        return true;
    }

    bool loadTracks(const nlohmann::json& trackList, RenderFailure& failure) {
        tracks.reserve(trackList.size());
        for (const nlohmann::json& trackJson : trackList) {
            RenderTrack track;
            if (!loadRenderTrack(trackJson, settings.sampleRate, settings.blockSize, track, failure)) {
                return false;
            }
            tracks.push_back(std::move(track));
        }
        return true;
    }

    bool compileGraph(const nlohmann::json& request, RenderFailure& failure) {
        // A later track with the same slot takes the slot over.
        std::map<std::string, PluginInstance*> plugins;
        for (const RenderTrack& track : tracks) plugins[track.slot] = track.instance.get();
        const nlohmann::json* routing = findMember(request, "routing");
        const nlohmann::json description =
            routing != nullptr && !routing->is_null() ? *routing : defaultRouting(tracks);
        std::string error;
        if (!graph.compile(readGraphDescription(description), plugins, settings.blockSize, settings.sampleRate, error,
                           true)) {
            logLine(LogLevel::error, "routing rejected: " + graph.describeFailure(error));
            return invalidRequest(failure, error);
        }
        return true;
    }

    ProtocolWriter& writer;
    std::size_t jobs;
    RenderSettings settings;
    std::vector<RenderTrack> tracks;
    AudioGraph graph;
    TransportTimeline timeline;
    RenderOutput output;
};

}  // namespace

int runRenderMode(const std::vector<std::string>& args) {
    std::size_t jobs = 1;
    if (!readRenderJobs(args, jobs)) return kRenderUsageStatus;
    ProtocolWriter writer;
    Render render(writer, jobs);
    RenderFailure failure;
    if (render.run(args, failure)) return 0;
    fail(writer, failure.code, failure.message);
    return 1;
}

}  // namespace vell
