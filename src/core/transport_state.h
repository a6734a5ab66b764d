#pragma once

#include <cstdint>

namespace vell {

// The transport position handed to every processed block. The defaults are a
// stopped transport at zero in 4/4 at 120 bpm.
struct TransportState {
    bool playing = false;
    bool cycleActive = false;
    double seconds = 0;       // project time
    double quarterNotes = 0;  // project time in quarter notes
    double barStart = 0;      // quarter-note position of the bar holding quarterNotes
    double tempo = 120;       // segment bpm times the playback rate
    double rate = 1;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    double cycleStart = 0;  // quarter notes
    double cycleEnd = 0;    // quarter notes
    std::int64_t sampleTime = 0;  // the caller's continuous sample counter, passed through
};

}  // namespace vell
