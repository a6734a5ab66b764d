#include "plugin/plugin_descriptor.h"

namespace vell {

bool parsePluginFormat(const std::string& text, PluginFormat& format) {
    if (text != "vst3") return false;
    format = PluginFormat::vst3;
    return true;
}

const char* pluginFormatName(PluginFormat) { return "vst3"; }

}  // namespace vell
