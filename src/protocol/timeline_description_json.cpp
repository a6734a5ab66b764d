#include "protocol/timeline_description_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "protocol/json_fields.h"

namespace vell {
namespace {

using nlohmann::json;
using Point = TimelineDescription::Point;

constexpr std::size_t kMaxPoints = 100000;

bool inRange(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// Reads one point of "timeline". A missing key takes a default that fails its
// own rule, and a key of another JSON type fails the same way.
bool readPoint(const json& element, double previousSeconds, Point& point) {
    if (!element.is_object()) return false;
    std::int64_t numerator = 0;
    std::int64_t denominator = 0;
    if (!numberMember(element, "seconds", -1, point.seconds) ||
        !numberMember(element, "quarterNotes", -1, point.quarterNotes) ||
        !numberMember(element, "bpm", 0, point.bpm) ||
        !integerMember(element, "numerator", 0, numerator) ||
        !integerMember(element, "denominator", 0, denominator)) {
        return false;
    }
    if (!std::isfinite(point.seconds) || !(point.seconds > previousSeconds)) return false;
    if (!std::isfinite(point.quarterNotes) || point.quarterNotes < 0) return false;
    if (!inRange(point.bpm, 4, 1000)) return false;
    if (numerator < 1 || numerator > 64) return false;
    if (denominator < 1 || denominator > 64 || (denominator & (denominator - 1)) != 0) return false;
    // Both fit in 32 bits after the range checks.
    point.numerator = static_cast<std::int32_t>(numerator);
    point.denominator = static_cast<std::int32_t>(denominator);
    return true;
}

bool readCycle(const json& cycle, double& start, double& end) {
    if (!cycle.is_object()) return false;
    if (!numberMember(cycle, "start", -1, start) || !numberMember(cycle, "end", -1, end)) {
        return false;
    }
    return std::isfinite(start) && std::isfinite(end) && start >= 0 && end > start;
}

}  // namespace

bool readTimelineDescription(const json& transport, bool allowPreroll, TimelineDescription& description,
                             std::string& error, std::string* failureItem) {
    const json* secondsValue = findMember(transport, "seconds");
    const json* playingValue = findMember(transport, "playing");
    if (secondsValue == nullptr || !secondsValue->is_number() || playingValue == nullptr ||
        !playingValue->is_boolean()) {
        error = "transport requires playing and seconds";
        return false;
    }
    description.playing = playingValue->get<bool>();
    description.seconds = secondsValue->get<double>();
    const double minimum = allowPreroll ? -1.0 : 0.0;
    if (!std::isfinite(description.seconds) || description.seconds < minimum ||
        !numberMember(transport, "rate", 1, description.rate) || !std::isfinite(description.rate) ||
        !(description.rate > 0) || description.rate > 4) {
        error = "transport position/rate out of range";
        return false;
    }

    const json* points = findMember(transport, "timeline");
    if (points == nullptr || !points->is_array() || points->empty() || points->size() > kMaxPoints) {
        error = "transport timeline is required";
        return false;
    }
    description.points.clear();
    description.points.reserve(points->size());
    double previousSeconds = -1;
    for (const json& element : *points) {
        Point point;
        if (!readPoint(element, previousSeconds, point)) {
            error = "invalid timeline point";
            if (failureItem != nullptr) {
                *failureItem = "point " + std::to_string(description.points.size()) + " " + jsonExcerpt(element);
                if (!description.points.empty()) *failureItem += " after seconds " + jsonExcerpt(previousSeconds);
            }
            return false;
        }
        previousSeconds = point.seconds;
        description.points.push_back(point);
    }
    if (description.points.front().seconds != 0 || description.points.front().quarterNotes != 0) {
        error = "timeline must start at zero";
        return false;
    }

    description.cycleEnabled = false;
    description.cycleStart = 0;
    description.cycleEnd = 0;
    if (const json* cycle = findMember(transport, "cycle")) {
        if (!readCycle(*cycle, description.cycleStart, description.cycleEnd)) {
            error = "invalid cycle";
            return false;
        }
        description.cycleEnabled = true;
    }
    return true;
}

}  // namespace vell
