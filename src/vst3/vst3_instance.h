#pragma once

// The VST3 implementation of PluginInstance. Only the instance's own sources
// (vst3_*.cpp in this folder) include this header; everything else creates
// instances through createVst3Instance and sees only PluginInstance.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "core/com_ptr.h"
#include "plugin/debug_checks.h"
#include "plugin/plugin_instance.h"
#include "vst3/fixed_parameter_changes.h"
#include "vst3/host_plug_frame.h"
#include "vst3/hosting/event_list.h"
#include "vst3/hosting/host_process_data.h"
#include "vst3/hosting/module.h"
#include "vst3/hosting/plug_provider.h"
#include "vst3/instance_lifecycle.h"
#include "vst3/vst3_handler.h"

namespace vell {

// One loaded VST3 plug-in: its module, both halves, the process buffers and
// the host objects handed to the plug-in. Always on the heap (the note-id
// rings alone are 256 KiB); never copied or moved, since processData points
// into the object.
//
// Members are declared so that their destruction, in reverse order, releases
// every interface pointer into the plug-in before the module is unloaded.
class Vst3Instance final : public PluginInstance {
public:
    static constexpr std::size_t kChannels = 16;
    static constexpr std::size_t kKeys = 128;
    // Controller numbers 0-127, then channel pressure (128) and pitch bend (129).
    static constexpr std::size_t kControllerSlots = 130;
    static constexpr std::size_t kNoteIdsPerKey = 32;
    static constexpr Steinberg::int32 kMaxEvents = 8192;
    // The plug-in's own events: the host reads none of them, so the room
    // only has to let a plug-in report a busy block without refusals.
    static constexpr Steinberg::int32 kMaxOutputEvents = 1024;
    static constexpr std::size_t kParameterQueues = 256;
    // Pool slots of the input changes beyond one queue of a whole block.
    // What fills them, per block:
    // - edits drained from the handler (the editor, setParameter, the
    //   save and state path through deliverPendingEdits), all at offset 0:
    //   one point per parameter, at most kParameterQueues;
    // - MIDI mapped to parameters (controllers, pressure, pitch bend,
    //   program changes): one point per message and mapped parameter and
    //   offset, a few dozen in a block of live input;
    // - the caller's automation: read in place and costing no slot, unless
    //   another producer opened the parameter's queue first or its offsets
    //   do not rise, when it is copied (the extra whole block of room).
    // Beyond the room (over a thousand mapped MIDI values in one block) a
    // point is dropped, as points beyond kParameterQueues parameters are.
    static constexpr std::size_t kHostPointRoom = 1024;
    // Pool slots of the output changes, or one whole-block queue when that
    // is more: the plug-in's own reports, of which the host reads only each
    // queue's last point.
    static constexpr std::size_t kPluginPointRoom = 1024;
    // The length of the block of silence that delivers edits outside live
    // processing: plug-ins may ignore parameter changes in a block without
    // samples, and one frame disturbs a running stream the least.
    static constexpr Steinberg::int32 kEditDeliveryFrames = 1;
    // The largest block of a processor started only to take edits, when it
    // never ran before.
    static constexpr Steinberg::int32 kIdleActivationBlock = 512;

    // Takes over a loaded and initialised plug-in; wires the process data,
    // sizes the event lists and installs the component handler.
    // Thread: control.
    Vst3Instance(PluginDescriptor loadedDescriptor, vst3::Module::Ptr loadedModule,
                 ComPtr<vst3::PlugProvider> loadedProvider,
                 ComPtr<Steinberg::Vst::IComponent> loadedComponent);
    ~Vst3Instance() override;
    Vst3Instance(const Vst3Instance&) = delete;
    Vst3Instance& operator=(const Vst3Instance&) = delete;

    // Lifecycle (vst3_instance.cpp). Thread: control.
    PluginFormat format() const override { return PluginFormat::vst3; }
    const PluginDescriptor& descriptor() const override { return classDescriptor; }
    bool activate(double newSampleRate, int newMaxBlockSize, std::string& error) override;
    void deactivate() override;
    void setOffline(bool isOffline) override { offline = isOffline; }
    std::int32_t latencySamples() const override;
    std::uint64_t tailSamples() const override;

    // Processing (vst3_processing.cpp). Thread: audio; never allocates or locks.
    bool processBlock(const std::vector<MidiMessage>& midi, float* left, float* right,
                      int frames) override;
    bool processAudio(const std::vector<MidiMessage>& midi,
                      std::span<const ParameterPoint> parameters, const TransportState& transport,
                      const PortList& inputs, const PortList& outputs, int frames) override;

    // Parameters and changes (vst3_parameters.cpp). Thread: control, except
    // hasPendingProcessing (Thread: any).
    PluginDescription describe() const override;
    bool setParameter(std::uint32_t id, double value) override;
    ParameterConversion parameterToText(std::uint32_t id, double value, std::string& text) const override;
    ParameterConversion parameterFromText(std::uint32_t id, const std::string& text,
                                          double& value) const override;
    PluginChanges pollChanges() override;
    bool hasPendingProcessing() const override;
    bool hasPendingEdits() const override;
    std::int32_t takeRestartFlags() override;
    void refreshMidiMapping() override { rebuildMidiMapping(); }

