#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/midi_message.h"
#include "plugin/plugin_instance.h"
#include "render/render_lines.h"

namespace vell {

// One track of a render: a loaded, active plug-in and its MIDI in the order
// the render delivers it.
struct RenderTrack {
    std::string slot;  // the plug-in's slot name in the graph
    std::unique_ptr<PluginInstance> instance;
    std::vector<MidiMessage> messages;
    std::vector<std::int64_t> eventFrames;  // the render frame of each message
    std::size_t nextEvent = 0;              // the first message not yet delivered
};

// Appends a track's "events" to its messages, sorted by frame with equal
// frames in array order. A frame is seconds (negative counts as 0) times the
// rate, rounded half away from zero; times beyond the reach of a signed
// 64-bit frame count land on its largest value and are never delivered.
bool parseTrackEvents(const nlohmann::json& events, double sampleRate, RenderTrack& track,
                      std::string& error);

// Loads one element of "tracks": its slot, the plug-in its descriptor names,
// the saved state, offline mode and activation at the render's rate and
// largest block, then its events. Control thread.
bool loadRenderTrack(const nlohmann::json& trackJson, double sampleRate, int blockSize,
                     RenderTrack& track, RenderFailure& failure);

}  // namespace vell
