#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <cmath>
#include <vector>

#include <pluginterfaces/vst/ivstevents.h>

#include "core/transport_state.h"
#include "test_instance.h"

namespace vell::test {
namespace {

using Steinberg::Vst::Event;

constexpr int kFrames = 64;

// A stereo port pair for processAudio, with the sample memory.
struct Stereo {
    std::vector<float> left = std::vector<float>(kFrames, 0.0f);
    std::vector<float> right = std::vector<float>(kFrames, 0.0f);
    PortList ports() { return {{left.data(), right.data()}}; }
};

// One block of the recorder with nothing but MIDI; the recording of it.
tp::Recording recordMidi(PluginInstance& plugin, const std::vector<MidiMessage>& messages) {
    Stereo in, out;
    EXPECT_TRUE(plugin.processAudio(messages, {}, TransportState{}, in.ports(), out.ports(), kFrames));
    return recordingOf(plugin);
}

struct NoteEvent {
    std::uint16_t type;
    std::int16_t channel;
    std::int16_t pitch;
    std::int32_t noteId;
    std::int32_t offset;
    bool operator==(const NoteEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NoteEvent& e) {
    return out << (e.type == Event::kNoteOnEvent ? "on" : e.type == Event::kNoteOffEvent ? "off" : "other")
               << " ch" << e.channel << " key" << e.pitch << " id" << e.noteId << " @" << e.offset;
}

std::vector<NoteEvent> notesOf(const std::vector<tp::RecordedEvent>& events) {
    std::vector<NoteEvent> notes;
    for (const auto& e : events) notes.push_back({e.type, e.channel, e.pitch, e.noteId, e.sampleOffset});
    return notes;
}

constexpr std::uint16_t kOn = Event::kNoteOnEvent;
constexpr std::uint16_t kOff = Event::kNoteOffEvent;

TEST(Vst3Midi, NoteOffsCarryTheIdOfTheOldestOpenNoteOfTheirChannelAndKey) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    const tp::Recording first = recordMidi(
        *plugin, {midi(0x90, 60, 100, 0), midi(0x90, 60, 90, 1), midi(0x80, 60, 64, 10),
                  midi(0x81, 60, 64, 11),  // another channel: nothing open there
                  midi(0x80, 61, 0, 20),   // never struck
                  midi(0x92, 62, 80, 30), midi(0x92, 62, 0, 31),  // velocity 0 ends the note
                  midi(0x95, 63, 70, 40)});
    EXPECT_EQ(notesOf(eventsOf(first, 0)),
              (std::vector<NoteEvent>{{kOn, 0, 60, 1, 0},
                                      {kOn, 0, 60, 2, 1},
                                      {kOff, 0, 60, 1, 10},
                                      {kOff, 1, 60, -1, 11},
                                      {kOff, 0, 61, -1, 20},
                                      {kOn, 2, 62, 3, 30},
                                      {kOff, 2, 62, 3, 31},
                                      {kOn, 5, 63, 4, 40}}));
    const auto events = eventsOf(first, 0);
    EXPECT_EQ(events[2].velocity, 0.5f);
    EXPECT_EQ(events[6].velocity, 0.0f);
    for (const auto& e : events) {
        EXPECT_EQ(e.busIndex, 0);
        EXPECT_EQ(e.flags, 0);
        EXPECT_EQ(e.ppqPosition, 0.0);
        EXPECT_EQ(e.tuning, 0.0f);
        if (e.type == kOn) {
            EXPECT_EQ(e.length, 0);
        }
    }

