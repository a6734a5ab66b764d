#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "protocol/json_fields.h"
#include "core/log_line.h"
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
        writer->fail(id, "invalid", "pageMs must be a number");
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
    {
        std::lock_guard lock(mutex);
        answer["tailSeconds"] =
            graph ? std::min(static_cast<double>(graph->outputTail) / output.sampleRate, kMaxTailSeconds)
                  : kNoGraphTailSeconds;
        answer["seconds"] = positionSeconds;
        if (audibleHostMs > 0) answer["output"] = {{"hostMs", audibleHostMs}, {"seconds", audibleSeconds}};
    }
    writer->ok(id, answer);
}

void Session::transport(std::int64_t id, const json& request) {
    std::string error;
    std::string failureItem;
    bool configured = false;
    {
        std::lock_guard lock(mutex);
        configured = timeline.configure(request, hostClockMs(), error, true, &failureItem);
        if (configured) {
            resetSleepAccounting();
            syncHostMs = hostClockMs();
            syncFrames = renderedFrames.load(std::memory_order_acquire);
            transportPlaying.store(timeline.playing, std::memory_order_release);
            positionSeconds = timeline.anchorSeconds;
            audibleSeconds = timeline.anchorSeconds;
            audibleHostMs = syncHostMs + output.bufferLatencyMs + output.deviceLatencyMs;
            // While playing, what leaves the output lags the transport by the
            // graph's latency.
            if (graph) {
                audibleSeconds = graph->audibleSeconds(timeline.at(syncHostMs, syncFrames),
                                                       -std::numeric_limits<double>::infinity());
            }
        }
    }
    if (!configured) {
        if (!failureItem.empty()) logLine(LogLevel::warn, "transport rejected: " + error + " (" + failureItem + ")");
        writer->fail(id, "invalid", error);
        return;
    }
    writer->ok(id, json::object());
}

}  // namespace vell
