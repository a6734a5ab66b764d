#include "engine/transport_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/json_fields.h"

namespace vell {
namespace {

// Boundaries closer than this are treated as reached, so rounding in the
// caller's clock arithmetic cannot leave a block a hair short of a segment.
constexpr double kSnapSeconds = 1e-12;
constexpr std::size_t kMaxPoints = 100000;

bool inRange(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// Reads one point of "timeline". A missing key takes a default that fails its
// own rule, and a key of another JSON type fails the same way.
bool readPoint(const nlohmann::json& point, double previousSeconds,
               TransportTimeline::Segment& segment) {
    if (!point.is_object()) return false;
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
    if (!numberMember(point, "seconds", -1, segment.seconds) ||
        !numberMember(point, "quarterNotes", -1, segment.quarterNotes) ||
        !numberMember(point, "bpm", 0, segment.bpm) ||
        !integerMember(point, "numerator", 0, numerator) ||
        !integerMember(point, "denominator", 0, denominator)) {
        return false;
    }
    if (!std::isfinite(segment.seconds) || !(segment.seconds > previousSeconds)) return false;
    if (!std::isfinite(segment.quarterNotes) || segment.quarterNotes < 0) return false;
    if (!inRange(segment.bpm, 4, 1000)) return false;
    if (numerator < 1 || numerator > 64) return false;
    if (denominator < 1 || denominator > 64 || (denominator & (denominator - 1)) != 0) return false;
    // Both fit in 32 bits after the range checks.
    segment.numerator = static_cast<std::int32_t>(numerator);
    segment.denominator = static_cast<std::int32_t>(denominator);
    return true;
}

bool readCycle(const nlohmann::json& cycle, double& start, double& end) {
    if (!cycle.is_object()) return false;
    if (!numberMember(cycle, "start", -1, start) || !numberMember(cycle, "end", -1, end)) {
        return false;
    }
    return std::isfinite(start) && std::isfinite(end) && start >= 0 && end > start;
}

}  // namespace

bool TransportTimeline::configure(const nlohmann::json& transport, double anchorMsValue,
                                  std::string& error, bool allowPreroll, std::string* failureItem) {
    const nlohmann::json* secondsValue = findMember(transport, "seconds");
    const nlohmann::json* playingValue = findMember(transport, "playing");
    if (secondsValue == nullptr || !secondsValue->is_number() || playingValue == nullptr ||
        !playingValue->is_boolean()) {
        error = "transport requires playing and seconds";
        return false;
    }

    const double position = secondsValue->get<double>();
    double newRate = 1;
    const double minimum = allowPreroll ? -1.0 : 0.0;
    if (!std::isfinite(position) || position < minimum || !numberMember(transport, "rate", 1, newRate) ||
        !std::isfinite(newRate) || !(newRate > 0) || newRate > 4) {
        error = "transport position/rate out of range";
        return false;
    }

    const nlohmann::json* points = findMember(transport, "timeline");
    if (points == nullptr || !points->is_array() || points->empty() || points->size() > kMaxPoints) {
        error = "transport timeline is required";
        return false;
    }

    std::vector<Segment> newSegments;
    newSegments.reserve(points->size());
    double previousSeconds = -1;
    for (const auto& point : *points) {
        Segment segment;
        if (!readPoint(point, previousSeconds, segment)) {
            error = "invalid timeline point";
            if (failureItem != nullptr) {
                *failureItem = "point " + std::to_string(newSegments.size()) + " " + jsonExcerpt(point);
                if (!newSegments.empty()) *failureItem += " after seconds " + jsonExcerpt(previousSeconds);
            }
            return false;
        }
        segment.meterOrigin = segment.quarterNotes;
        // A point that only changes tempo keeps counting bars on the grid before it.
        if (!newSegments.empty()) {
            const Segment& before = newSegments.back();
            if (before.numerator == segment.numerator && before.denominator == segment.denominator) {
                segment.meterOrigin = before.meterOrigin;
            }
        }
        previousSeconds = segment.seconds;
        newSegments.push_back(segment);
    }
    if (newSegments.front().seconds != 0 || newSegments.front().quarterNotes != 0) {
        error = "timeline must start at zero";
        return false;
    }

    bool newCycleEnabled = false;
    double newCycleStart = 0;
    double newCycleEnd = 0;
    if (const nlohmann::json* cycle = findMember(transport, "cycle")) {
        if (!readCycle(*cycle, newCycleStart, newCycleEnd)) {
            error = "invalid cycle";
            return false;
        }
        newCycleEnabled = true;
    }

    cycleEnabled = newCycleEnabled;
    cycleStart = newCycleStart;
    cycleEnd = newCycleEnd;
    segments = std::move(newSegments);
    anchorSeconds = position;
    rate = newRate;
    anchorMs = anchorMsValue;
    playing = playingValue->get<bool>();
    return true;
}

const TransportTimeline::Segment& TransportTimeline::segmentAt(double& t) const {
    const auto after = std::upper_bound(
        segments.begin(), segments.end(), t + kSnapSeconds,
        [](double time, const Segment& segment) { return time < segment.seconds; });
    // Before the first segment by more than the snap: pre-roll on its tempo.
    if (after == segments.begin()) return segments.front();
    const Segment& segment = *(after - 1);
    // The segment was found at t + kSnapSeconds as rounded, so t is within
    // the snap of it even where a 1e-12 test on t would say otherwise (far
    // from zero an ulp is larger than the snap); move t onto it so that the
    // position and the segment agree.
    if (t < segment.seconds) t = segment.seconds;
    return segment;
}

double TransportTimeline::positionAt(double nowMs) const {
    if (!playing) return anchorSeconds;
    // Written so that a NaN clock reading also counts as no time elapsed.
    const double elapsedMs = nowMs > anchorMs ? nowMs - anchorMs : 0.0;
    return anchorSeconds + rate * elapsedMs / 1000.0;
}

TransportState TransportTimeline::atSeconds(double seconds, std::int64_t sampleTime) const {
    double t = seconds;
    const Segment& segment = segmentAt(t);
    TransportState state;
    state.playing = playing;
    state.cycleActive = cycleEnabled;
    state.seconds = t;
    state.quarterNotes = segment.quarterNotes + segment.bpm * (t - segment.seconds) / 60.0;
    const double barLength = segment.numerator * 4.0 / segment.denominator;
    state.barStart = segment.meterOrigin +
                     std::floor((state.quarterNotes - segment.meterOrigin) / barLength) * barLength;
    state.tempo = segment.bpm * rate;
    state.rate = rate;
    state.numerator = segment.numerator;
    state.denominator = segment.denominator;
    state.cycleStart = cycleStart;
    state.cycleEnd = cycleEnd;
    state.sampleTime = sampleTime;
    return state;
}

TransportState TransportTimeline::at(double nowMs, std::int64_t sampleTime) const {
    return atSeconds(positionAt(nowMs), sampleTime);
}

int TransportTimeline::blockFrames(double nowMs, double sampleRate, int maxFrames,
                                   double leadSeconds) const {
    if (!playing) return maxFrames;
    double position = positionAt(nowMs);
    segmentAt(position);
    const double adjusted = position - leadSeconds * rate;
    // A boundary less than a quarter sample ahead counts as already reached.
    const auto next = std::upper_bound(
        segments.begin(), segments.end(), adjusted + 0.25 / sampleRate,
        [](double time, const Segment& segment) { return time < segment.seconds; });
    if (next == segments.end()) return maxFrames;
    const double frames = std::max(1.0, std::round((next->seconds - adjusted) * sampleRate / rate));
    // Compared in double first: a far boundary must not be converted to int
    // out of range.
    if (!(frames < static_cast<double>(maxFrames))) return maxFrames;
    return static_cast<int>(frames);
}

}  // namespace vell
