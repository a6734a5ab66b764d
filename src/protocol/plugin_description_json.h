#pragma once

#include <nlohmann/json.hpp>

#include "core/plugin_description.h"

namespace vell {

// The wire forms of a plug-in's description and of its polled changes, as
// the session's "describe", "load" and "poll" answers and the scan's details
// carry them.
nlohmann::json portsToJson(const std::vector<PortDescription>& ports);
nlohmann::json parametersToJson(const std::vector<ParameterDescription>& parameters);
nlohmann::json pluginDescriptionToJson(const PluginDescription& description);
nlohmann::json pluginChangesToJson(const PluginChanges& changes);

}  // namespace vell
