// VellTestEffect: gain, side-chain and a latency it really applies.
#include "bundle/plugin_factory.h"
#include "core/parameter_sets.h"

namespace vell::testplugins {
namespace {

// Shared by both classes below. The defaults are text, one key=value setting to a line.
constexpr ClassProfile kProfile{.processor = &kEffect,
                                .controller = &kEffectController,
                                .signal = Signal::kGainDelay,
                                .defaults = "sidechainChannels=1\n",
                                .parameters = kEffectParameters};

// Each row passes the profile's address to its create function as context, so the profile needs
// static storage.
constexpr FactoryClass kClasses[] = {
    {&kEffect, createTestProcessor, &kProfile},
    {&kEffectController, createTestController, &kProfile},
};

}  // namespace

// With its initialiser this is the definition of the table that the shared factory code reads.
extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
