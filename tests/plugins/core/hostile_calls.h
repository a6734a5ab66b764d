// The hostile behaviours of VellTestHostile: printing into the host's
// standard output, throwing through the ABI, never returning.
#pragma once

#include "core/class_profile.h"

namespace vell::testplugins {

// Acts out what `config` asks of the call `callName` when the profile is
// hostile: prints "<class name> <callName>" to standard output with
// printCalls=1, then throws when throwIn names `call`, sleeps forever when
// hangIn does, or busy-waits spinUs microseconds when spinIn does. kCallNone
// for calls that only print.
void actOutCall(const ClassProfile& profile, const PluginConfig& config, const char* callName,
                HostileCall call = kCallNone);

}  // namespace vell::testplugins
