#pragma once

namespace Steinberg {
class FUnknown;
}

namespace vell {

// The user-interface run loop that plug-in editors register their file
// descriptors and timers with, where the platform needs one from the host (on
// Linux, Steinberg::Linux::IRunLoop); null where the platform's own loop serves
// plug-ins. A plug-in frame answers queryInterface for interfaces it does not
// know itself by forwarding to this object.
//
// One object for the whole process: addRef and release are no-ops, so the
// pointer is never released by its users. Plug-ins may register from any
// thread; their callbacks always run on the main-loop thread, while the loop
// runs, whether or not an editor window is open.
Steinberg::FUnknown* pluginRunLoop();

}  // namespace vell
