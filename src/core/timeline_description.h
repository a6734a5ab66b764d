#pragma once

#include <cstdint>
#include <vector>

namespace vell {

// A transport as the application describes it: where it stands, whether and
// how fast it plays, the tempo and time-signature map and the cycle. Readers
// hand it on only once every rule holds: `points` is not empty, starts at
// seconds 0 and quarter note 0 and strictly increases in `seconds`; each
// point's bpm lies in 4 to 1000 and its meter in 1 to 64 over a power of two
// up to 64; the rate lies in (0, 4]; a cycle ends after it starts.
struct TimelineDescription {
    struct Point {
        double seconds = 0;       // project time at which the point takes effect
        double quarterNotes = 0;  // musical position at `seconds`
        double bpm = 120;
        std::int32_t numerator = 4;
        std::int32_t denominator = 4;
    };

    bool playing = false;
    double seconds = 0;  // project position at the moment the description takes effect
    double rate = 1;
    std::vector<Point> points{Point{}};
    bool cycleEnabled = false;
    double cycleStart = 0;  // quarter notes
    double cycleEnd = 0;
};

}  // namespace vell
