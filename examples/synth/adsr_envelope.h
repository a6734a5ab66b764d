// A classic attack-decay-sustain-release envelope: a linear attack, then
// exponential segments that sound natural for decay and release.
#pragma once

namespace vell::example {

class AdsrEnvelope {
public:
    struct Settings {
        double attackSeconds = 0.01;
        double decaySeconds = 0.5;
        double sustain = 0.6;
        double releaseSeconds = 0.5;
    };

    // audio thread; derived rates change only when the settings do
    void configure(const Settings& settings, double sampleRate);

    void start() { stage = Stage::kAttack; }
    void release() {
        if (stage != Stage::kIdle) stage = Stage::kRelease;
    }
    bool active() const { return stage != Stage::kIdle; }
    bool releasing() const { return stage == Stage::kRelease; }
    double level() const { return value; }

    double next();

private:
    enum class Stage { kIdle, kAttack, kDecay, kSustain, kRelease };

    Stage stage = Stage::kIdle;
    double value = 0;
    double attackStep = 1;
    double decayFactor = 0;
    double releaseFactor = 0;
    double sustain = 0.6;
};

}  // namespace vell::example
