#include "engine/transport_timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vell {
namespace {

// Boundaries closer than this are treated as reached, so rounding in the
// caller's clock arithmetic cannot leave a block a hair short of a segment.
constexpr double kSnapSeconds = 1e-12;

}  // namespace

void TransportTimeline::configure(const TimelineDescription& description, double anchorMsValue) {
    if (!description.points.empty()) {
        segments.clear();
        segments.reserve(description.points.size());
        for (const TimelineDescription::Point& point : description.points) {
            Segment segment;
            segment.seconds = point.seconds;
            segment.quarterNotes = point.quarterNotes;
            segment.bpm = point.bpm;
            segment.numerator = point.numerator;
            segment.denominator = point.denominator;
            segment.meterOrigin = point.quarterNotes;
            // A point that only changes tempo keeps counting bars on the grid before it.
            if (!segments.empty()) {
                const Segment& before = segments.back();
                if (before.numerator == segment.numerator && before.denominator == segment.denominator) {
                    segment.meterOrigin = before.meterOrigin;
                }
            }
            segments.push_back(segment);
        }
    }
    cycleEnabled = description.cycleEnabled;
    cycleStart = description.cycleStart;
    cycleEnd = description.cycleEnd;
    anchorSeconds = description.seconds;
    rate = description.rate;
    anchorMs = anchorMsValue;
    playing = description.playing;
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
