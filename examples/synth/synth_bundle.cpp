// VellExampleSynth: the instrument of the bundled example arrangement.
#include "bundle/plugin_factory.h"
#include "synth_controller.h"
#include "synth_processor.h"

namespace vell::testplugins {
namespace {

constexpr FactoryClass kClasses[] = {
    {&kExampleSynth, example::createSynthProcessor, nullptr},
    {&kExampleSynthController, example::createSynthController, nullptr},
};

}  // namespace

extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