    // Open notes survive blocks and a new activation; ids keep counting.
    std::string error;
    ASSERT_TRUE(plugin->activate(48000, 256, error)) << error;
    const tp::Recording second =
        recordMidi(*plugin, {midi(0x80, 60, 0, 0), midi(0x85, 63, 0, 1), midi(0x90, 60, 1, 2)});
    EXPECT_EQ(notesOf(eventsOf(second, 1)),
              (std::vector<NoteEvent>{{kOff, 0, 60, 2, 0}, {kOff, 5, 63, 4, 1}, {kOn, 0, 60, 5, 2}}));
}

TEST(Vst3Midi, TheThirtyThirdNoteOnOneKeyEndsTheFirstAtItsOwnOffset) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    std::vector<MidiMessage> messages;
    for (int i = 0; i < 33; ++i) messages.push_back(midi(0x93, 70, 100, i));
    std::vector<NoteEvent> expected;
    for (int i = 0; i < 32; ++i) expected.push_back({kOn, 3, 70, i + 1, i});
    expected.push_back({kOff, 3, 70, 1, 32});
    expected.push_back({kOn, 3, 70, 33, 32});
    const tp::Recording recording = recordMidi(*plugin, messages);
    EXPECT_EQ(notesOf(eventsOf(recording, 0)), expected);
    // The ring moved on: the next note-off ends the second note.
    const tp::Recording next = recordMidi(*plugin, {midi(0x83, 70, 0)});
    EXPECT_EQ(notesOf(eventsOf(next, 1)), (std::vector<NoteEvent>{{kOff, 3, 70, 2, 0}}));
}

TEST(Vst3Midi, SevenBitValuesKeepMinimumCentreAndMaximum) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    std::vector<MidiMessage> messages;
    for (int v = 1; v < 128; ++v) messages.push_back(midi(0x90, static_cast<std::uint8_t>(v % 128), static_cast<std::uint8_t>(v)));
    messages.push_back(midi(0xA4, 60, 127, 5));
    const auto events = eventsOf(recordMidi(*plugin, messages), 0);
    ASSERT_EQ(events.size(), 128u);
    EXPECT_EQ(events[0].velocity, 1.0f / 128);
    EXPECT_EQ(events[63].velocity, 0.5f);
    EXPECT_EQ(events[126].velocity, 1.0f);
    for (std::size_t i = 1; i < 127; ++i) EXPECT_LT(events[i - 1].velocity, events[i].velocity) << i;
    const tp::RecordedEvent& pressure = events[127];
    EXPECT_EQ(pressure.type, Event::kPolyPressureEvent);
    EXPECT_EQ(pressure.channel, 4);
    EXPECT_EQ(pressure.pitch, 60);
    EXPECT_EQ(pressure.velocity, 1.0f);
    EXPECT_EQ(pressure.noteId, -1);
    EXPECT_EQ(pressure.sampleOffset, 5);
}

struct Point {
    std::uint32_t id;
    std::int32_t offset;
    double value;
    bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& p) {
    return out << "(" << p.id << " @" << p.offset << " = " << p.value << ")";
}

std::vector<Point> pointList(const std::vector<tp::RecordedPoint>& recorded) {
    std::vector<Point> points;
    for (const auto& p : recorded) points.push_back({p.id, p.sampleOffset, p.value});
    return points;
}

// The recorder maps controller 7 on channels 0 and 1, pitch bend on 0 and 2
// and channel pressure on 3.
TEST(Vst3Midi, MappedControllersBecomeParameterPointsAtTheMessageOffset) {
    using namespace tp::param;
    struct Case {
        MidiMessage message;
        std::vector<Point> points;
    };
    const Case cases[] = {
        {midi(0xB0, 7, 64, 9), {{kVolume, 9, 0.5}}},
        {midi(0xB1, 7, 127, 9), {{kVolume, 9, 1.0}}},
        {midi(0xB0, 7, 0, 9), {{kVolume, 9, 0.0}}},
        {midi(0xB2, 7, 64, 9), {}},
        {midi(0xB0, 8, 64, 9), {}},
        {midi(0xE0, 0x00, 0x40, 3), {{kBend, 3, 0.5}}},
        {midi(0xE2, 0x7F, 0x7F, 3), {{kBend, 3, 1.0}}},
        {midi(0xE0, 0x00, 0x00, 3), {{kBend, 3, 0.0}}},
        {midi(0xE1, 0x00, 0x40, 3), {}},
        {midi(0xD3, 64, 0, 4), {{kPressure, 4, 0.5}}},
        {midi(0xD0, 64, 0, 4), {}},
        // Data bytes above 127 are not MIDI: dropped, never used as indices.
        {midi(0xB0, 7, 200, 9), {}},
        {midi(0xB0, 200, 64, 9), {}},
    };
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.message.bytes[0]) << " " << int(c.message.bytes[1])
                                        << " " << int(c.message.bytes[2]));
        const tp::Recording recording = recordMidi(*plugin, {c.message});
        EXPECT_EQ(pointList(pointsOf(recording, recording.blocks.size() - 1)), c.points);
        EXPECT_TRUE(eventsOf(recording, recording.blocks.size() - 1).empty());
    }
}

