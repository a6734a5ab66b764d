#pragma once

#include <string>

namespace vell {

enum class PluginFormat { vst3 = 0 };

// True only for the exact text "vst3"; otherwise `format` is left unchanged.
bool parsePluginFormat(const std::string& text, PluginFormat& format);
const char* pluginFormatName(PluginFormat format);

// The identity of one plug-in class inside a bundle.
struct PluginDescriptor {
    PluginFormat format = PluginFormat::vst3;
    std::string path;     // the bundle as the application named it
    std::string uid;      // 32 hex digits: the class id bytes in memory order
    std::string name;
    std::string vendor;
    std::string version;
    bool isInstrument = false;
};

}  // namespace vell
