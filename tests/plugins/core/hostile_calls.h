// The hostile behaviours of VellTestHostile: printing into the host's
// standard output, throwing through the ABI, never returning, releasing what
// it never retained.
#pragma once

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include "core/class_profile.h"

namespace vell::testplugins {

// Acts out what `config` asks of the call `callName` when the profile is
// hostile: prints "<class name> <callName>" to standard output with
// printCalls=1, then throws when throwIn names `call`, sleeps forever when
// hangIn does, or busy-waits spinUs microseconds when spinIn does. kCallNone
// for calls that only print.
void actOutCall(const ClassProfile& profile, const PluginConfig& config, const char* callName,
                HostileCall call = kCallNone);

// With overRelease=1 on a hostile profile: one release too many on every
// host object `data` lends (event lists, parameter changes, input queues).
void overReleaseLentObjects(const ClassProfile& profile, const PluginConfig& config,
                            Steinberg::Vst::ProcessData& data);

}  // namespace vell::testplugins
