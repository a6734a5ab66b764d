#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/offline_audio_source.h"
#include "core/graph_description.h"
#include "plugin/plugin_instance.h"

namespace vell {

// One compiled node of an AudioGraph: a plug-in, a summing bus or the PCM
// source, as compile planned it. Its buffers are the graph's GraphNodeState.
struct GraphNode {
    using AutomationPoint = vell::AutomationPoint;
    using AutomationLane = vell::AutomationLane;

    std::string id;
    std::string slot;
    std::string kind;                  // "plugin", "bus" or "pcm"
    PluginInstance* plugin = nullptr;  // borrowed; null unless kind is "plugin"
    std::vector<std::size_t> inputChannels;  // channel count per input bus
    std::vector<std::size_t> outputChannels;
    std::vector<AutomationLane> automation;
    bool audible = true;  // false when another node's solo silences this one
    std::shared_ptr<OfflineAudioSource> source;
    bool playsFile = false;
    float gain = 1;
    float pan = 0;  // -1 left to 1 right
    bool mute = false;
    bool solo = false;
    bool bypass = false;
    bool inPlace = false;        // a bus: its outputs are its inputs, mixed in place
    bool preFaderRead = false;   // some pre-fader connection reads its outputs
    std::int64_t transportOffset = 0;  // samples by which the node's audio input lags the transport
};

}  // namespace vell
