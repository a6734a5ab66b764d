#pragma once

#include <vector>

#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "core/plugin_description.h"

namespace vell {

// The controller's parameters as the program reports them, one entry per
// parameter the controller describes, in index order. Every report of a
// plug-in's parameters goes through here so that they all read alike.
// Thread: control.
std::vector<ParameterDescription> describeParameters(Steinberg::Vst::IEditController& controller);

}  // namespace vell
