// What distinguishes one test class from another: its signal, its buses,
// its parameters, its default configuration and what its controller offers.
// Processor and controller of a pair are built from the same profile.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/plugin_config.h"
#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/gui/iplugview.h"
#include "test_plugins.h"

namespace vell::testplugins {

enum class Signal {
    kPassThrough,  // input bus 0 copied to output bus 0
    kNoteLevels,   // the note signal of kInstrument
    kGainDelay,    // gain, side-chain and latency of kEffect
};

struct ParameterDef {
    std::uint32_t id;
    const char16_t* title;
    const char16_t* units;
    std::int32_t steps;  // 0 = continuous
    double defaultValue;
    std::int32_t flags;  // Vst::ParameterInfo flags
    std::int32_t unitId;
};

class TestController;
struct EditorStats;

// Creates the editor view of a controller (new reference), or null.
using ViewFactory = Steinberg::IPlugView* (*)(TestController& controller, const PluginConfig& config,
                                              EditorStats& stats);

struct ClassProfile {
    const ClassInfo* processor = nullptr;   // null in a profile used only by a controller
    const ClassInfo* controller = nullptr;  // null: the component names no controller
    Signal signal = Signal::kPassThrough;
    bool eventInput = false;
    const char* defaults = "";  // configuration lines applied on top of PluginConfig{}
    std::span<const ParameterDef> parameters{};
    bool midiMapping = false;  // the controller answers IMidiMapping
    bool unitInfo = false;     // the controller answers IUnitInfo
    bool writesState = true;   // the controller's getState writes its part
    ViewFactory createView = nullptr;
    bool hostile = false;  // acts on printCalls, throwIn, hangIn and spinIn
};

// The ids of a profile's parameters in order, and its default configuration.
struct ProfileSetup {
    std::array<std::uint32_t, kMaxParameters> ids{};
    std::size_t count = 0;
    PluginConfig defaults;
    // False when the profile's default lines do not parse: the factory then
    // refuses to create the class, so a broken profile cannot go unnoticed.
    bool valid = false;

    explicit ProfileSetup(const ClassProfile& profile);
    std::span<const std::uint32_t> parameterIds() const { return {ids.data(), count}; }
    // Position of `id` in the parameter list, or -1.
    int indexOf(std::uint32_t id) const;
};

// Factory entry points: `context` is the ClassProfile.
Steinberg::FUnknown* createTestProcessor(const void* context);
Steinberg::FUnknown* createTestController(const void* context);

}  // namespace vell::testplugins
