/*
 * Publishes the parameter table to the host and, when handed the processor's saved state, moves
 * its own parameters to match. The table index serves as the parameter id here and in the
 * processor, so the order of the table ties the two together.
 */
#include "synth_controller.h"

#include "bundle/state_stream.h"
#include "synth_state.h"

namespace vell::example {

using namespace Steinberg;
using namespace Steinberg::Vst;

tresult PLUGIN_API SynthController::initialize(FUnknown* context) {
    tresult result = EditController::initialize(context);
    if (result != kResultOk) return result;
    for (std::size_t i = 0; i < kParameters.size(); ++i) {
        const ParameterDefinition& definition = kParameters[i];
        parameters.addParameter(definition.title, definition.units, 0, definition.defaultValue,
                                ParameterInfo::kCanAutomate, static_cast<int32>(i));
    }
    return kResultOk;
}

tresult PLUGIN_API SynthController::setComponentState(IBStream* state) {
    std::string bytes;
    // Start from the defaults, so a key missing from the state gives its default; a state that
    // fails to parse moves no parameter.
    ParameterValues values = defaultParameterValues();
    if (!testplugins::readStream(state, bytes) || !parseSynthState(bytes, values)) return kResultFalse;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (Parameter* parameter = getParameterObject(static_cast<ParamID>(i)))
            parameter->setNormalized(values[i]);
    }
    return kResultOk;
}

FUnknown* createSynthController(const void*) { return static_cast<IEditController*>(new SynthController()); }

}  // namespace vell::example
