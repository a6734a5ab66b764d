// One class of a test bundle loaded through the host's own loader (module,
// plug-in provider, process data), driven block by block the way a host
// drives it, for tests of the bundles themselves.
#pragma once

#include <memory>
#include <string>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include "vst3/fixed_parameter_changes.h"
#include "vst3/hosting/event_list.h"
#include "vst3/hosting/host_process_data.h"
#include "vst3/hosting/module.h"
#include "vst3/hosting/plug_provider.h"
#include "plugins/test_plugins.h"

namespace vell::test {

class LoadedPlugin {
public:
    // Loads the bundle and sets up the class whose id is `uid` (32 hex
    // digits); `error` says what failed when ok() is false.
    LoadedPlugin(const std::string& bundlePath, const std::string& uid);
    LoadedPlugin(const testplugins::ClassInfo& info)
        : LoadedPlugin(testplugins::bundlePath(info.bundle), info.uid()) {}
    ~LoadedPlugin();

    bool ok() const { return component != nullptr; }
    const std::string& error() const { return failure; }

    // Restores a blob in the host's layout: the component part to the
    // component and, as the host does, to the controller, then the
    // controller part to the controller when there is one.
    bool setState(const testplugins::Bytes& blob);
    // The component's and the controller's state as one blob; empty when
    // the component refuses.
    testplugins::Bytes getState();

    // Activates every bus, sets up processing and prepares buffers of
    // `blockSize` samples; false with `error` set when a step fails.
    bool activate(double sampleRate, Steinberg::int32 blockSize,
                  Steinberg::int32 sampleSize = Steinberg::Vst::kSample32,
                  Steinberg::int32 processMode = Steinberg::Vst::kOffline);
    void deactivate();

    // Input for the next block; process() consumes it.
    void note(Steinberg::int32 offset, bool on, Steinberg::int16 pitch, float velocity,
              Steinberg::int32 noteId = -1, Steinberg::int16 channel = 0);
    void point(Steinberg::Vst::ParamID id, Steinberg::int32 offset, double value);
    Steinberg::Vst::ProcessContext& context() { return processContext; }

    // One block of `frames` samples (the input buffers keep what the test
    // wrote into them).
    Steinberg::tresult process(Steinberg::int32 frames);

    // Sample `frame` of a bus channel, whatever the sample size.
    double output(Steinberg::int32 bus, Steinberg::int32 channel, Steinberg::int32 frame) const;
    void setInput(Steinberg::int32 bus, Steinberg::int32 channel, Steinberg::int32 frame, double value);
    Steinberg::Vst::IParameterChanges& outputChanges() { return outputParameters; }

    ComPtr<Steinberg::Vst::IComponent> component;
    ComPtr<Steinberg::Vst::IAudioProcessor> processor;
    ComPtr<Steinberg::Vst::IEditController> controller;

private:
    std::string failure;
    vell::vst3::Module::Ptr module;
    ComPtr<vst3::PlugProvider> provider;
    vell::vst3::HostProcessData data;
    vell::vst3::EventList events{512};
    vell::vst3::EventList outputEvents{512};
    FixedParameterChanges inputParameters;
    FixedParameterChanges outputParameters;
    Steinberg::Vst::ProcessContext processContext{};
    bool processing = false;
};

}  // namespace vell::test
