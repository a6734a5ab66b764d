#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/transport_timeline.h"
#include "protocol/timeline_description_json.h"

namespace vell::test {

// Reads a transport object and, when it is valid, configures `timeline` with
// it, as the render and the session do; a refused object changes nothing.
inline bool configureTimeline(TransportTimeline& timeline, const nlohmann::json& transport, double anchorMs,
                              std::string& error, bool allowPreroll) {
    TimelineDescription description;
    if (!readTimelineDescription(transport, allowPreroll, description, error)) return false;
    timeline.configure(description, anchorMs);
    return true;
}

}  // namespace vell::test
