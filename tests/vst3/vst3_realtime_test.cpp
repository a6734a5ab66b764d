#include <gtest/gtest.h>

#include "core/transport_state.h"
#include "port_buffers.h"
#include "support/allocation_counter.h"
#include "test_instance.h"

namespace vell::test {
namespace {

using namespace tp::param;

constexpr int kBlock = 256;

// A block's worth of everything the conversion handles: notes that pair and
// overflow a key's ring, pressure, mapped and unmapped controllers, program
// changes, pitch bend, and automation next to editor edits.
std::vector<MidiMessage> busyMidi() {
    std::vector<MidiMessage> messages;
    for (int i = 0; i < 40; ++i) messages.push_back(midi(0x90, 60, 100, i));
    for (int i = 0; i < 20; ++i) messages.push_back(midi(0x80, 60, 0, 40 + i));
    messages.push_back(midi(0x81, 61, 0, 70));
    messages.push_back(midi(0xA0, 62, 90, 71));
    messages.push_back(midi(0xB0, 7, 100, 72));
    messages.push_back(midi(0xB5, 7, 100, 73));
    messages.push_back(midi(0xC0, 3, 0, 74));
    messages.push_back(midi(0xC9, 1, 0, 75));
    messages.push_back(midi(0xD3, 40, 0, 76));
    messages.push_back(midi(0xE0, 0x10, 0x50, 77));
    return messages;
}

TEST(Vst3RealTime, ProcessingAllocatesNothing) {
    const tp::ClassInfo* classes[] = {&tp::kRecorder,     &tp::kFlatRecorder, &tp::kEffect,
                                      &tp::kInstrument,   &tp::kQuirkFloat64, &tp::kQuirkMono,
                                      &tp::kQuirkNoController, &tp::kNull};
    const std::vector<MidiMessage> messages = busyMidi();
    const std::vector<ParameterPoint> automation = {
        {kInput, 0.25, 3}, {kInput, 0.5, 100}, {kGain, 0.75, 10}, {kNullFirst, 0.5, 0}};
    TransportState transport;
    transport.playing = true;
    transport.cycleActive = true;
    for (const tp::ClassInfo* info : classes) {
        SCOPED_TRACE(info->name);
        auto plugin = activeInstance(*info, {}, kBlock);
        ASSERT_NE(plugin, nullptr);
        const nlohmann::json description = plugin->describe();
        PortBuffers inputs(description, "input", kBlock);
        PortBuffers outputs(description, "output", kBlock);
        inputs.fillNoise(0.5f, 1);
        std::vector<float> left(kBlock), right(kBlock);
        for (int block = 0; block < 20; ++block) {
            // Edits from the control side between blocks, as the editor makes them.
            plugin->setParameter(kInput, 0.125);
            plugin->setParameter(kGain, 0.5);
            std::size_t allocations = 0;
            {
                AllocationCounter counter;
                ASSERT_TRUE(plugin->processAudio(messages, automation, transport, inputs.list(),
                                                 outputs.list(), kBlock));
                ASSERT_TRUE(plugin->processBlock(messages, left.data(), right.data(), kBlock));
                allocations = counter.count();
            }
            ASSERT_EQ(allocations, 0u) << "block " << block;
            transport.sampleTime += kBlock;
        }
    }
}

}  // namespace
}  // namespace vell::test
