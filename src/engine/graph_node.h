#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/offline_audio_source.h"
#include "core/midi_message.h"
#include "core/parameter_point.h"
#include "plugin/plugin_instance.h"

namespace vell {

// One compiled node of an AudioGraph: a plug-in, a summing bus or the PCM
// source, with every buffer processing needs allocated at compile time.
//
// Move-only: the pointer tables address the storage vectors' own data, which
// a move keeps and a copy would not.
struct GraphNode {
    struct AutomationPoint {
        double seconds = 0;  // project time
        double value = 0;    // normalised
    };
    struct AutomationLane {
        std::uint32_t parameterId = 0;
        std::vector<AutomationPoint> points;  // strictly increasing seconds
    };
    using PortStorage = std::vector<std::vector<std::vector<float>>>;

    GraphNode() = default;
    GraphNode(GraphNode&&) noexcept = default;
    GraphNode& operator=(GraphNode&&) noexcept = default;
    GraphNode(const GraphNode&) = delete;
    GraphNode& operator=(const GraphNode&) = delete;
    ~GraphNode() = default;

    std::string id;
    std::string slot;
    std::string kind;                  // "plugin", "bus" or "pcm"
    PluginInstance* plugin = nullptr;  // borrowed; null unless kind is "plugin"
    PortList inputs;                   // per bus, per channel: maxBlock floats
    PortList outputs;
    PortList preFaderOutputs;  // the output before gain and pan, scrubbed of non-finite samples
    PortStorage preFaderStorage;
    PortStorage inputStorage;
    PortStorage outputStorage;
    std::vector<MidiMessage> midi;  // the next block's messages; capacity 8192
    std::vector<ParameterPoint> parameters;  // the current block's automation values
    std::vector<AutomationLane> automation;
    bool audible = true;  // false when another node's solo silences this one
    std::shared_ptr<OfflineAudioSource> source;
    bool playsFile = false;
    float gain = 1;
    float pan = 0;  // -1 left to 1 right
    bool mute = false;
    bool solo = false;
    bool bypass = false;
    double peak = 0;  // largest absolute post-fader sample of the last block
    // Written by the processing thread with relaxed stores once per block,
    // read by meters() on any thread with relaxed loads.
    std::shared_ptr<std::atomic<double>> meter = std::make_shared<std::atomic<double>>(0.0);
    std::int64_t transportOffset = 0;  // samples by which the node's audio input lags the transport
};

}  // namespace vell
