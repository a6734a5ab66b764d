// The instrument signal of the test classes: one voice whose output tells a
// test when a note started, with which velocity and pitch, and how long its
// tail lasted.
#pragma once

#include <cstdint>

namespace vell::testplugins {

class TestVoice {
public:
    void reset() { *this = TestVoice{}; }

    // The latest note-on always sounds.
    void noteOn(std::int16_t channel, std::int16_t pitch, float velocity, std::int32_t noteId) {
        held = true;
        sounding = true;
        noteChannel = channel;
        notePitch = pitch;
        noteVelocity = velocity;
        noteNoteId = noteId;
    }

    // Only the note that sounds is released, matched by note id when both
    // sides have one, else by channel and pitch.
    void noteOff(std::int16_t channel, std::int16_t pitch, std::int32_t noteId, std::uint32_t tail) {
        if (!held) return;
        bool matches = noteId != -1 && noteNoteId != -1 ? noteId == noteNoteId
                                                        : channel == noteChannel && pitch == notePitch;
        if (!matches) return;
        held = false;
        tailLeft = tail;
        sounding = tail > 0;
    }

    // 1 while held, 0.5 during the tail, 0 afterwards.
    double level() const { return held ? 1.0 : sounding ? 0.5 : 0.0; }
    double velocity() const { return noteVelocity; }
    double pitch() const { return notePitch / 127.0; }

    // Moves past one frame; an infinite tail never ends.
    void advance() {
        if (held || !sounding || tailLeft == kInfiniteTail) return;
        if (--tailLeft == 0) sounding = false;
    }

private:
    static constexpr std::uint32_t kInfiniteTail = 0xFFFFFFFF;

    bool held = false;
    bool sounding = false;
    std::int16_t noteChannel = 0;
    std::int16_t notePitch = 0;
    float noteVelocity = 0;
    std::int32_t noteNoteId = -1;
    std::uint32_t tailLeft = 0;
};

}  // namespace vell::testplugins