// Pitch bend runs through the whole 14-bit range: centre exactly 0.5, every
// step up larger than the one before, the top exactly 1.
TEST(Vst3Midi, PitchBendScalesMonotonicallyOverFourteenBits) {
    auto plugin = activeInstance(tp::kRecorder, {}, 8192);
    ASSERT_NE(plugin, nullptr);
    std::vector<MidiMessage> messages;
    for (int t = 0; t < 16384; t += 2) {
        messages.push_back(midi(0xE0, static_cast<std::uint8_t>(t & 127), static_cast<std::uint8_t>(t >> 7),
                                t / 2));
    }
    std::vector<float> left(8192), right(8192);
    const PortList ports = {{left.data(), right.data()}};
    ASSERT_TRUE(plugin->processAudio(messages, {}, TransportState{}, {}, ports, 8192));
    const auto points = pointsOf(recordingOf(*plugin), 0);
    ASSERT_EQ(points.size(), 8192u);
    EXPECT_EQ(points[0].value, 0.0);
    EXPECT_EQ(points[4096].value, 0.5);
    for (std::size_t i = 1; i < points.size(); ++i) ASSERT_LT(points[i - 1].value, points[i].value) << i;
    const tp::Recording top = recordMidi(*plugin, {midi(0xE0, 0x7F, 0x7F)});
    EXPECT_EQ(pointsOf(top, 1).at(0).value, 1.0);
}

TEST(Vst3Midi, ProgramChangesDriveTheChannelsProgramParameters) {
    using namespace tp::param;
    struct Case {
        const tp::ClassInfo* info;
        std::uint8_t status;
        std::vector<Point> points;
    };
    // With units, channel 0 plays unit 1 (A, 8 steps), channel 1 unit 2
    // (B, 2 steps) and the others the root unit (C, 4 steps); without, all
    // three are root-unit parameters and serve every channel.
    const Case cases[] = {
        {&tp::kRecorder, 0xC0, {{kProgramA, 7, 0.375}}},
        {&tp::kRecorder, 0xC1, {{kProgramB, 7, 1.0}}},
        {&tp::kRecorder, 0xC5, {{kProgramC, 7, 0.75}}},
        {&tp::kFlatRecorder, 0xC9, {{kProgramA, 7, 0.375}, {kProgramB, 7, 1.0}, {kProgramC, 7, 0.75}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.info->name << " " << std::hex << int(c.status));
        auto plugin = activeInstance(*c.info);
        ASSERT_NE(plugin, nullptr);
        const tp::Recording recording = recordMidi(*plugin, {midi(c.status, 3, 0, 7)});
        EXPECT_EQ(pointList(pointsOf(recording, 0)), c.points);
    }
}

TEST(Vst3Processing, FillsTheProcessContextFromTheTransport) {
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    struct Case {
        bool playing;
        bool cycle;
        std::uint32_t state;
    };
    const Case cases[] = {{false, false, 0x22E00}, {true, false, 0x22E02}, {false, true, 0x23E04},
                          {true, true, 0x23E06}};
    for (const Case& c : cases) {
        TransportState transport;
        transport.playing = c.playing;
        transport.cycleActive = c.cycle;
        transport.seconds = 1.5;
        transport.quarterNotes = 3.25;
        transport.barStart = 2;
        transport.tempo = 97.5;
        transport.rate = 0.75;
        transport.numerator = 7;
        transport.denominator = 8;
        transport.cycleStart = 1;
        transport.cycleEnd = 9.5;
        transport.sampleTime = 123456789012;
        Stereo in, out;
        ASSERT_TRUE(plugin->processAudio({}, {}, transport, in.ports(), out.ports(), kFrames));
        const tp::Recording recording = recordingOf(*plugin);
        const tp::RecordedBlock& block = recording.blocks.back();
        SCOPED_TRACE(testing::Message() << "playing " << c.playing << " cycle " << c.cycle);
        EXPECT_EQ(block.hasContext, 1u);
        EXPECT_EQ(block.state, c.state);
        EXPECT_EQ(block.sampleRate, 48000);
        EXPECT_EQ(block.projectTimeSamples, 72000);
        EXPECT_EQ(block.continuousTimeSamples, 123456789012);
        EXPECT_EQ(block.projectTimeMusic, 3.25);
        EXPECT_EQ(block.barPositionMusic, 2);
        EXPECT_EQ(block.cycleStartMusic, 1);
        EXPECT_EQ(block.cycleEndMusic, 9.5);
        EXPECT_EQ(block.tempo, 97.5);
        EXPECT_EQ(block.timeSigNumerator, 7);
        EXPECT_EQ(block.timeSigDenominator, 8);
        EXPECT_EQ(block.numSamples, kFrames);
    }
}

TEST(Vst3Processing, RoundsProjectTimeSamplesHalfAwayFromZeroAndSaturates) {
    // At 32768 Hz these positions are exact binary fractions of a sample.
    // Positions past the 64-bit range pin to its ends instead of wrapping.
    auto plugin = createInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    std::string error;
    ASSERT_TRUE(plugin->activate(32768, kFrames, error)) << error;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const double samples[] = {2.5, -2.5, 3.5, 2.25, -0.75, 0x1p62, 1e300, 0x1p63, -1e300, -0x1p63};
    const std::int64_t expected[] = {3, -3, 4, 2, -1, std::int64_t{1} << 62, kMax, kMax, kMin, kMin};
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        TransportState transport;
        transport.seconds = samples[i] / 32768;
        Stereo in, out;
        ASSERT_TRUE(plugin->processAudio({}, {}, transport, in.ports(), out.ports(), kFrames));
    }
    const tp::Recording recording = recordingOf(*plugin);
    ASSERT_EQ(recording.blocks.size(), std::size(samples));
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        EXPECT_EQ(recording.blocks[i].projectTimeSamples, expected[i]) << samples[i];
    }
}

