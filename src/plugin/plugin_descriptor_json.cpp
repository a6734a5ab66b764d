#include "plugin/plugin_descriptor_json.h"

#include "protocol/json_fields.h"

namespace vell {
namespace {

// A string member, or the empty string for anything else.
std::string stringOrEmpty(const nlohmann::json& object, const char* key) {
    const nlohmann::json* member = findMember(object, key);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

bool descriptorFromJson(const nlohmann::json& plugin, PluginDescriptor& descriptor,
                        std::string& error) {
    if (!plugin.is_object()) {
        error = "plugin must be an object";
        return false;
    }
    if (!parsePluginFormat(stringOrEmpty(plugin, "format"), descriptor.format)) {
        error = "plugin.format is invalid";
        return false;
    }
    descriptor.uid = stringOrEmpty(plugin, "uid");
    if (descriptor.uid.empty()) {
        error = "plugin.uid is required";
        return false;
    }
    descriptor.path = stringOrEmpty(plugin, "path");
    if (descriptor.path.empty()) {
        error = "plugin.path is required for vst3";
        return false;
    }
    descriptor.name = stringOrEmpty(plugin, "name");
    descriptor.vendor = stringOrEmpty(plugin, "vendor");
    descriptor.version = stringOrEmpty(plugin, "version");
    return true;
}

nlohmann::json descriptorToJson(const PluginDescriptor& descriptor) {
    return {{"format", pluginFormatName(descriptor.format)},
            {"isInstrument", descriptor.isInstrument},
            {"name", descriptor.name},
            {"path", descriptor.path},
            {"uid", descriptor.uid},
            {"vendor", descriptor.vendor},
            {"version", descriptor.version}};
}

}  // namespace vell
