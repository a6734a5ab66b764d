#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/midi_message.h"
#include "core/parameter_point.h"
#include "core/plugin_description.h"
#include "platform/editor_client.h"
#include "plugin/plugin_descriptor.h"

namespace vell {

struct TransportState;

// Audio buffers handed to a plug-in: per port, per channel, a pointer to at
// least `frames` samples owned by the caller. A missing port or channel, or a
// null pointer, is a missing buffer: silence in, nothing written out.
using PortList = std::vector<std::vector<float*>>;

// How a conversion between a parameter's normalised value and its text ended.
enum class ParameterConversion {
    converted,
    unknownParameter,  // the plug-in has no parameter with that id
    refused,           // the plug-in has no text for the value, or no value for the text
};

// A loaded plug-in as every other part of the program sees it.
//
// Calling order: create -> optionally setState -> optionally setOffline(true)
// -> activate -> processing interleaved with control calls -> deactivate ->
// destroy. Each function names the thread that may call it with the tags of
// plugin/debug_checks.h: the processing calls run on the audio thread; the
// control operations run on a control thread. Those that change what
// processing uses (activate, deactivate, setState, setOffline,
// refreshMidiMapping) never run while a processing call is in flight (the
// instance locks nothing itself); the others (descriptions, parameters,
// changes, getState) may, as the VST3 call sequences allow for the edit
// controller and a component's state. The editor operations (EditorClient's)
// run on the main thread and touch no processing state.
class PluginInstance : public EditorClient {
public:
    virtual ~PluginInstance() = default;

    // Thread: any.
    virtual PluginFormat format() const = 0;
    // The class as the module describes it, not as the caller asked for it.
    // Thread: any.
    virtual const PluginDescriptor& descriptor() const = 0;

    // Prepares processing for a rate and largest block; may be called again.
    // Thread: control.
    virtual bool activate(double sampleRate, int maxBlockSize, std::string& error) = 0;
    // Harmless when not active. Thread: control.
    virtual void deactivate() = 0;
    // Stereo block with a built-in transport. Thread: audio.
    virtual bool processBlock(const std::vector<MidiMessage>& midi, float* left, float* right,
                              int frames) = 0;
    // One block with timed MIDI, automation and the graph's transport. Writes
    // every sample of `outputs` (silence where the plug-in gives nothing, and
    // all of it when the block fails), so callers need not clear them. The
    // points are only read during the call. Thread: audio.
    virtual bool processAudio(const std::vector<MidiMessage>& midi,
                              std::span<const ParameterPoint> parameters,
                              const TransportState& transport, const PortList& inputs,
                              const PortList& outputs, int frames) = 0;
    // Takes effect at the next activate. Thread: control.
    virtual void setOffline(bool offline) = 0;

    // Thread: control.
    virtual PluginDescription describe() const = 0;
    // Thread: control.
    virtual bool setParameter(std::uint32_t id, double value) = 0;
    // The plug-in's own text for a normalised value of one parameter, and the
    // normalised value (0 to 1) it reads from such a text. Thread: control.
    virtual ParameterConversion parameterToText(std::uint32_t id, double value, std::string& text) const = 0;
    virtual ParameterConversion parameterFromText(std::uint32_t id, const std::string& text,
                                                  double& value) const = 0;
    // Resets what it reports once (see PluginChanges). Thread: control.
    virtual PluginChanges pollChanges() = 0;
    // Work that only a processing call delivers is waiting; reads atomics
    // only. Thread: any.
    virtual bool hasPendingProcessing() const { return false; }
    // Of that work, the edits alone (not restart requests). Thread: any.
    virtual bool hasPendingEdits() const { return false; }
    // Thread: control.
    virtual std::int32_t takeRestartFlags() = 0;
    // Reads the MIDI controller and program assignments again, after the
    // plug-in said they changed. Thread: control, with no processing call
    // in flight.
    virtual void refreshMidiMapping() {}
    // Both ask the plug-in. Thread: control.
    virtual std::int32_t latencySamples() const = 0;
    virtual std::uint64_t tailSamples() const = 0;

    // Thread: control.
    virtual bool getState(std::vector<std::uint8_t>& blob, std::string& error) = 0;
    virtual bool setState(const std::vector<std::uint8_t>& blob, std::string& error) = 0;
    // Whether the owner runs processing live on a thread of its own: a save
    // (getState) then never processes itself and leaves waiting edits to the
    // owner's blocks. Off until set. Thread: control.
    virtual void setProcessedLive(bool) {}

    // Whether the plug-in has an editor the window system can embed; the
    // editor itself is driven through EditorClient. Thread: main, or control
    // while the session answers a load.
    virtual bool hasEditor() const = 0;
};

// Loads the plug-in a descriptor names, in the format layer that hosts it (the
// plug-in interface does not depend on any format: callers link vell_vst3). Null on failure, with the message in
// `error` (the module loader's own text when the bundle cannot be loaded).
std::unique_ptr<PluginInstance> createPluginInstance(const PluginDescriptor& descriptor,
                                                     std::string& error);

}  // namespace vell
