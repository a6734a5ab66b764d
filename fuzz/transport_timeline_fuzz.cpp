// Transport configuration from arbitrary JSON, then positions and block
// lengths around every place the tempo map changes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/transport_timeline.h"
#include "fuzz_support.h"
#include "support/timeline_json.h"

namespace {

using vell::TransportState;
using vell::TransportTimeline;
using vell::fuzz::check;
using Json = nlohmann::json;

bool anyNaN(const TransportState& s) {
    return std::isnan(s.seconds) || std::isnan(s.quarterNotes) || std::isnan(s.barStart) ||
           std::isnan(s.tempo) || std::isnan(s.rate) || std::isnan(s.cycleStart) ||
           std::isnan(s.cycleEnd);
}

// Compares with == and no tolerance, so a refused configuration must leave these values exactly as
// they were. A NaN on either side counts as a difference.
bool sameState(const TransportState& a, const TransportState& b) {
    return a.playing == b.playing && a.cycleActive == b.cycleActive && a.seconds == b.seconds &&
           a.quarterNotes == b.quarterNotes && a.barStart == b.barStart && a.tempo == b.tempo &&
           a.rate == b.rate && a.numerator == b.numerator && a.denominator == b.denominator &&
           a.cycleStart == b.cycleStart && a.cycleEnd == b.cycleEnd && a.sampleTime == b.sampleTime;
}

void checkInvariants(const TransportTimeline& timeline) {
    const auto& segments = timeline.segments;
    check(!segments.empty() && segments.front().seconds == 0 && segments.front().quarterNotes == 0,
          "the map starts at zero");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& s = segments[i];
        // segmentIndex does a binary search over these starts, so they must be in order; two equal
        // starts would also leave a segment of no length.
        check(i == 0 || s.seconds > segments[i - 1].seconds, "segments strictly increase");
        // The bit test accepts powers of two: 8 & 7 is 0, while 6 & 5 is 4. Zero would pass it
        // too, so the lower bound is needed as well.
        check(std::isfinite(s.seconds) && std::isfinite(s.quarterNotes) && s.bpm >= 4 &&
                  s.bpm <= 1000 && s.numerator >= 1 && s.numerator <= 64 && s.denominator >= 1 &&
                  s.denominator <= 64 && (s.denominator & (s.denominator - 1)) == 0,
              "every segment is in range");
    }
    // exercise divides by the rate, so zero has to be ruled out before it runs.
    check(std::isfinite(timeline.rate) && timeline.rate > 0 && timeline.rate <= 4, "rate is in range");
    check(std::isfinite(timeline.anchorSeconds), "the position is finite");
}

// The segment holding project time t, by the plain definition.
std::size_t segmentIndex(const TransportTimeline& timeline, double t) {
    const auto& segments = timeline.segments;
    // Finds the first segment starting after t; the one before it holds t. With starts 0, 2 and 5,
    // t = 2 gives index 1, because a boundary belongs to the segment it opens. A negative t finds
    // no earlier segment and falls back to index 0.
    const auto after = std::upper_bound(segments.begin(), segments.end(), t,
                                        [](double v, const auto& s) { return v < s.seconds; });
    return after == segments.begin() ? 0 : static_cast<std::size_t>(after - segments.begin()) - 1;
}

void checkState(const TransportTimeline& timeline, const TransportState& state) {
    check(!anyNaN(state), "finite inputs never give NaN");
    // Within a sane range the bar arithmetic must hold exactly enough to see.
    if (std::abs(state.quarterNotes) < 1e9) {
        // Bar length in quarter notes: 6/8 gives 6 * 4 / 8 = 3.
        const double barLength = state.numerator * 4.0 / state.denominator;
        // The tolerance grows with the position, since rounding does too: 1e-6 up to one quarter
        // note, 1e-3 at a thousand.
        const double slack = 1e-6 * std::max(1.0, std::abs(state.quarterNotes));
        check(state.barStart <= state.quarterNotes + slack &&
                  state.quarterNotes - state.barStart < barLength + slack,
              "the bar start lies within one bar before the position");
    }
    // Looks the segment up by the time the state reports, not the time that was asked for, so a
    // position rounded across a boundary is judged by where it landed. At 120 bpm and rate 0.5 the
    // tempo must be exactly 60.
    check(state.tempo == timeline.segments[segmentIndex(timeline, state.seconds)].bpm * timeline.rate ||
              std::abs(state.seconds) > 1e9,
          "the tempo is the segment's at the reported time");
}

