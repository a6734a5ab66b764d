#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/argument_value.h"
#include "app/run_modes.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/vst3/module_scan.h"
#include "protocol/protocol_writer.h"

namespace vell {

int runScanMode(const std::vector<std::string>& args) {
    ProtocolWriter writer;
    PluginFormat format = PluginFormat::vst3;
    if (!parsePluginFormat(argumentValue(args, "--format"), format)) {
        writer.writeLine({{"code", "invalid"}, {"message", "unknown --format"}, {"ok", false}});
        return 2;
    }

    const std::string path = argumentValue(args, "--path");
    std::vector<PluginDescriptor> plugins;
    std::string error;
    if (!path.empty() && scanVst3Module(path, plugins, error)) {
        nlohmann::json list = nlohmann::json::array();
        for (const PluginDescriptor& plugin : plugins) list.push_back(descriptorToJson(plugin));
        writer.writeLine({{"ok", true}, {"plugins", list}});
        return 0;
    }
    if (error.empty()) error = path.empty() ? "--path is required" : "scan failed";
    writer.writeLine({{"code", "load-failed"}, {"message", error}, {"ok", false}});
    return 1;
}

}  // namespace vell
