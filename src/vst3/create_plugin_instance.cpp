#include "plugin/plugin_instance.h"

#include "vst3/create_vst3_instance.h"

namespace vell {

// VST3 is the only format, so the descriptor's format is not consulted.
std::unique_ptr<PluginInstance> createPluginInstance(const PluginDescriptor& descriptor,
                                                     std::string& error) {
    return createVst3Instance(descriptor, error);
}

}  // namespace vell
