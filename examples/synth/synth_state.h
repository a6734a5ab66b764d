// The example synth's component state: one "key=value" line per parameter,
// read by the processor and, through setComponentState, by the controller.
#pragma once

#include <string>
#include <string_view>

#include "synth_parameters.h"

namespace vell::example {

std::string formatSynthState(const ParameterValues& values);

// Keys not present keep their value; an unknown key or a value outside 0-1
// fails and leaves `values` unchanged.
bool parseSynthState(std::string_view text, ParameterValues& values);

}  // namespace vell::example
