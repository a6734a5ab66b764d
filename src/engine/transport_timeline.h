#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/transport_state.h"

namespace vell {

// The validated tempo and time-signature map, anchored to a host clock time.
// A plain value: the position is a pure function of the host time passed in,
// so the owner only has to serialise configure against the queries. Queries
// are const, allocate nothing and may run on the audio thread.
//
// Invariant kept by configure: `segments` is never empty, strictly increasing
// in `seconds`, and starts at seconds 0 and quarter note 0.
struct TransportTimeline {
    struct Segment {
        double seconds = 0;       // project time at which the segment begins
        double quarterNotes = 0;  // musical position at `seconds`
        double bpm = 120;
        double meterOrigin = 0;  // quarter-note position of the bar line the bars count from
        std::int32_t numerator = 4;
        std::int32_t denominator = 4;
    };

    std::vector<Segment> segments{Segment{}};
    double anchorSeconds = 0;  // project position at anchorMs
    double rate = 1;
    double anchorMs = 0;  // host clock in milliseconds
    bool playing = false;
    bool cycleEnabled = false;
    double cycleStart = 0;  // quarter notes
    double cycleEnd = 0;

    // Validates a transport object and, only when all of it is valid, replaces
    // the whole configuration. On failure writes one message and changes
    // nothing; `failureItem`, when given, then names the timeline point at
    // fault for a log line (empty for the other failures). allowPreroll lowers
    // the smallest start position to -1 second.
    bool configure(const nlohmann::json& transport, double anchorMs, std::string& error,
                   bool allowPreroll, std::string* failureItem = nullptr);

    // The position at a host time; a time before the anchor counts as none elapsed.
    TransportState at(double nowMs, std::int64_t sampleTime) const;
    // The position at a project time; before zero the first tempo extends backwards.
    TransportState atSeconds(double seconds, std::int64_t sampleTime) const;
    // How many frames, at most maxFrames, may run from nowMs before the next
    // tempo segment begins, for a consumer leadSeconds (real time) behind the
    // transport. Never less than 1 unless maxFrames is.
    int blockFrames(double nowMs, double sampleRate, int maxFrames, double leadSeconds) const;

private:
    // The segment in force at t; moves t onto a boundary lying at most 1e-12 ahead.
    const Segment& segmentAt(double& t) const;
    double positionAt(double nowMs) const;
};

}  // namespace vell
