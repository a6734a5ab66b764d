#pragma once

// What the live engine's device buffers cost and which ones it lost, for the
// "poll" answer: one writer (the audio thread) and one reader (the request
// thread), without a lock either side could wait on.

#include <atomic>
#include <cstdint>

namespace vell {

class DspMeter {
public:
    // One poll's view: every buffer the device asked for since the previous
    // `take`. All zero when none was asked for.
    struct Reading {
        std::int64_t skippedBlocks = 0;  // buffers left silent instead of rendered
        std::int64_t lateBlocks = 0;     // buffers that took longer to render than they play
        double dspMs = 0;                // mean render time per buffer
        double dspPeakMs = 0;            // longest render time of one buffer
        double load = 0;                 // render time over playing time, in percent
        double loadPeak = 0;             // the largest one buffer's share, in percent
    };

    // Audio thread; never blocks, allocates or calls the system. One device
    // buffer of `frames` frames at `sampleRate` took `elapsedNs` to render,
    // or was skipped (`lost`).
    void record(std::int64_t elapsedNs, int frames, double sampleRate, bool lost);

    // Request thread only. What was recorded since the previous call. Waits
    // only while the audio thread is inside `record` (a few stores).
    Reading take();

private:
    // Running totals since construction, published under `sequence` (odd
    // while the audio thread writes them), so that a reader sees the totals
    // of one and the same buffer.
    struct Totals {
        std::int64_t buffers = 0;
        std::int64_t skipped = 0;
        std::int64_t late = 0;
        std::int64_t renderNs = 0;
        std::int64_t playNs = 0;  // the buffers' own duration
    };
    Totals readTotals() const;

    Totals written;  // audio thread only
    // The lock and the totals: the audio thread stores, take loads, all
    // sequentially consistent.
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::int64_t> buffers{0};
    std::atomic<std::int64_t> skipped{0};
    std::atomic<std::int64_t> late{0};
    std::atomic<std::int64_t> renderNs{0};
    std::atomic<std::int64_t> playNs{0};
    // Peaks since the previous take: the audio thread raises them
    // (compare-exchange, relaxed), take swaps in 0. A buffer recorded while
    // a take runs may count towards either poll.
    std::atomic<std::int64_t> peakNs{0};
    std::atomic<double> peakShare{0};
    Totals taken;  // request thread only: the totals at the previous take
};

}  // namespace vell
