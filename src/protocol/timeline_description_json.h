#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/timeline_description.h"

namespace vell {

// Reads a transport object ("playing", "seconds", "rate", "timeline",
// "cycle") and checks every rule of a TimelineDescription. On failure writes
// one message and leaves `description` unspecified; `failureItem`, when
// given, then names the timeline point at fault for a log line (it is left
// alone for the other failures). allowPreroll lowers the smallest start
// position to -1 second.
bool readTimelineDescription(const nlohmann::json& transport, bool allowPreroll,
                             TimelineDescription& description, std::string& error,
                             std::string* failureItem = nullptr);

}  // namespace vell
