#include "session/dsp_meter.h"

#include <algorithm>
#include <thread>

namespace vell {
namespace {

constexpr double kNsPerMs = 1e6;

// Raises `peak` to `value`: the audio thread is the only one raising it, so
// the loop repeats only when a take reset it in between. Release: a take
// that sees the peak sees the totals published before it.
template <typename T>
void raise(std::atomic<T>& peak, T value) {
    T seen = peak.load(std::memory_order_relaxed);
    while (value > seen &&
           !peak.compare_exchange_weak(seen, value, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

double percent(std::int64_t part, std::int64_t whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

}  // namespace

void DspMeter::record(std::int64_t elapsedNs, int frames, double sampleRate, bool lost) {
    const std::int64_t playedNs =
        frames > 0 && sampleRate > 0 ? static_cast<std::int64_t>(frames * 1e9 / sampleRate) : 0;
    ++written.buffers;
    if (lost) ++written.skipped;
    if (playedNs > 0 && elapsedNs > playedNs) ++written.late;
    written.renderNs += elapsedNs;
    written.playNs += playedNs;

    // Writer side of the sequence lock: odd, the totals, even again. Every
    // access of the lock is sequentially consistent, which orders the totals
    // between the two counts without fences (which ThreadSanitizer cannot
    // follow), for a few nanoseconds a buffer.
    const std::uint64_t at = sequence.load(std::memory_order_relaxed);
    sequence.store(at + 1);
    buffers.store(written.buffers);
    skipped.store(written.skipped);
    late.store(written.late);
    renderNs.store(written.renderNs);
    playNs.store(written.playNs);
    sequence.store(at + 2);

    raise(peakNs, elapsedNs);
    if (playedNs > 0) raise(peakShare, static_cast<double>(elapsedNs) / static_cast<double>(playedNs));
}

DspMeter::Totals DspMeter::readTotals() const {
    for (;;) {
        const std::uint64_t before = sequence.load();
        if ((before & 1) == 0) {
            Totals totals;
            totals.buffers = buffers.load();
            totals.skipped = skipped.load();
            totals.late = late.load();
            totals.renderNs = renderNs.load();
            totals.playNs = playNs.load();
            if (sequence.load() == before) return totals;
        }
        // The audio thread is between its stores, or was preempted there.
        std::this_thread::yield();
    }
}

DspMeter::Reading DspMeter::take() {
    // Peaks first: every buffer behind them is then in the totals read next.
    const std::int64_t peak = peakNs.exchange(0, std::memory_order_acquire);
    const double share = peakShare.exchange(0, std::memory_order_acquire);
    const Totals now = readTotals();
    const std::int64_t count = now.buffers - taken.buffers;
    const std::int64_t rendered = now.renderNs - taken.renderNs;

    Reading reading;
    reading.skippedBlocks = now.skipped - taken.skipped;
    reading.lateBlocks = now.late - taken.late;
    if (count > 0) {
        reading.dspMs = static_cast<double>(rendered) / static_cast<double>(count) / kNsPerMs;
        reading.load = percent(rendered, now.playNs - taken.playNs);
        // A buffer recorded between the two reads of the previous take has
        // its peak here and its totals there; a peak never reads below the mean.
        reading.dspPeakMs = std::max(static_cast<double>(peak) / kNsPerMs, reading.dspMs);
        reading.loadPeak = std::max(100.0 * share, reading.load);
    }
    taken = now;
    return reading;
}

}  // namespace vell
