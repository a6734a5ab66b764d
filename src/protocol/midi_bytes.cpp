/*
 * Checks a JSON array as one MIDI message, filling a local copy that reaches the caller only after
 * the last test.
 */
#include "protocol/midi_bytes.h"

#include <cstdint>

namespace vell {

bool parseMidiBytes(const nlohmann::json& value, MidiMessage& message) {
    // Rejecting an empty list here is what lets the status be read from bytes[0] below.
    if (!value.is_array() || value.empty() || value.size() > 3) return false;
    MidiMessage parsed{};
    for (std::size_t i = 0; i < value.size(); ++i) {
        const nlohmann::json& element = value[i];
        if (!element.is_number_integer()) return false;
        if (element.is_number_unsigned() ? element.get<std::uint64_t>() > 255
                                         : (element.get<std::int64_t>() < 0 ||
                                            element.get<std::int64_t>() > 255)) {
            return false;
        }
        parsed.bytes[i] = static_cast<std::uint8_t>(element.get<std::int64_t>());
    }
    const std::uint8_t status = parsed.bytes[0];
    if (status < 0x80 || status > 0xEF) return false;
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (parsed.bytes[i] >= 0x80) return false;
    }
    // Statuses 0xC0 to 0xDF carry one data byte, the others two: 0xC5 & 0xE0 is 0xC0, so 2 bytes,
    // while 0x90 & 0xE0 is 0x80, so 3.
    const std::size_t expected = (status & 0xE0) == 0xC0 ? 2 : 3;
    if (value.size() != expected) return false;
    parsed.size = static_cast<std::uint8_t>(expected);
    parsed.sampleOffset = 0;
    message = parsed;
    return true;
}

}  // namespace vell