TEST(Vst3Processing, RefusesEmptyAndOversizedBlocksWithSilentOutputs) {
    auto plugin = activeInstance(tp::kEffect, {}, kFrames);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> in(2 * kFrames, 0.5f);
    std::vector<float> left(2 * kFrames, 7.0f), right(2 * kFrames, 7.0f);
    const PortList inputs = {{in.data(), in.data()}};
    const PortList outputs = {{left.data(), right.data()}, {}};
    // No frames: nothing is written.
    EXPECT_FALSE(plugin->processAudio({}, {}, TransportState{}, inputs, outputs, 0));
    EXPECT_FALSE(plugin->processAudio({}, {}, TransportState{}, inputs, {}, 0));
    EXPECT_EQ(left, std::vector<float>(2 * kFrames, 7.0f));
    // More than the activation allowed: the caller gets silence.
    EXPECT_FALSE(plugin->processAudio({}, {}, TransportState{}, inputs, outputs, kFrames + 1));
    EXPECT_EQ(std::count(left.begin(), left.end(), 0.0f), kFrames + 1);
    EXPECT_EQ(std::count(right.begin(), right.end(), 0.0f), kFrames + 1);
    EXPECT_EQ(left[kFrames + 1], 7.0f);
    // A stopped instance also answers with silence.
    plugin->deactivate();
    std::fill(left.begin(), left.end(), 7.0f);
    EXPECT_FALSE(plugin->processAudio({}, {}, TransportState{}, inputs, outputs, kFrames));
    EXPECT_EQ(std::count(left.begin(), left.end(), 0.0f), kFrames);
}

// The effect writes (main + side-chain) x gain; gain is 1 by default.
TEST(Vst3Processing, FeedsEachInputBusFromThePortOfItsIndex) {
    auto plugin = activeInstance(tp::kEffect, {}, kFrames);
    ASSERT_NE(plugin, nullptr);
    std::vector<float> mainLeft(kFrames, 0.125f), mainRight(kFrames, 0.375f), side(kFrames, 0.25f);
    Stereo out;
    struct Case {
        PortList inputs;
        float left;
        float right;
    };
    const Case cases[] = {
        {{{mainLeft.data(), mainRight.data()}, {side.data()}}, 0.375f, 0.625f},
        // Missing ports, channels and null pointers are silence, never stale data.
        {{{mainLeft.data(), mainRight.data()}}, 0.125f, 0.375f},
        {{{mainLeft.data()}, {side.data()}}, 0.375f, 0.25f},
        {{{nullptr, mainRight.data()}, {nullptr}}, 0.0f, 0.375f},
        {{}, 0.0f, 0.0f},
        // Ports beyond the plug-in's buses are ignored.
        {{{mainLeft.data(), mainRight.data()}, {side.data()}, {side.data()}}, 0.375f, 0.625f},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(plugin->processAudio({}, {}, TransportState{}, cases[i].inputs, out.ports(), kFrames));
        EXPECT_EQ(out.left, std::vector<float>(kFrames, cases[i].left));
        EXPECT_EQ(out.right, std::vector<float>(kFrames, cases[i].right));
    }
}

