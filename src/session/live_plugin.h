#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugin/plugin_instance.h"

namespace vell {

// The plug-in of one slot as the live graph plays it: every call goes on to
// the slot's instance, and a handshake with the audio thread takes this one
// node out of processing (for the calls that need an idle processor) while
// the rest of the graph plays on. Out, the node plays silence; it fades out
// over its last block before and in over its first block after.
//
// Handshake: the control side asks for a fade (`requestFadeOut`), which the
// next processed block carries out (`fadedOut`), then stops the node
// (`stop`): the audio thread marks each call in flight by an odd
// `calls_` and checks `stopped_` inside that mark, both sequentially
// consistent, so that once `stop` has seen no call in flight none starts
// until `resume`.
class LivePlugin final : public PluginInstance {
public:
    explicit LivePlugin(PluginInstance& plugin) : plugin_(&plugin) {}

    // Control thread. The next processed block fades the node out and
    // silence follows.
    void requestFadeOut() { fadeWanted_.store(true, std::memory_order_release); }
    // Any thread: whether a requested fade has played.
    bool fadedOut() const { return fadedOut_.load(std::memory_order_acquire); }
    // Control thread. No processing call starts from now on; waits at most
    // `timeoutMs` for one in flight to return. False when it did not: the
    // plug-in hangs in process.
    bool stop(std::int64_t timeoutMs);
    // Control thread. Plays the node again, fading in over its next block.
    void resume();
    // Any thread. Whether a processing call is in flight.
    bool inProcess() const { return (calls_.load(std::memory_order_acquire) & 1u) != 0; }
    // Control thread: waits at most `timeoutMs` until the processing call in
    // flight now (if any) has returned; false when it did not.
    bool waitForCallInFlight(std::int64_t timeoutMs) const;

    // Processing. Thread: audio; never blocks or allocates.
    bool processBlock(const std::vector<MidiMessage>& midi, float* left, float* right, int frames) override;
    bool processAudio(const std::vector<MidiMessage>& midi, std::span<const ParameterPoint> parameters,
                      const TransportState& transport, const PortList& inputs, const PortList& outputs,
                      int frames) override;

    // Everything else goes on to the instance, on the caller's thread.
    PluginFormat format() const override { return plugin_->format(); }
    const PluginDescriptor& descriptor() const override { return plugin_->descriptor(); }
    bool activate(double sampleRate, int maxBlockSize, std::string& error) override {
        return plugin_->activate(sampleRate, maxBlockSize, error);
    }
    void deactivate() override { plugin_->deactivate(); }
    void setOffline(bool offline) override { plugin_->setOffline(offline); }
    PluginDescription describe() const override { return plugin_->describe(); }
    bool setParameter(std::uint32_t id, double value) override { return plugin_->setParameter(id, value); }
    ParameterConversion parameterToText(std::uint32_t id, double value, std::string& text) const override {
        return plugin_->parameterToText(id, value, text);
    }
    ParameterConversion parameterFromText(std::uint32_t id, const std::string& text, double& value) const override {
        return plugin_->parameterFromText(id, text, value);
    }
    PluginChanges pollChanges() override { return plugin_->pollChanges(); }
    bool hasPendingProcessing() const override { return plugin_->hasPendingProcessing(); }
    bool hasPendingEdits() const override { return plugin_->hasPendingEdits(); }
    std::int32_t takeRestartFlags() override { return plugin_->takeRestartFlags(); }
    void refreshMidiMapping() override { plugin_->refreshMidiMapping(); }
    std::int32_t latencySamples() const override { return plugin_->latencySamples(); }
    std::uint64_t tailSamples() const override { return plugin_->tailSamples(); }
    bool getState(std::vector<std::uint8_t>& blob, std::string& error) override {
        return plugin_->getState(blob, error);
    }
    bool setState(const std::vector<std::uint8_t>& blob, std::string& error) override {
        return plugin_->setState(blob, error);
    }
    void setProcessedLive(bool live) override { plugin_->setProcessedLive(live); }
    bool hasEditor() const override { return plugin_->hasEditor(); }
    bool attachEditor(void* parentView, std::shared_ptr<EditorResizeSink> resizeSink, int& width, int& height,
                      std::string& error) override {
        return plugin_->attachEditor(parentView, std::move(resizeSink), width, height, error);
    }
    void detachEditor() override { plugin_->detachEditor(); }
    bool canResizeEditor() const override { return plugin_->canResizeEditor(); }
    bool resizeEditor(int& width, int& height) override { return plugin_->resizeEditor(width, height); }

private:
    // Processing, at the end of a call. Only the processing side writes
    // `calls_`, so a release store publishes the return without a second
    // locked add.
    void leaveCall() { calls_.store(calls_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    PluginInstance* plugin_;
    std::atomic<bool> fadeWanted_{false};  // control stores; audio loads
    std::atomic<bool> fadedOut_{false};    // audio stores after the fade; control loads and clears
    std::atomic<bool> stopped_{false};     // control stores; audio loads inside a call mark
    std::atomic<std::uint64_t> calls_{0};  // audio raises by 1 on entry and on return: odd while in flight
    bool silent_ = false;                  // audio thread only: the node plays silence or faded out
};

}  // namespace vell