    // State blobs (vst3_state.cpp). Thread: control.
    bool getState(std::vector<std::uint8_t>& blob, std::string& error) override;
    bool setState(const std::vector<std::uint8_t>& blob, std::string& error) override;
    void setProcessedLive(bool live) override { processedLive = live; }

    // Editor (vst3_editor.cpp). Thread: main; touches no processing state.
    bool hasEditor() const override;
    bool attachEditor(void* parentView, std::shared_ptr<EditorResizeSink> resizeSink, int& width,
                      int& height, std::string& error) override;
    void detachEditor() override;
    bool canResizeEditor() const override;
    bool resizeEditor(int& width, int& height) override;

private:
    // The last value of one controller parameter that the processing side
    // saw and the controller has not been told yet. Processing stores the
    // value, then marks it pending (release); the control side takes the mark
    // (acquire) and reads the value, while processing runs on.
    struct ParameterFeedback {
        Steinberg::Vst::ParamID id = 0;
        std::atomic<double> value{0};
        std::atomic<bool> pending{false};
    };

    // Oldest-first ids of the notes sounding on one channel and key.
    struct NoteIdRing {
        std::array<Steinberg::int32, kNoteIdsPerKey> ids{};
        std::uint8_t head = 0;
        std::uint8_t count = 0;
    };

    using ProgramParameter = std::pair<Steinberg::Vst::ParamID, Steinberg::int32>;

    // Empties the block objects: both change lists and both event lists.
    void resetBlockObjects();
    // Moves the edits waiting in the handler into inputChanges at offset 0.
    void drainEdits();
    // Thread: control. Under the owner's exclusion of processing: hands the
    // edits no live block has delivered yet to the processor in a block of
    // silence, starting a stopped processor for that block. The one place
    // where edits bypass live processing (vst3_state.cpp).
    bool deliverPendingEdits(std::string& error);
    bool processSilentBlock(std::string& error);
    // Thread: audio. One MIDI message as events and parameter points.
    void convertMidi(const MidiMessage& message, Steinberg::int32 sampleOffset);
    void addNoteOn(Steinberg::int16 channel, Steinberg::int16 pitch, float velocity,
                   Steinberg::int32 sampleOffset);
    void addNoteOff(Steinberg::int16 channel, Steinberg::int16 pitch, float velocity,
                    Steinberg::int32 sampleOffset);
    void fillProcessContext(const TransportState& transport);
    void copyInputs(const PortList& inputs, int frames);
    void clearOutputBuses(int frames);
    void copyOutputs(const PortList& outputs, int frames) const;
    void stopProcessing();
    // Records a lifecycle step the plug-in accepted; a step the interface
    // does not allow fails the debug checks.
    void moveTo(InstanceLifecycle next);

    // Parameter tables: rebuilt on activate and setState, read by processing.
    void prepareFeedback();
    // After a successful process: the block's last value of every parameter
    // that changed, the plug-in's own reports winning over the host's.
    void collectFeedback();
    // Tells the controller every pending value and clears the marks.
    void pushFeedback();
    void rebuildMidiMapping();

    // Sorted by id; sized on activate and setState, never while processing.
    std::unique_ptr<ParameterFeedback[]> feedback;
    std::size_t feedbackCount = 0;
    ComPtr<Vst3Handler> handler;
    vst3::EventList outputEvents;
    FixedParameterChanges outputChanges;
    PortList blockInputs;
    PortList blockOutputs;
    std::vector<ParameterPoint> noParameters;
    std::array<std::vector<ProgramParameter>, kChannels> programParameters;
    Steinberg::int32 sampleSize = Steinberg::Vst::kSample32;
    bool offline = false;
    // The owner runs processing on a thread of its own, which delivers the
    // edits: a save leaves them to it. Thread: control.
    bool processedLive = false;
    PluginDescriptor classDescriptor;
    vst3::Module::Ptr module;
    ComPtr<vst3::PlugProvider> provider;
    ComPtr<Steinberg::Vst::IComponent> component;
    ComPtr<Steinberg::Vst::IEditController> controller;
    ComPtr<Steinberg::Vst::IAudioProcessor> processor;
    ComPtr<Steinberg::Vst::IMidiMapping> midiMapping;
    ComPtr<Steinberg::IPlugView> view;
    ComPtr<HostPlugFrame> plugFrame;
    vst3::HostProcessData processData;
    vst3::EventList inputEvents;
    FixedParameterChanges inputChanges;
    Steinberg::Vst::ProcessContext processContext{};
    std::array<std::array<Steinberg::Vst::ParamID, kControllerSlots>, kChannels> controllerParameters{};
    std::array<std::array<NoteIdRing, kKeys>, kChannels> noteIds{};
    Steinberg::int32 nextNoteId = 1;
    double sampleRate = 48000;
    Steinberg::int32 maxBlockSize = 0;
    std::int64_t blockClock = 0;
    InstanceLifecycle lifecycle = InstanceLifecycle::created;
    debug::CallOverlap callOverlap;
};

}  // namespace vell
