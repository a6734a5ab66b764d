#pragma once

#include <cstdint>

#include <pluginterfaces/vst/ivsteditcontroller.h>

namespace vell::vst3 {

// What a host must do for the restart requests (IComponentHandler::
// restartComponent) a plug-in made, the most disruptive first.
enum class RestartWork {
    none,           // nothing the host caches or processing reads changed
    midiMapping,    // the MIDI controller and program assignments are read again
    reactivation,   // the processor goes through setActive(false) and back
};

// From the SDK's documentation of each RestartFlags value
// (pluginterfaces/vst/ivsteditcontroller.h): kReloadComponent, kIoChanged,
// kLatencyChanged and kPrefetchableSupportChanged require the host to
// deactivate and reactivate the plug-in (a reload is served as a
// reactivation, which also reads latency and buses again);
// kMidiCCAssignmentChanged requires the MIDI-CC mapping to be rebuilt;
// kParamValuesChanged, kParamTitlesChanged, kNoteExpressionChanged,
// kIoTitlesChanged and kRoutingInfoChanged only invalidate caches, and this
// host caches none of that (every description asks the controller afresh).
constexpr RestartWork restartWork(std::int32_t flags) {
    using Steinberg::Vst::RestartFlags;
    constexpr std::int32_t kReactivate = RestartFlags::kReloadComponent | RestartFlags::kIoChanged |
                                         RestartFlags::kLatencyChanged | RestartFlags::kPrefetchableSupportChanged;
    if ((flags & kReactivate) != 0) return RestartWork::reactivation;
    if ((flags & RestartFlags::kMidiCCAssignmentChanged) != 0) return RestartWork::midiMapping;
    return RestartWork::none;
}

}  // namespace vell::vst3
