// A state-variable low-pass filter in the trapezoidal (zero-delay feedback)
// form: stable under fast cutoff changes, 12 dB per octave.
#pragma once

#include <cmath>

namespace vell::example {

class SvfLowpass {
public:
    // resonance 0 (smooth) ... 1 (close to self-oscillation)
    void setCutoff(double hertz, double resonance, double sampleRate) {
        double limited = std::fmin(hertz, sampleRate * 0.45);
        double g = std::tan(3.14159265358979323846 * limited / sampleRate);
        double k = 2.0 - 1.9 * resonance;
        a1 = 1.0 / (1.0 + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    void reset() { ic1 = ic2 = 0; }

    double process(double input) {
        double v3 = input - ic2;
        double v1 = a1 * ic1 + a2 * v3;
        double v2 = ic2 + a2 * ic1 + a3 * v3;
        ic1 = 2 * v1 - ic1;
        ic2 = 2 * v2 - ic2;
        return v2;
    }

private:
    double a1 = 0, a2 = 0, a3 = 0;
    double ic1 = 0, ic2 = 0;
};

}  // namespace vell::example