void checkBlockFrames(const TransportTimeline& timeline, double nowMs) {
    for (const double sampleRate : {8000.0, 44100.0, 48000.0, 192000.0}) {
        for (const int maxFrames : {1, 512, 4096}) {
            for (const double lead : {0.0, 0.05}) {
                const int frames = timeline.blockFrames(nowMs, sampleRate, maxFrames, lead);
                check(frames >= 1 && frames <= maxFrames, "block length is 1..maxFrames");
                // A stopped transport or a nonzero lead is held only to the length range above.
                if (!timeline.playing || lead != 0.0) continue;
                // No block may run into the next segment: its last frame
                // still lies in the segment its first frame starts in.
                const double start = timeline.at(nowMs, 0).seconds;
                if (std::abs(start) > 1e6) continue;
                // Project time advances by the rate for each second of audio, so one frame at rate
                // 2 and 48000 Hz covers 1/24000 s.
                const double step = timeline.rate / sampleRate;
                // The quarter-frame nudge counts a start that lies a hair before a boundary as
                // already in the next segment.
                const std::size_t first = segmentIndex(timeline, start + 0.25 / sampleRate);
                const std::size_t last = segmentIndex(timeline, start + (frames - 1) * step);
                // One frame is the shortest block allowed, so it passes wherever it starts. The
                // test is <= because at a low rate the nudge can be longer than the block itself,
                // which puts first past last.
                check(frames == 1 || last <= first, "a block never straddles a segment boundary");
            }
        }
    }
}

void exercise(const TransportTimeline& timeline) {
    std::vector<double> times = {-1.5, -1e-13, 0, 1e-13, 0.5, 1e3, 1e7, timeline.anchorSeconds};
    const std::size_t count = timeline.segments.size();
    for (std::size_t i = 0; i < count && i < 8; ++i) {
        // Takes up to eight segments from each end, so long maps stay cheap: of 20 segments, 0 to
        // 7 and 12 to 19. In short maps the two ends overlap and some times are simply tested
        // twice.
        for (const std::size_t k : {i, count - 1 - i}) {
            const double at = timeline.segments[k].seconds;
            // The boundary itself, the closest double below it, a point a fraction of a picosecond
            // before it and one a nanosecond after it.
            times.insert(times.end(), {at, std::nextafter(at, -1e300), at - 5e-13, at + 1e-9});
        }
    }
    for (const double t : times) {
        checkState(timeline, timeline.atSeconds(t, 7));
        // Inverts the playing clock to get the time in milliseconds at which the position is t.
        // With anchorMs 1000, anchorSeconds 0 and rate 2, t = 0.5 gives 1250.
        const double nowMs = timeline.anchorMs + 1000.0 * (t - timeline.anchorSeconds) / timeline.rate;
        const TransportState state = timeline.at(nowMs, -3);
        checkState(timeline, state);
        check(state.sampleTime == -3, "the sample time passes through");
        checkBlockFrames(timeline, nowMs);
    }
}

void configureAndExercise(const Json& transport) {
    for (const bool preroll : {false, true}) {
        TransportTimeline timeline;
        // Taken before configuring, as the reference that a refusal is compared with.
        const TransportState before = timeline.at(1234, 0);
        std::string error;
        const bool configured = vell::test::configureTimeline(timeline, transport, 1000.5, error, preroll);
        if (!configured) {
            check(!error.empty(), "a refused transport says why");
            check(sameState(before, timeline.at(1234, 0)) && timeline.segments.size() == 1,
                  "a refused transport changes nothing");
        } else {
            checkInvariants(timeline);
            check(timeline.anchorSeconds >= (preroll ? -1.0 : 0.0), "the position is in range");
        }
        // Runs after a refusal too, on the default one-segment map.
        exercise(timeline);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json document = Json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    configureAndExercise(document);
    // A bare list stands for the tempo map of a playing transport, so that
    // the fuzzer spends its time on points rather than on the wrapper.
    if (document.is_array()) {
        configureAndExercise(Json{{"playing", true}, {"seconds", 0.25}, {"timeline", document}});
    }
    return 0;
}
