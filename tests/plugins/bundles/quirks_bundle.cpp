// VellTestQuirks: classes whose defaults are behaviours a host must cope with.
#include "bundle/plugin_factory.h"
#include "core/parameter_sets.h"

namespace vell::testplugins {
namespace {

// The event input follows from the signal, so a kNoteLevels class gets one without asking: of the
// profiles below that is kMono alone. `controller` may be null, and the state is written unless
// the last argument says otherwise.
constexpr ClassProfile quirk(const ClassInfo& info, const ClassInfo* controller, Signal signal,
                             const char* defaults, bool writesState = true) {
    return ClassProfile{.processor = &info,
                        .controller = controller,
                        .signal = signal,
                        .eventInput = signal == Signal::kNoteLevels,
                        .defaults = defaults,
                        .parameters = kEffectParameters,
                        .writesState = writesState};
}

constexpr ClassProfile kFloat64 =
    quirk(kQuirkFloat64, &kQuirkController, Signal::kGainDelay, "sampleSizes=64\n");
// The null controller leaves the processor without a partner, so no row in the table belongs to
// it.
constexpr ClassProfile kNoController = quirk(kQuirkNoController, nullptr, Signal::kGainDelay, "");
constexpr ClassProfile kNoSetProcessing =
    quirk(kQuirkNoSetProcessing, &kQuirkController, Signal::kPassThrough, "setProcessing=notImplemented\n");
constexpr ClassProfile kMono =
    quirk(kQuirkMono, &kQuirkController, Signal::kNoteLevels, "inputChannels=0\noutputChannels=1\n");
// The only profile with writesState off. It has its own controller, which runs with this same
// profile.
constexpr ClassProfile kStateless =
    quirk(kQuirkStateless, &kQuirkStatelessController, Signal::kPassThrough, "", false);

// kQuirkController is shared by three processors but appears once, with kFloat64 as its context,
// so changing that profile also reaches the controller the other two use.
constexpr FactoryClass kClasses[] = {
    {&kQuirkFloat64, createTestProcessor, &kFloat64},
    {&kQuirkNoController, createTestProcessor, &kNoController},
    {&kQuirkNoSetProcessing, createTestProcessor, &kNoSetProcessing},
    {&kQuirkMono, createTestProcessor, &kMono},
    {&kQuirkStateless, createTestProcessor, &kStateless},
    {&kQuirkController, createTestController, &kFloat64},
    {&kQuirkStatelessController, createTestController, &kStateless},
};

}  // namespace

extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
