#pragma once

#include <nlohmann/json.hpp>
#include <pluginterfaces/vst/ivsteditcontroller.h>

namespace vell {

// The controller's parameters as the program reports them, one object per
// parameter the controller describes, in index order. Every report of a
// plug-in's parameters goes through here so that they all read alike.
// Thread: control.
nlohmann::json describeParameters(Steinberg::Vst::IEditController& controller);

}  // namespace vell
