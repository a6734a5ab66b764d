#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/folder_scan.h"
#include "app/scan_mode.h"
#include "core/argument_value.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "plugin/plugin_instance.h"
#include "protocol/plugin_description_json.h"
#include "protocol/protocol_writer.h"
#include "protocol/wire_errors.h"
#include "vst3/bundle_search.h"
#include "vst3/module_scan.h"

namespace vell {
namespace {

using nlohmann::json;

// One class's line, with what a loaded instance tells of itself when the
// details are asked for: its ports, its parameters and whether it has an
// editor, exactly as the session's "describe" and "load" report them.
json classLine(const PluginDescriptor& plugin, bool details) {
    json line = descriptorToJson(plugin);
    if (!details) return line;
    std::string error;
    const std::unique_ptr<PluginInstance> instance = createPluginInstance(plugin, error);
    if (!instance) {
        line["detailsError"] = error;
        return line;
    }
    const PluginDescription description = instance->describe();
    line["hasEditor"] = instance->hasEditor();
    line["parameters"] = parametersToJson(description.parameters);
    line["ports"] = portsToJson(description.ports);
    return line;
}

int scanBundle(const std::string& path, bool details, ProtocolWriter& writer) {
    std::vector<PluginDescriptor> plugins;
    std::string error;
    // Held until the line is out: a module that crashes while it shuts down
    // then costs nothing of the result.
    const vell::vst3::Module::Ptr module = openVst3Module(path, plugins, error);
    if (!module) {
        if (error.empty()) error = "scan failed";
        writer.writeLine({{"code", wire::code::kLoadFailed}, {"message", error}, {"ok", false}});
        return 1;
    }
    json list = json::array();
    for (const PluginDescriptor& plugin : plugins) list.push_back(classLine(plugin, details));
    writer.writeLine({{"ok", true}, {"plugins", list}});
    return 0;
}

constexpr char kBadTimeout[] = "--timeout must be a number of seconds above 0 and at most 86400";

int invalid(ProtocolWriter& writer, const std::string& message) {
    writer.writeLine({{"code", wire::code::kInvalid}, {"message", message}, {"ok", false}});
    return 2;
}

// A folder scan of `path`, or of the standard folders when it is empty.
int scanFolders(const std::vector<std::string>& args, const std::string& path, bool details,
                ProtocolWriter& writer) {
    FolderScanOptions options;
    options.folders = path.empty() ? standardVst3Folders() : std::vector<std::string>{path};
    options.details = details;
    if (hasArgument(args, "--timeout")) {
        const std::string text = argumentValue(args, "--timeout");
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != 0 || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
            return invalid(writer, kBadTimeout);
        }
        options.timeLimit = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
    }
    if (hasArgument(args, "--cache")) {
        options.cacheFile = argumentValue(args, "--cache");
        if (options.cacheFile.empty()) return invalid(writer, "--cache needs a file");
    }
    if (std::error_code unreadable; !path.empty()) {
        const std::filesystem::directory_iterator listing(path, unreadable);
        if (unreadable) {
            writer.writeLine({{"code", wire::code::kLoadFailed},
                              {"message", "cannot read the folder \"" + path + "\": " + unreadable.message()},
                              {"ok", false}});
            return 1;
        }
    }
    return runFolderScan(options, writer);
}

}  // namespace

int runScanMode(const std::vector<std::string>& args) {
    ProtocolWriter writer;
    PluginFormat format = PluginFormat::vst3;
    if (!parsePluginFormat(argumentValue(args, "--format"), format)) {
        return invalid(writer, "unknown --format");
    }

    const bool details = hasArgument(args, "--details");
    const std::string path = argumentValue(args, "--path");
    if (hasArgument(args, "--path") && path.empty()) {
        writer.writeLine(
            {{"code", wire::code::kLoadFailed}, {"message", wire::message::kPathRequired}, {"ok", false}});
        return 1;
    }
    if (!path.empty() && isVst3ModulePath(path)) return scanBundle(path, details, writer);
    return scanFolders(args, path, details, writer);
}

}  // namespace vell
