// VellTestInstrument: the note signal with a settable tail.
#include "bundle/plugin_factory.h"
#include "core/class_profile.h"

namespace vell::testplugins {
namespace {

// Takes notes through an event input and has no audio input: inputChannels=0 goes together with
// eventInput.
constexpr ClassProfile kProfile{.processor = &kInstrument,
                                .controller = &kInstrumentController,
                                .signal = Signal::kNoteLevels,
                                .eventInput = true,
                                .defaults = "inputChannels=0\n"};

// The row order is the index order the host sees: 0 is the processor, 1 its controller.
constexpr FactoryClass kClasses[] = {
    {&kInstrument, createTestProcessor, &kProfile},
    {&kInstrumentController, createTestController, &kProfile},
};

}  // namespace

extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
