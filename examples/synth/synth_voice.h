// One voice of the example synth: two detuned saw waves spread left and
// right with a sine an octave below, through a resonant low-pass that an
// envelope opens, shaped by its own amplitude envelope.
#pragma once

#include <cstdint>

#include "adsr_envelope.h"
#include "svf_lowpass.h"

namespace vell::example {

struct Patch {
    double cutoffHz = 1000;
    double resonance = 0.2;
    double envelopeAmount = 0.5;
    double detuneCents = 10;
    double volume = 0.7;
    AdsrEnvelope::Settings amplitude;
    AdsrEnvelope::Settings filter;
};

class SynthVoice {
public:
    // audio thread
    void start(std::int16_t channel, std::int16_t pitch, float velocity, float tuningCents,
               std::int32_t noteId, std::uint64_t startOrder, const Patch& patch, double sampleRate);
    void release() {
        amplitude.release();
        filter.release();
    }
    // A note-off with an id matches that id; without one, channel and pitch.
    bool matches(std::int16_t channel, std::int16_t pitch, std::int32_t noteId) const;
    bool active() const { return amplitude.active(); }
    bool releasing() const { return amplitude.releasing(); }
    double loudness() const { return amplitude.level(); }
    std::uint64_t order() const { return started; }

    void configure(const Patch& patch, double sampleRate);
    // Adds `frames` samples of the voice to `left` and `right`.
    void render(float* left, float* right, std::int32_t frames, const Patch& patch, double sampleRate);

private:
    std::int16_t noteChannel = 0;
    std::int16_t notePitch = 0;
    std::int32_t noteId = -1;
    std::uint64_t started = 0;
    double velocity = 0;
    double keyTracking = 1;
    double phaseA = 0, phaseB = 0, phaseSub = 0;
    double incrementA = 0, incrementB = 0, incrementSub = 0;
    double baseIncrement = 0;
    double detuneApplied = -1;
    int coefficientCountdown = 0;
    AdsrEnvelope amplitude;
    AdsrEnvelope filter;
    SvfLowpass filterLeft;
    SvfLowpass filterRight;
};

}  // namespace vell::example
