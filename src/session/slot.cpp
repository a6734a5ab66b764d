#include <utility>

#include "session/session.h"

namespace vell {

Slot::Slot(std::unique_ptr<PluginInstance> plugin)
    : instance(std::move(plugin)), scheduled(static_cast<std::size_t>(kQueueCapacity)) {
    immediate.reserve(static_cast<std::size_t>(kQueueCapacity));
}

void Slot::schedule(const MidiMessage& message, double dueMs) {
    std::int64_t gap = scheduledCount;
    while (gap > 0 && scheduled[ringIndex(gap - 1)].dueMs > dueMs) {
        scheduled[ringIndex(gap)] = scheduled[ringIndex(gap - 1)];
        --gap;
    }
    scheduled[ringIndex(gap)] = {message, dueMs};
    ++scheduledCount;
}

void Slot::clearScheduled() {
    scheduledHead = 0;
    scheduledCount = 0;
}

void Slot::applyToNoteTable(const MidiMessage& message) {
    const std::uint8_t status = message.bytes[0];
    auto& channel = noteTable[status & 0x0F];
    const std::uint8_t number = message.bytes[1] & 0x7F;
    const std::uint8_t value = message.bytes[2];
    const std::uint8_t kind = status & 0xF0;
    if (kind == 0x90 && value != 0) {
        if (channel[number] == 0) {
            channel[number] = 1;
            ++soundingNotes;
        }
    } else if (kind == 0x80 || kind == 0x90) {
        if (channel[number] != 0) {
            channel[number] = 0;
            --soundingNotes;
        }
    } else if (kind == 0xB0) {
        // All sound off and reset-all-controllers release the pedal too.
        const bool releases = number == 120 || number == 121;
        if (number == 64 || releases) {
            const std::uint8_t held = (number == 64 && value > 63) ? 1 : 0;
            if (held != channel[kSustainFlag]) {
                channel[kSustainFlag] = held;
                sustainedChannels += held != 0 ? 1 : -1;
            }
        }
        if (number == 120 || number == 123) {
            for (std::size_t note = 0; note < kSustainFlag; ++note) {
                if (channel[note] != 0) {
                    channel[note] = 0;
                    --soundingNotes;
                }
            }
        }
    }
}

bool Slot::busy() const {
    if (!immediate.empty() || scheduledCount != 0 || soundingNotes > 0 || sustainedChannels > 0) {
        return true;
    }
    return instance != nullptr && instance->hasPendingProcessing();
}

}  // namespace vell
