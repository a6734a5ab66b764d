// The editor of the editor test class: an X11 child window of the host's
// parent, drawn from the plug-in's own X connection and driven by the
// host's run loop, with size negotiation configured by the component state.
#pragma once

#include "core/class_profile.h"

namespace vell::testplugins {

// A ViewFactory: the editor view for `controller` (new reference).
Steinberg::IPlugView* createX11EditorView(TestController& controller, const PluginConfig& config,
                                          EditorStats& stats);

}  // namespace vell::testplugins
