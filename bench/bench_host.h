#pragma once

#include <string>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "vst3/hosting/plugin_context_factory.h"

namespace vell {

// Gives plug-ins created outside a mode the host context a mode would give them.
inline void installHostContext() {
    static Steinberg::Vst::HostApplication host;
    vst3::PluginContextFactory::instance().setPluginContext(&host);
}

// prefix followed by index: node and slot names of generated graphs.
inline std::string numbered(const char* prefix, int index) {
    std::string id = prefix;
    id += std::to_string(index);
    return id;
}

}  // namespace vell
