#include <array>
#include <cstddef>
#include <string>

#include "protocol/json_fields.h"
#include "core/log_line.h"
#include "protocol/midi_bytes.h"
#include "protocol/wire_errors.h"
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
        writer->fail(id, wire::code::kInvalid, wire::message::kEventsNotArray);
        return;
    }
    // Everything is checked before anything is queued.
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
            writer->fail(id, wire::code::kInvalid, wire::message::kEventInvalid);
            return;
        }
        timed.dueMs = pageMs->get<double>() + offsetMs;
        ++count;
    }
    LiveSlot& live = *slot->live;
    // What waits, consumed by the audio thread or not, is within the
    // capacity of both its ring and the incoming one: every push succeeds.
    if (static_cast<std::int64_t>(count) > LiveSlot::kQueueCapacity - live.pendingScheduled()) {
        writer->fail(id, wire::code::kInvalid, wire::message::kMidiQueueFull);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        live.incomingScheduled.push({parsed[i].message, parsed[i].dueMs, live.sentScheduled++});
    }
    noteMidiSent();
    acknowledge(id);
}

void Session::midiNow(std::int64_t id, const json& request) {
    Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    MidiMessage message;
    const json* bytes = findMember(request, "bytes");
    if (bytes == nullptr || !parseMidiBytes(*bytes, message)) {
        writer->fail(id, wire::code::kInvalid, wire::message::kBytesInvalid);
        return;
    }
    LiveSlot& live = *slot->live;
    if (live.pendingImmediate() >= LiveSlot::kQueueCapacity) {
        writer->fail(id, wire::code::kInvalid, wire::message::kMidiQueueFull);
        return;
    }
    live.incomingImmediate.push(message);
    ++live.sentImmediate;
    noteMidiSent();
    acknowledge(id);
}

void Session::cancel(std::int64_t id, const json& request) {
    const json* name = findMember(request, "slot");
    // Everything scheduled so far is dropped, wherever it waits.
    // With no device running nothing else would free the room they hold.
    const bool consumeHere = !output.running && !midiClaim.exchange(true, std::memory_order_acquire);
    const auto clear = [consumeHere](LiveSlot& live) {
        live.cancelledBelow.store(live.sentScheduled, std::memory_order_release);
        if (consumeHere) live.takeScheduled();
    };
    if (name != nullptr && name->is_string()) {
        const auto it = slots.find(name->get_ref<const std::string&>());
        if (it != slots.end()) clear(*it->second.live);
    } else {
        for (auto& [slotName, slot] : slots) clear(*slot.live);
    }
    if (consumeHere) midiClaim.store(false, std::memory_order_release);
    noteMidiSent();
    acknowledge(id);
}

}  // namespace vell
