// The example synth's parameters: ids, names, default values and how a
// normalized value maps to seconds, hertz or a level.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace vell::example {

enum ParameterId : std::uint32_t {
    kCutoff,
    kResonance,
    kEnvelopeAmount,
    kAttack,
    kDecay,
    kSustain,
    kRelease,
    kDetune,
    kVolume,
    kParameterCount
};

struct ParameterDefinition {
    const char* key;  // the key in the component state
    const char16_t* title;
    const char16_t* units;
    double defaultValue;  // normalized
};

inline constexpr std::array<ParameterDefinition, kParameterCount> kParameters{{
    {"cutoff", u"Cutoff", u"Hz", 0.52},
    {"resonance", u"Resonance", u"", 0.25},
    {"envelopeAmount", u"Filter Envelope", u"", 0.45},
    {"attack", u"Attack", u"s", 0.18},
    {"decay", u"Decay", u"s", 0.55},
    {"sustain", u"Sustain", u"", 0.6},
    {"release", u"Release", u"s", 0.62},
    {"detune", u"Detune", u"cents", 0.4},
    {"volume", u"Volume", u"", 0.7},
}};

using ParameterValues = std::array<double, kParameterCount>;

inline ParameterValues defaultParameterValues() {
    ParameterValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = kParameters[i].defaultValue;
    return values;
}

// min x (max / min)^v: equal steps of the knob are equal ratios.
inline double exponential(double value, double minimum, double maximum) {
    return minimum * std::pow(maximum / minimum, value);
}

inline double cutoffHz(double value) { return exponential(value, 40.0, 16000.0); }
inline double attackSeconds(double value) { return exponential(value, 0.001, 4.0); }
inline double decaySeconds(double value) { return exponential(value, 0.01, 8.0); }
inline double releaseSeconds(double value) { return exponential(value, 0.01, 8.0); }
inline double detuneCents(double value) { return value * 30.0; }

}  // namespace vell::example
