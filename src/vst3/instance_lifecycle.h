#pragma once

namespace vell {

// Where a VST3 plug-in stands in its processing lifecycle, as the host has
// driven it:
//   created     made and initialised; setupProcessing not yet accepted
//   setUp       setupProcessing accepted, the component inactive
//   active      setActive(true) accepted, not processing
//   processing  setProcessing(true) accepted (or not implemented); blocks run
enum class InstanceLifecycle { created, setUp, active, processing };

// The steps the interface allows: setupProcessing only while inactive (from
// created or again from setUp), then one step up or one step down at a time.
constexpr bool isAllowedTransition(InstanceLifecycle from, InstanceLifecycle to) {
    using enum InstanceLifecycle;
    switch (to) {
        case created:
            return false;
        case setUp:
            return from == created || from == setUp || from == active;
        case active:
            return from == setUp || from == processing;
        case processing:
            return from == active;
    }
    return false;
}

}  // namespace vell
