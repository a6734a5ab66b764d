#include "synth_voice.h"

#include <cmath>

namespace vell::example {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The filter follows its envelope in steps this many samples apart: often
// enough to be smooth, rarely enough to keep tan() off the hot path.
constexpr int kCoefficientInterval = 16;

// The discontinuity correction of a band-limited saw (polynomial BLEP).
double blep(double phase, double increment) {
    if (phase < increment) {
        double t = phase / increment;
        return t + t - t * t - 1.0;
    }
    if (phase > 1.0 - increment) {
        double t = (phase - 1.0) / increment;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

double saw(double phase, double increment) { return 2.0 * phase - 1.0 - blep(phase, increment); }

double advance(double phase, double increment) {
    phase += increment;
    return phase >= 1.0 ? phase - 1.0 : phase;
}

}  // namespace

void SynthVoice::start(std::int16_t channel, std::int16_t pitch, float noteVelocity, float tuningCents,
                       std::int32_t id, std::uint64_t startOrder, const Patch& patch, double sampleRate) {
    noteChannel = channel;
    notePitch = pitch;
    noteId = id;
    started = startOrder;
    velocity = noteVelocity;
    double hertz = 440.0 * std::exp2((pitch - 69 + tuningCents / 100.0) / 12.0);
    keyTracking = std::sqrt(hertz / 261.63);
    baseIncrement = hertz / sampleRate;
    detuneApplied = -1;
    // Fixed starting phases: every render of the same notes is identical.
    phaseA = 0.0;
    phaseB = 0.37;
    phaseSub = 0.0;
    filterLeft.reset();
    filterRight.reset();
    coefficientCountdown = 0;
    configure(patch, sampleRate);
    amplitude.start();
    filter.start();
}

bool SynthVoice::matches(std::int16_t channel, std::int16_t pitch, std::int32_t id) const {
    if (id != -1 && noteId != -1) return id == noteId;
    return channel == noteChannel && pitch == notePitch;
}

void SynthVoice::configure(const Patch& patch, double sampleRate) {
    amplitude.configure(patch.amplitude, sampleRate);
    filter.configure(patch.filter, sampleRate);
    if (patch.detuneCents != detuneApplied) {
        double spread = std::exp2(patch.detuneCents / 1200.0);
        incrementA = baseIncrement * spread;
        incrementB = baseIncrement / spread;
        incrementSub = baseIncrement * 0.5;
        detuneApplied = patch.detuneCents;
    }
}

void SynthVoice::render(float* left, float* right, std::int32_t frames, const Patch& patch,
                        double sampleRate) {
    double gain = patch.volume * (0.2 + 0.8 * velocity) * 0.3;
    double envelopeDepth = patch.envelopeAmount * 5.0 * (0.6 + 0.4 * velocity);
    for (std::int32_t i = 0; i < frames && amplitude.active(); ++i) {
        if (coefficientCountdown-- <= 0) {
            double cutoff = patch.cutoffHz * keyTracking * std::exp2(envelopeDepth * filter.level());
            filterLeft.setCutoff(cutoff, patch.resonance, sampleRate);
            filterRight.setCutoff(cutoff, patch.resonance, sampleRate);
            coefficientCountdown = kCoefficientInterval - 1;
        }
        double a = saw(phaseA, incrementA);
        double b = saw(phaseB, incrementB);
        double sub = std::sin(kTwoPi * phaseSub);
        phaseA = advance(phaseA, incrementA);
        phaseB = advance(phaseB, incrementB);
        phaseSub = advance(phaseSub, incrementSub);
        double level = amplitude.next() * gain;
        filter.next();
        double l = filterLeft.process(0.8 * a + 0.45 * b + 0.5 * sub);
        double r = filterRight.process(0.45 * a + 0.8 * b + 0.5 * sub);
        left[i] += static_cast<float>(l * level);
        right[i] += static_cast<float>(r * level);
    }
}

}  // namespace vell::example
