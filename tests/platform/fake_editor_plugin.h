#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_loop_handlers.h"
#include "plugin/plugin_instance.h"

#include <X11/Xlib.h>

namespace vell::test {

// A plug-in with an editor that behaves like a real one on Linux: it opens
// its own X connection, puts a window of its size inside the parent it is
// given, registers a timer with the host's run loop, asks for sizes through
// the resize sink it is handed and takes sizes the host offers as onSize would. Everything
// runs on the main thread, as editor calls do, except requestSize, which a
// plug-in may make from a thread of its own; the recorded calls are read on
// the main thread too.
class FakeEditorPlugin final : public PluginInstance {
public:
    struct Options {
        int reportedWidth = 320;
        int reportedHeight = 240;
        bool resizable = false;
        bool refuseResize = false;       // resizeEditor answers false
        std::string attachError;         // when set, attachEditor fails with it
    };
    using Size = std::pair<int, int>;

    explicit FakeEditorPlugin(Options options);
    ~FakeEditorPlugin() override;

    // What the host did.
    Window parent() const { return parent_; }
    Size parentSizeAtAttach() const { return parentSizeAtAttach_; }
    int attachCalls() const { return attachCalls_; }
    int detachCalls() const { return detachCalls_; }
    // The sink the host handed with the last attachment; kept after detaching,
    // as a plug-in's thread may still hold it.
    std::shared_ptr<EditorResizeSink> resizeSink() const { return resizeSink_; }
    const std::vector<Size>& resizeEditorCalls() const { return resizeEditorCalls_; }
    int timerFires() const { return timerFires_; }
    // References held on the editor's timer besides the plug-in's own.
    int timerReferencesHeldByHost() const;

    // What the plug-in does: asks the host for a size, as resizeView does,
    // then takes it (any thread); or resizes its window without asking.
    void requestSize(int width, int height);
    void resizeOwnWindow(int width, int height);

    bool canResizeEditor() const override;
    bool resizeEditor(int& width, int& height) override;
    bool hasEditor() const override { return true; }
    bool attachEditor(void* parentView, std::shared_ptr<EditorResizeSink> resizeSink, int& width,
                      int& height, std::string& error) override;
    void detachEditor() override;

    // Nothing below matters to editor windows.
    PluginFormat format() const override { return PluginFormat::vst3; }
    const PluginDescriptor& descriptor() const override { return descriptor_; }
    bool activate(double, int, std::string&) override { return true; }
    void deactivate() override {}
    bool processBlock(const std::vector<MidiMessage>&, float*, float*, int) override { return true; }
    bool processAudio(const std::vector<MidiMessage>&, std::span<const ParameterPoint>,
                      const TransportState&, const PortList&, const PortList&, int) override {
        return true;
    }
    void setOffline(bool) override {}
    PluginDescription describe() const override { return {}; }
    bool setParameter(std::uint32_t, double) override { return false; }
    ParameterConversion parameterToText(std::uint32_t, double, std::string&) const override {
        return ParameterConversion::unknownParameter;
    }
    ParameterConversion parameterFromText(std::uint32_t, const std::string&, double&) const override {
        return ParameterConversion::unknownParameter;
    }
    PluginChanges pollChanges() override { return {}; }
    std::int32_t takeRestartFlags() override { return 0; }
    std::int32_t latencySamples() const override { return 0; }
    std::uint64_t tailSamples() const override { return 0; }
    bool getState(std::vector<std::uint8_t>&, std::string&) override { return false; }
    bool setState(const std::vector<std::uint8_t>&, std::string&) override { return false; }

private:
    Options options_;
    PluginDescriptor descriptor_;
    Display* display_ = nullptr;  // the editor's own connection while attached
    Window parent_ = 0;
    Window window_ = 0;
    Size parentSizeAtAttach_{0, 0};
    int attachCalls_ = 0;
    int detachCalls_ = 0;
    std::shared_ptr<EditorResizeSink> resizeSink_;
    bool attached_ = false;
    std::vector<Size> resizeEditorCalls_;
    int timerFires_ = 0;
    TestTimer* timer_;  // one reference of our own for the plug-in's lifetime
};

}  // namespace vell::test
