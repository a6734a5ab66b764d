#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/log_line.h"
#include "protocol/json_fields.h"
#include "protocol/timeline_description_json.h"
#include "protocol/wire_errors.h"
#include "session/session.h"

namespace vell {

using nlohmann::json;

namespace {

// Clock reports never promise a tail beyond this.
constexpr double kMaxTailSeconds = 30;
// What the clock reports while no graph is installed.
constexpr double kNoGraphTailSeconds = 2;

}  // namespace

double hostClockMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / 1e6;
}

void Session::clock(std::int64_t id, const json& request) {
    const json* member = findMember(request, "pageMs");
    if (member == nullptr || !member->is_number()) {
        writer->fail(id, wire::code::kInvalid, wire::message::kPageMsNotNumber);
        return;
    }
    const double pageMs = member->get<double>();
    const double hostMs = hostClockMs();
    clockOffsets.push_back(hostMs - pageMs);
    if (clockOffsets.size() > kMaxClockOffsets) clockOffsets.pop_front();
    // The median: one outlier among five cannot move it; for an even count
    // the upper of the two middle entries.
    std::vector<double> sorted(clockOffsets.begin(), clockOffsets.end());
    std::sort(sorted.begin(), sorted.end());
    clockOffsetMs.store(sorted[sorted.size() / 2], std::memory_order_release);

    json answer = {{"hostMs", hostMs},
                   {"output", nullptr},
                   {"pageMs", pageMs},
                   {"playing", transportPlaying.load(std::memory_order_acquire)}};
    answer["tailSeconds"] =
        (rig && rig->graph) ? std::min(static_cast<double>(rig->graph->outputTail()) / output.sampleRate, kMaxTailSeconds)
                            : kNoGraphTailSeconds;
    // What the audio thread rendered from the latest transport, else what
    // that transport request set.
    PlayPosition::Value played = position.read();
    if (played.transportSerial != transportNow->serial) played = transportStart;
    answer["seconds"] = played.positionSeconds;
    if (played.audibleHostMs > 0) {
        answer["output"] = {{"hostMs", played.audibleHostMs}, {"seconds", played.audibleSeconds}};
    }
    writer->ok(id, answer);
}

void Session::transport(std::int64_t id, const json& request) {
    std::string error;
    std::string failureItem;
    TimelineDescription description;
    if (!readTimelineDescription(request, true, description, error, &failureItem)) {
        if (!failureItem.empty()) logLine(LogLevel::warn, "transport rejected: " + error + " (" + failureItem + ")");
        writer->fail(id, wire::code::kInvalid, error);
        return;
    }
    auto next = std::make_unique<LiveTransport>(*transportNow);
    next->timeline.configure(description, hostClockMs());
    next->syncHostMs = hostClockMs();
    next->syncFrames = renderedFrames.load(std::memory_order_acquire);
    ++next->serial;
    const TransportTimeline& timeline = next->timeline;
    transportStart = {next->serial, timeline.anchorSeconds, timeline.anchorSeconds,
                      next->syncHostMs + output.bufferLatencyMs + output.deviceLatencyMs};
    // While playing, what leaves the output lags the transport by the
    // graph's latency.
    if (rig && rig->graph) {
        transportStart.audibleSeconds = rig->graph->audibleSeconds(
            timeline.at(next->syncHostMs, next->syncFrames), -std::numeric_limits<double>::infinity());
    }
    const bool playing = timeline.playing;
    publishTransport(std::move(next));
    transportPlaying.store(playing, std::memory_order_release);
    resetSleepAccounting();
    writer->ok(id, json::object());
}

}  // namespace vell
