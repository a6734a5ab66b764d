// VellTestRecorder: records what the host sends, with and without IUnitInfo.
#include "bundle/plugin_factory.h"
#include "core/parameter_sets.h"

namespace vell::testplugins {
namespace {

// The template arguments place Program A in unit 1 and Program B in unit 2, which the controller
// can describe because unitInfo is set.
constexpr ClassProfile kUnitsProfile{.processor = &kRecorder,
                                     .controller = &kRecorderController,
                                     .eventInput = true,
                                     .defaults = "record=1\n",
                                     .parameters = kRecorderParameters<1, 2>,
                                     .midiMapping = true,
                                     .unitInfo = true};

// Same events, defaults and MIDI mapping as above, but unitInfo keeps its default of false, so
// both arguments are 0 and the programs sit in the root unit.
constexpr ClassProfile kFlatProfile{.processor = &kFlatRecorder,
                                    .controller = &kFlatRecorderController,
                                    .eventInput = true,
                                    .defaults = "record=1\n",
                                    .parameters = kRecorderParameters<0, 0>,
                                    .midiMapping = true};

// Processor and controller of a pair point to the same profile, so their parameter lists and
// default configurations cannot drift apart.
constexpr FactoryClass kClasses[] = {
    {&kRecorder, createTestProcessor, &kUnitsProfile},
    {&kFlatRecorder, createTestProcessor, &kFlatProfile},
    {&kRecorderController, createTestController, &kUnitsProfile},
    {&kFlatRecorderController, createTestController, &kFlatProfile},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern lets other translation units
// link to it.
extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