TEST(Vst3Processing, CopiesOutputBusesToTheCallersChannelsHonouringSilenceFlags) {
    // The instrument's left channel is the note's velocity and its right the
    // pitch / 127; the mono one has the velocity only.
    const float pitch = static_cast<float>(60 / 127.0);
    struct Case {
        const tp::ClassInfo* info;
        tp::Config config;
        float first;
        float third;
    };
    const Case cases[] = {
        {&tp::kInstrument, {}, 1.0f, pitch},
        {&tp::kInstrument, {{"silenceFlags", "1"}}, 0.0f, 0.0f},
        // A mono bus feeds every channel of the caller's port.
        {&tp::kQuirkMono, {}, 1.0f, 1.0f},
        {&tp::kQuirkMono, {{"silenceFlags", "1"}}, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.info->name << " " << tp::configText(c.config));
        auto plugin = activeInstance(*c.info, c.config, kFrames);
        ASSERT_NE(plugin, nullptr);
        std::vector<float> a(kFrames, 5.0f), b(kFrames, 5.0f), d(kFrames, 5.0f);
        // A third caller channel, a null one and a second port the plug-in lacks.
        const PortList outputs = {{a.data(), nullptr, b.data()}, {d.data()}};
        ASSERT_TRUE(plugin->processAudio({midi(0x90, 60, 127)}, {}, TransportState{}, {}, outputs, kFrames));
        EXPECT_EQ(a, std::vector<float>(kFrames, c.first));
        EXPECT_EQ(b, std::vector<float>(kFrames, c.third));
        EXPECT_EQ(d, std::vector<float>(kFrames, 0.0f));
    }
}

TEST(Vst3Processing, AutomationAtAnEditsOffsetReplacesTheEdit) {
    using namespace tp::param;
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->setParameter(kInput, 0.2));
    ASSERT_TRUE(plugin->setParameter(kVolume, 0.3));
    const std::vector<ParameterPoint> automation = {
        {kInput, 0.9, 0}, {kInput, 0.4, 10}, {kInput, 0.6, 5}, {kBend, 0.7, 2}};
    Stereo in, out;
    ASSERT_TRUE(plugin->processAudio({}, automation, TransportState{}, in.ports(), out.ports(), kFrames));
    EXPECT_EQ(pointList(pointsOf(recordingOf(*plugin), 0)),
              (std::vector<Point>{{kInput, 0, 0.9}, {kInput, 5, 0.6}, {kInput, 10, 0.4}, {kVolume, 0, 0.3},
                                  {kBend, 2, 0.7}}));
}

TEST(Vst3Processing, KeepsOffsetsInsideTheBlock) {
    using namespace tp::param;
    auto plugin = activeInstance(tp::kRecorder);
    ASSERT_NE(plugin, nullptr);
    Stereo in, out;
    ASSERT_TRUE(plugin->processAudio({midi(0x90, 60, 100, 500), midi(0x90, 61, 100, -3)},
                                     std::vector<ParameterPoint>{{kInput, 0.5, 900}, {kVolume, 0.5, -1}}, TransportState{}, in.ports(),
                                     out.ports(), kFrames));
    const tp::Recording recording = recordingOf(*plugin);
    EXPECT_EQ(notesOf(eventsOf(recording, 0)),
              (std::vector<NoteEvent>{{kOn, 0, 60, 1, kFrames - 1}, {kOn, 0, 61, 2, 0}}));
    EXPECT_EQ(pointList(pointsOf(recording, 0)),
              (std::vector<Point>{{kInput, kFrames - 1, 0.5}, {kVolume, 0, 0.5}}));
}

