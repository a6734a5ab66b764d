// Parameter lists shared by processor and controller profiles.
#pragma once

#include "core/class_profile.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace vell::testplugins {

using Flags = Steinberg::Vst::ParameterInfo::ParameterFlags;

// List order decides where each value lives: ProfileSetup copies ids and defaults by position, so
// Gain is entry 0, Latency 1 and Bypass 2 of PluginConfig::parameters. Defaults are normalized,
// from 0 to 1. A step count of 1 makes Bypass a two-state switch, while 0 leaves Gain continuous.
// Latency has no kCanAutomate flag, so it is not offered for automation.
inline constexpr ParameterDef kEffectParameters[] = {
    {param::kGain, u"Gain", u"", 0, 0.5, Flags::kCanAutomate, 0},
    {param::kLatency, u"Latency", u"samples", kLatencySteps, 0.0, Flags::kNoFlags, 0},
    {param::kBypass, u"Bypass", u"", 1, 0.0, Flags::kCanAutomate | Flags::kIsBypass, 0},
};

// The recorder's parameters; `programUnitA` and `programUnitB` place the
// first two program parameters (units 1 and 2, or the root unit).
template <Steinberg::int32 programUnitA, Steinberg::int32 programUnitB>
inline constexpr ParameterDef kRecorderParameters[] = {
    {param::kVolume, u"Volume", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kBend, u"Bend", u"", 0, 0.5, Flags::kCanAutomate, 0},
    {param::kPressure, u"Pressure", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kProgramA, u"Program A", u"", 8, 0.0, Flags::kIsProgramChange | Flags::kIsList, programUnitA},
    {param::kProgramB, u"Program B", u"", 2, 0.0, Flags::kIsProgramChange | Flags::kIsList, programUnitB},
    {param::kProgramC, u"Program C", u"", 4, 0.0, Flags::kIsProgramChange | Flags::kIsList, 0},
    {param::kReadOnly, u"Read Only", u"", 0, 0.25, Flags::kIsReadOnly, 0},
    {param::kInput, u"Input", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kEcho, u"Echo", u"", 0, 0.0, Flags::kIsReadOnly, 0},
    {param::kSnapped, u"Snapped", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kCommand, u"Command", u"", kCommandSteps, 0.0, Flags::kIsHidden, 0},
};

// Eight continuous parameters in the root unit. Ids count from kNullFirst and titles from 1, so
// kNullFirst + 3 is Param 4. ProfileSetup stops at kMaxParameters, which is 16; entries past that
// would be missing from its ids and could not be set by a param. line.
inline constexpr ParameterDef kNullParameters[] = {
    {param::kNullFirst + 0, u"Param 1", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 1, u"Param 2", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 2, u"Param 3", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 3, u"Param 4", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 4, u"Param 5", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 5, u"Param 6", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 6, u"Param 7", u"", 0, 0.0, Flags::kCanAutomate, 0},
    {param::kNullFirst + 7, u"Param 8", u"", 0, 0.0, Flags::kCanAutomate, 0},
};

}  // namespace vell::testplugins
