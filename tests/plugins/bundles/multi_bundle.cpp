// VellTestMulti: several classes in a known factory order, for scanning.
#include "bundle/plugin_factory.h"
#include "core/class_profile.h"

namespace vell::testplugins {
namespace {

// Sets no signal, event input or defaults, so these keep the initial values of ClassProfile.
constexpr ClassProfile passThrough(const ClassInfo& info) {
    return ClassProfile{.processor = &info, .controller = &kMultiController};
}

// Each profile is a named constant because the table below stores its address.
constexpr ClassProfile kAlpha = passThrough(kMultiAlpha);
constexpr ClassProfile kBeta = passThrough(kMultiBeta);
// Built like the effects, without an event input; only kSplitInstrument below asks for one.
constexpr ClassProfile kInstrumental = passThrough(kMultiInstrumental);
constexpr ClassProfile kLowercase = passThrough(kMultiLowercase);
// Written out in full, since passThrough() has no way to set the signal, the event input or the
// channel count.
constexpr ClassProfile kSplitInstrument{.processor = &kMultiSplitInstrument,
                                        .controller = &kMultiController,
                                        .signal = Signal::kNoteLevels,
                                        .eventInput = true,
                                        .defaults = "inputChannels=0\n"};

// The order is what scanning tests expect; see kBundleContents.
constexpr FactoryClass kClasses[] = {
    {&kMultiAlpha, createTestProcessor, &kAlpha},
    {&kMultiBeta, createTestProcessor, &kBeta},
    {&kMultiController, createTestController, &kAlpha},
    {&kMultiSplitInstrument, createTestProcessor, &kSplitInstrument},
    {&kMultiInstrumental, createTestProcessor, &kInstrumental},
    {&kMultiLowercase, createTestProcessor, &kLowercase},
};

}  // namespace

// getFactoryInfo() reports this URL, and an empty e-mail address.
extern const FactoryDescription kBundleFactory{kFactoryVendor, "https://example.invalid/vell", "", kClasses};

}  // namespace vell::testplugins
