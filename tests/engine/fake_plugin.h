#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/transport_state.h"
#include "plugin/plugin_instance.h"

namespace vell::test {

// A PluginInstance for graph tests: configurable buses, latency, tail and
// instrument flag; it records what each block handed it and can fail on
// request. Processing allocates nothing while the block's MIDI and
// parameters fit the capacities reserved at construction.
class FakePlugin final : public PluginInstance {
public:
    enum class Signal {
        passThrough,  // input channel c to output channel c, delayed by `latency`
        constant,     // every output sample is `level`
        noteImpulse,  // `level` at the offset of every note-on, silence elsewhere
        custom,       // `render` fills the outputs
    };

    explicit FakePlugin(std::vector<int> inputChannels = {2}, std::vector<int> outputChannels = {2});

    // Also sizes the pass-through delay lines; call before processing.
    void setLatency(std::int32_t samples);

    Signal signal = Signal::passThrough;
    float level = 1.0f;
    std::function<void(const PortList& outputs, int frames)> render;
    std::uint64_t tail = 0;
    bool instrument = false;
    bool failProcess = false;
    // False: the parameter points are read (their values summed into
    // `parameterSum`) but not copied into `lastParameters`, as a plug-in that
    // applies them does; benchmarks then measure the host, not the copy.
    bool recordParameters = true;
    double parameterSum = 0;
    // Replaces the ports that describe() reports when set.
    std::optional<std::vector<PortDescription>> portsOverride;

    // What the last processAudio call received.
    int processCalls = 0;
    int lastFrames = 0;
    std::vector<MidiMessage> lastMidi;
    std::vector<ParameterPoint> lastParameters;
    TransportState lastTransport;

    PluginFormat format() const override { return PluginFormat::vst3; }
    const PluginDescriptor& descriptor() const override;
    bool activate(double, int, std::string&) override { return true; }
    void deactivate() override {}
    bool processBlock(const std::vector<MidiMessage>&, float*, float*, int) override { return false; }
    bool processAudio(const std::vector<MidiMessage>& midi, std::span<const ParameterPoint> parameters,
                      const TransportState& transport, const PortList& inputs, const PortList& outputs,
                      int frames) override;
    void setOffline(bool) override {}
    PluginDescription describe() const override;
    bool setParameter(std::uint32_t, double) override { return false; }
    ParameterConversion parameterToText(std::uint32_t, double, std::string&) const override {
        return ParameterConversion::unknownParameter;
    }
    ParameterConversion parameterFromText(std::uint32_t, const std::string&, double&) const override {
        return ParameterConversion::unknownParameter;
    }
    PluginChanges pollChanges() override { return {}; }
    std::int32_t takeRestartFlags() override { return 0; }
    std::int32_t latencySamples() const override { return latency_; }
    std::uint64_t tailSamples() const override { return tail; }
    bool canResizeEditor() const override { return false; }
    bool resizeEditor(int&, int&) override { return false; }
    bool getState(std::vector<std::uint8_t>&, std::string&) override { return false; }
    bool setState(const std::vector<std::uint8_t>&, std::string&) override { return false; }
    bool hasEditor() const override { return false; }
    bool attachEditor(void*, std::shared_ptr<EditorResizeSink>, int&, int&, std::string&) override {
        return false;
    }
    void detachEditor() override {}

private:
    std::vector<int> inputChannels_;
    std::vector<int> outputChannels_;
    std::int32_t latency_ = 0;
    std::vector<std::vector<float>> delayLines_;  // per output channel of bus 0
    std::size_t delayPos_ = 0;
    mutable PluginDescriptor descriptor_;
};

}  // namespace vell::test
