#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "plugin/plugin_descriptor.h"

namespace vell {

// Reads the JSON form; the first failing rule sets `error` and returns false.
// "isInstrument" is not read: a loaded instance reports its own.
bool descriptorFromJson(const nlohmann::json& plugin, PluginDescriptor& descriptor,
                        std::string& error);
nlohmann::json descriptorToJson(const PluginDescriptor& descriptor);

}  // namespace vell
