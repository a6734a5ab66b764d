#include <array>
#include <cstddef>
#include <string>

#include "protocol/json_fields.h"
#include "core/log_line.h"
#include "protocol/midi_bytes.h"
#include "session/session.h"

namespace vell {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxEventsPerRequest = 256;

struct TimedMessage {
    MidiMessage message;
    double dueMs = 0;
};

}  // namespace

void Session::acknowledge(std::int64_t id) {
    if (id >= 0) writer->ok(id, json::object());
}

void Session::midi(std::int64_t id, const json& request) {
    Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    const json* events = findMember(request, "events");
    if (events == nullptr || !events->is_array() || events->size() > kMaxEventsPerRequest) {
        writer->fail(id, "invalid", "events must be an array of at most 256 items");
        return;
    }
    // Everything is checked before anything is queued, and before the lock.
    const double offsetMs = clockOffsetMs.load(std::memory_order_acquire);
    std::array<TimedMessage, kMaxEventsPerRequest> parsed;
    std::size_t count = 0;
    for (const json& event : *events) {
        const json* pageMs = findMember(event, "pageMs");
        const json* bytes = findMember(event, "bytes");
        TimedMessage& timed = parsed[count];
        if (pageMs == nullptr || !pageMs->is_number() || bytes == nullptr ||
            !parseMidiBytes(*bytes, timed.message)) {
            logLine(LogLevel::warn, "midi rejected: event " + std::to_string(count) + " " + jsonExcerpt(event) +
                                        " needs a numeric \"pageMs\" and one channel message in \"bytes\"");
            writer->fail(id, "invalid", "event is invalid");
            return;
        }
        timed.dueMs = pageMs->get<double>() + offsetMs;
        ++count;
    }
    {
        std::lock_guard lock(mutex);
        if (static_cast<std::int64_t>(count) > Slot::kQueueCapacity - slot->scheduledCount) {
            writer->fail(id, "invalid", "MIDI queue capacity exceeded");
            return;
        }
        for (std::size_t i = 0; i < count; ++i) slot->schedule(parsed[i].message, parsed[i].dueMs);
    }
    acknowledge(id);
}

void Session::midiNow(std::int64_t id, const json& request) {
    Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    MidiMessage message;
    const json* bytes = findMember(request, "bytes");
    if (bytes == nullptr || !parseMidiBytes(*bytes, message)) {
        writer->fail(id, "invalid", "bytes is invalid");
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (static_cast<std::int64_t>(slot->immediate.size()) >= Slot::kQueueCapacity) {
            writer->fail(id, "invalid", "MIDI queue capacity exceeded");
            return;
        }
        slot->immediate.push_back(message);
    }
    acknowledge(id);
}

void Session::cancel(std::int64_t id, const json& request) {
    const json* name = findMember(request, "slot");
    {
        std::lock_guard lock(mutex);
        if (name != nullptr && name->is_string()) {
            const auto it = slots.find(name->get_ref<const std::string&>());
            if (it != slots.end()) it->second.clearScheduled();
        } else {
            for (auto& [slotName, slot] : slots) slot.clearScheduled();
        }
    }
    acknowledge(id);
}

}  // namespace vell
