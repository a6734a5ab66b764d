#include <memory>
#include <thread>
#include <utility>

#include "session/session.h"

namespace vell {

Slot::Slot(std::unique_ptr<PluginInstance> plugin)
    : instance(std::move(plugin)), live(std::make_unique<LiveSlot>(*instance)) {
    // The session's audio thread delivers edits with its blocks.
    instance->setProcessedLive(true);
}

LiveSlot::LiveSlot(PluginInstance& instance)
    : plugin(instance), scheduled(static_cast<std::size_t>(kQueueCapacity)) {}

void LiveSlot::takeScheduled() {
    const std::uint64_t cancelled = cancelledBelow.load(std::memory_order_acquire);
    std::uint64_t done = 0;
    if (cancelled != cancelSeen) {
        cancelSeen = cancelled;
        // Keeps, in order, what was scheduled after the cancel.
        std::int64_t kept = 0;
        for (std::int64_t i = 0; i < scheduledCount; ++i) {
            const ScheduledMidi& entry = scheduled[ringIndex(i)];
            if (entry.serial >= cancelled) scheduled[ringIndex(kept++)] = entry;
        }
        done += static_cast<std::uint64_t>(scheduledCount - kept);
        scheduledCount = kept;
    }
    incomingScheduled.drain([&](const ScheduledMidi& entry) {
        if (entry.serial < cancelled) {
            ++done;
        } else {
            schedule(entry);
        }
    });
    if (done != 0) doneScheduled.fetch_add(done, std::memory_order_release);
}

void LiveSlot::schedule(const ScheduledMidi& entry) {
    std::int64_t gap = scheduledCount;
    while (gap > 0 && scheduled[ringIndex(gap - 1)].dueMs > entry.dueMs) {
        scheduled[ringIndex(gap)] = scheduled[ringIndex(gap - 1)];
        --gap;
    }
    scheduled[ringIndex(gap)] = entry;
    ++scheduledCount;
}

void LiveSlot::applyToNoteTable(const MidiMessage& message) {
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

bool LiveSlot::busy() const {
    if (scheduledCount != 0 || soundingNotes > 0 || sustainedChannels > 0 || !incomingImmediate.empty() ||
        !incomingScheduled.empty()) {
        return true;
    }
    return plugin.hasPendingProcessing();
}

void PlayPosition::write(const Value& value) {
    sequence_.fetch_add(1);
    transportSerial_.store(value.transportSerial);
    positionSeconds_.store(value.positionSeconds);
    audibleSeconds_.store(value.audibleSeconds);
    audibleHostMs_.store(value.audibleHostMs);
    sequence_.fetch_add(1);
}

PlayPosition::Value PlayPosition::read() const {
    for (;;) {
        const std::uint64_t before = sequence_.load();
        Value value{transportSerial_.load(), positionSeconds_.load(), audibleSeconds_.load(), audibleHostMs_.load()};
        if ((before & 1u) == 0 && sequence_.load() == before) return value;
        std::this_thread::yield();
    }
}

}  // namespace vell
