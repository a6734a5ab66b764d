// An instrument written against the DISTRHO framework rather than the SDK's
// classes, as an independent check of the host's instrument path. While a
// note is held, left = velocity / 127 and right = note / 127 from the frame
// of its note-on; the latest note-on sounds until its own note-off.
#include "DistrhoPlugin.hpp"

START_NAMESPACE_DISTRHO

class VellDpfSynth : public Plugin {
public:
    VellDpfSynth() : Plugin(0, 0, 0) {}

protected:
    const char* getLabel() const override { return "VellDpfSynth"; }
    const char* getMaker() const override { return "Vell Test Plug-ins"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    // Part of the class id the framework derives; test_plugins.h spells it out.
    int64_t getUniqueId() const override { return d_cconst('V', 'y', 'n', 's'); }

    void activate() override { note = -1; }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events,
             uint32_t eventCount) override {
        uint32_t next = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            for (; next < eventCount && events[next].frame <= i; ++next) apply(events[next]);
            bool held = note >= 0;
            outputs[0][i] = held ? velocity / 127.0f : 0.0f;
            outputs[1][i] = held ? note / 127.0f : 0.0f;
        }
    }

private:
    void apply(const MidiEvent& event) {
        if (event.size != 3) return;
        uint8_t kind = event.data[0] & 0xF0;
        int key = event.data[1];
        int value = event.data[2];
        if (kind == 0x90 && value > 0) {
            note = key;
            velocity = value;
        } else if ((kind == 0x80 || kind == 0x90) && key == note) {
            note = -1;
        }
    }

    int note = -1;
    int velocity = 0;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VellDpfSynth)
};

Plugin* createPlugin() { return new VellDpfSynth(); }

END_NAMESPACE_DISTRHO
