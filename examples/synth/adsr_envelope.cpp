/*
 * Advances one envelope sample by sample: configure turns times in seconds into a step and factors
 * per sample, and next moves the current stage on and returns the new level. Stages hand over by
 * level, not by a sample count, so new settings can take effect in the middle of a note.
 */
#include "adsr_envelope.h"

#include <algorithm>
#include <cmath>

namespace vell::example {

namespace {
// The factor per sample that lets a segment fall by 60 dB in `seconds`.
double fallFactor(double seconds, double sampleRate) { return std::exp(-6.907755 / (seconds * sampleRate)); }

// This is -80 dB. An exponential only approaches its target, so a segment counts as finished once
// it is this close.
constexpr double kSilence = 1e-4;
}  // namespace

void AdsrEnvelope::configure(const Settings& settings, double sampleRate) {
    // The segment lasts at least one sample, so a zero attack reaches 1 at once; 0.01 s at 48000
    // Hz gives 1/480.
    attackStep = 1.0 / std::max(settings.attackSeconds * sampleRate, 1.0);
    decayFactor = fallFactor(settings.decaySeconds, sampleRate);
    releaseFactor = fallFactor(settings.releaseSeconds, sampleRate);
    sustain = settings.sustain;
}

double AdsrEnvelope::next() {
    switch (stage) {
        case Stage::kIdle:
            return 0;
        case Stage::kAttack:
            value += attackStep;
            if (value >= 1) {
                value = 1;
                stage = Stage::kDecay;
            }
            break;
        case Stage::kDecay:
            value = sustain + (value - sustain) * decayFactor;
            if (value - sustain < kSilence) stage = Stage::kSustain;
            break;
        case Stage::kSustain:
            value = sustain;
            break;
        case Stage::kRelease:
            value *= releaseFactor;
            if (value < kSilence) {
                value = 0;
                stage = Stage::kIdle;
            }
            break;
    }
    return value;
}

}  // namespace vell::example