TEST(Vst3Processing, DropsEventsBeyondTheListsCapacity) {
    auto plugin = activeInstance(tp::kRecorder, {}, 8192);
    ASSERT_NE(plugin, nullptr);
    std::vector<MidiMessage> messages;
    for (int i = 0; i < 8200; ++i) {
        messages.push_back(midi(static_cast<std::uint8_t>(0x90 | (i % 16)), static_cast<std::uint8_t>((i / 16) % 128),
                                100, i % 8192));
    }
    std::vector<float> left(8192), right(8192);
    ASSERT_TRUE(plugin->processAudio(messages, {}, TransportState{}, {}, {{left.data(), right.data()}}, 8192));
    const tp::Recording recording = recordingOf(*plugin);
    EXPECT_EQ(recording.blocks.at(0).eventCount, 8192u);
    EXPECT_EQ(recording.header.droppedEvents, 0u);
}

// The recorder reports half of every kInput value as kEcho and kSnapped
// rounded to quarters; the controller hears of both only on the control
// thread, and the plug-in's own value wins over the host's.
TEST(Vst3Feedback, TellsTheControllerTheBlocksLastValuesOnTheControlThread) {
    using namespace tp::param;
    enum class Pusher { kPollChanges, kGetState, kActivate };
    for (const Pusher pusher : {Pusher::kPollChanges, Pusher::kGetState, Pusher::kActivate}) {
        SCOPED_TRACE(static_cast<int>(pusher));
        auto plugin = activeInstance(tp::kRecorder);
        ASSERT_NE(plugin, nullptr);
        Stereo in, out;
        ASSERT_TRUE(plugin->processAudio({}, std::vector<ParameterPoint>{{kInput, 0.2, 0}, {kInput, 0.6, 30}, {kSnapped, 0.3, 3}},
                                         TransportState{}, in.ports(), out.ports(), kFrames));
        EXPECT_EQ(describedValue(*plugin, kInput), 0.0);
        EXPECT_EQ(describedValue(*plugin, kEcho), 0.0);
        std::string error;
        std::vector<std::uint8_t> blob;
        switch (pusher) {
            case Pusher::kPollChanges:
                plugin->pollChanges();
                break;
            case Pusher::kGetState:
                ASSERT_TRUE(plugin->getState(blob, error)) << error;
                break;
            case Pusher::kActivate:
                ASSERT_TRUE(plugin->activate(48000, 256, error)) << error;
                break;
        }
        EXPECT_EQ(describedValue(*plugin, kInput), 0.6);
        EXPECT_EQ(describedValue(*plugin, kEcho), 0.3);
        EXPECT_EQ(describedValue(*plugin, kSnapped), 0.25);
    }
}

TEST(Vst3Feedback, AFailedBlockTellsTheControllerNothing) {
    using namespace tp::param;
    auto plugin = activeInstance(tp::kEffect, {{"failProcessAfter", "0"}}, kFrames);
    ASSERT_NE(plugin, nullptr);
    Stereo in, out;
    std::fill(out.left.begin(), out.left.end(), 3.0f);
    EXPECT_FALSE(plugin->processAudio({}, std::vector<ParameterPoint>{{kGain, 0.9, 0}}, TransportState{}, in.ports(), out.ports(), kFrames));
    EXPECT_EQ(out.left, std::vector<float>(kFrames, 0.0f));
    plugin->pollChanges();
    EXPECT_EQ(describedValue(*plugin, kGain), 0.5);
}


// The host owns the lists and queues it lends for a block; a plug-in that
// releases them once too often (the plug-in's fault) must neither free them
// nor disturb later blocks. Under AddressSanitizer a freed member fails here.
TEST(Vst3Processing, SurvivesAPlugInThatReleasesLentObjectsOnceTooOften) {
    auto plugin = activeInstance(tp::kHostile, {{"overRelease", "1"}}, kFrames);
    ASSERT_NE(plugin, nullptr);
    for (int block = 0; block < 4; ++block) {
        SCOPED_TRACE(block);
        Stereo in, out;
        std::fill(in.left.begin(), in.left.end(), 0.25f);
        const std::vector<ParameterPoint> points = {{tp::param::kGain, 0.5, 0}};
        ASSERT_TRUE(plugin->setParameter(tp::param::kGain, 0.5));
        ASSERT_TRUE(plugin->processAudio({midi(0x90, 60, 100)}, points, TransportState{}, in.ports(),
                                         out.ports(), kFrames));
        EXPECT_EQ(out.left[kFrames - 1], 0.25f);
    }
    std::vector<std::uint8_t> blob;
    std::string error;
    EXPECT_TRUE(plugin->getState(blob, error)) << error;
    plugin->deactivate();
    plugin.reset();
}

}  // namespace
}  // namespace vell::test
