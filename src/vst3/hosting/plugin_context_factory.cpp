/*
 * Builds the single instance on the first call, once even when threads race.
 */
#include "vst3/hosting/plugin_context_factory.h"

namespace vell::vst3 {

PluginContextFactory& PluginContextFactory::instance() {
    static PluginContextFactory factory;
    return factory;
}

}  // namespace vell::vst3
