#pragma once

#include <nlohmann/json.hpp>

#include "core/midi_message.h"

namespace vell {

// Decodes a JSON list of one to three integers into a channel voice message
// (status 0x80-0xEF) of exactly its length. On success the message's frame
// offset is 0; on failure the message is left as it was.
bool parseMidiBytes(const nlohmann::json& value, MidiMessage& message);

}  // namespace vell
