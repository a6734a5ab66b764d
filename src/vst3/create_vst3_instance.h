#pragma once

#include <memory>
#include <string>

#include "plugin/plugin_instance.h"

namespace vell {

// Loads the descriptor's bundle, finds its audio class by uid (32 hex digits,
// either case) and creates and connects the plug-in's halves. Null on
// failure with one message in `error`: the module loader's own text when the
// bundle cannot be loaded. Thread: control.
std::unique_ptr<PluginInstance> createVst3Instance(const PluginDescriptor& descriptor,
                                                   std::string& error);

}  // namespace vell
