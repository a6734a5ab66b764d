// VellTestNull: next to no work per block, for benchmarks of the host.
#include "bundle/plugin_factory.h"
#include "core/parameter_sets.h"

namespace vell::testplugins {
namespace {

constexpr ClassProfile kProfile{
    .processor = &kNull, .controller = &kNullController, .parameters = kNullParameters};

constexpr FactoryClass kClasses[] = {
    {&kNull, createTestProcessor, &kProfile},
    {&kNullController, createTestController, &kProfile},
};

}  // namespace

extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
