// VellTestHostile: plug-ins that print, throw and hang where a host least
// wants them to.
#include "bundle/plugin_factory.h"
#include "core/parameter_sets.h"

namespace vell::testplugins {
namespace {

// Stores the address of `info`, so it must be given an object with static storage. The classes
// built here share one controller and differ only in their id and defaults.
constexpr ClassProfile hostile(const ClassInfo& info, const char* defaults) {
    return ClassProfile{.processor = &info,
                        .controller = &kHostileController,
                        .defaults = defaults,
                        .parameters = kEffectParameters,
                        .hostile = true};
}

constexpr ClassProfile kPlain = hostile(kHostile, "");
constexpr ClassProfile kPrinter = hostile(kHostilePrinter, "printCalls=1\n");
// A host can hand over a state only once the object exists, so a hang or throw during creation has
// to come from the class's defaults.
constexpr ClassProfile kCreateHang = hostile(kHostileCreateHang, "hangIn=create\n");
constexpr ClassProfile kCreateThrow = hostile(kHostileCreateThrow, "throwIn=create\n");

// The one controller serves four processors but can have only one context; it gets kPlain, whose
// defaults are empty.
constexpr FactoryClass kClasses[] = {
    {&kHostile, createTestProcessor, &kPlain},
    {&kHostilePrinter, createTestProcessor, &kPrinter},
    {&kHostileCreateHang, createTestProcessor, &kCreateHang},
    {&kHostileCreateThrow, createTestProcessor, &kCreateThrow},
    {&kHostileController, createTestController, &kPlain},
};

}  // namespace

extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
