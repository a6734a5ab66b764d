#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// One audio bus of a plug-in, as the plug-in reports it.
struct PortDescription {
    enum class Direction { input, output };
    Direction direction = Direction::output;
    std::int32_t channels = 0;  // as reported: nothing guarantees it is in range
    std::int32_t index = 0;     // the bus's index among the buses of its direction
    std::string name;
    bool sidechain = false;  // an auxiliary input
};

// One parameter of a plug-in's controller.
struct ParameterDescription {
    std::uint32_t id = 0;
    std::string name;
    std::string unit;  // empty when the plug-in names none
    double defaultValue = 0;  // normalised
    double value = 0;         // normalised, at the time of the description
    std::int32_t steps = 0;   // 0 for a continuous parameter
    bool automatable = false;
    bool isBypass = false;
    bool isHidden = false;
    bool isList = false;
    bool isProgramChange = false;
    bool readOnly = false;
    std::optional<std::string> display;  // the plug-in's text for `value`, when it has one
};

// What a loaded plug-in reports about itself: its buses in the order they
// are reported (inputs first), its parameters in index order, and which MIDI
// controllers and program changes it maps to parameters, per MIDI channel.
struct PluginDescription {
    std::vector<PortDescription> ports;
    std::vector<ParameterDescription> parameters;
    std::vector<std::vector<std::size_t>> midiMapping;       // per channel: mapped controller numbers
    std::vector<std::vector<std::uint32_t>> programMapping;  // per channel: program-change parameter ids
    std::int32_t latencySamples = 0;
    std::uint64_t tailSamples = 0;
    int sampleSize = 32;  // bits per processed sample
};

// What a plug-in reports when it is polled.
struct PluginChanges {
    bool dirty = false;       // it marked its state changed; stays set until the state is saved or restored
    bool openEditor = false;  // it asked for its editor since the last poll; reported once
};

}  // namespace vell
