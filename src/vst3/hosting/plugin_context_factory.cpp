#include "vst3/hosting/plugin_context_factory.h"

namespace Steinberg::Vst {

PluginContextFactory& PluginContextFactory::instance() {
    static PluginContextFactory factory;
    return factory;
}

}  // namespace Steinberg::Vst
