// The example synth's edit controller: its parameters, kept in step with
// the processor's state.
#pragma once

#include "public.sdk/source/vst/vsteditcontroller.h"

namespace vell::example {

class SynthController : public Steinberg::Vst::EditController {
public:
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream* state) override;
};

Steinberg::FUnknown* createSynthController(const void* context);

}  // namespace vell::example
