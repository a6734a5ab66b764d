#include "vst3/vst3_instance.h"

#include <cmath>
#include <optional>

#include "platform/plugin_run_loop.h"
#include "vst3/create_vst3_instance.h"
#include "vst3/hosting/query_interface.h"
#include "vst3/module_scan.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

void activateBuses(IComponent& component) {
    for (const auto& [type, direction] : {std::pair{kAudio, kInput}, std::pair{kEvent, kInput},
                                          std::pair{kAudio, kOutput}, std::pair{kEvent, kOutput}}) {
        const int32 count = component.getBusCount(type, direction);
        for (int32 index = 0; index < count; ++index) component.activateBus(type, direction, index, true);
    }
}

}  // namespace

std::unique_ptr<PluginInstance> createVst3Instance(const PluginDescriptor& descriptor,
                                                   std::string& error) {
    vst3::Module::Ptr module = vst3::Module::create(descriptor.path, error);
    if (!module) return nullptr;
    const std::optional<vst3::UID> uid = vst3::UID::fromDescriptorText(descriptor.uid);
    if (!uid) {
        error = "invalid VST3 class uid";
        return nullptr;
    }
    const vst3::PluginFactory& factory = module->getFactory();
    std::optional<vst3::ClassInfo> found;
    for (const vst3::ClassInfo& info : factory.classInfos()) {
        if (info.category() == kVstAudioEffectClass && info.ID() == *uid) {
            found = info;
            break;
        }
    }
    if (!found) {
        error = "class uid not found in module";
        return nullptr;
    }
    // Plug-ins that run timers or watch descriptors without an editor open
    // (meters, network links) look for the platform's run loop here; editors
    // find it through their frame as well.
    if (FUnknown* runLoop = pluginRunLoop()) factory.setHostContext(runLoop);
    // Declared after the module, so that on every way out the plug-in goes
    // before its module is unloaded.
    auto provider =
        ComPtr<vst3::PlugProvider>::adopt(new vst3::PlugProvider(factory, *found, true));
    if (!provider->initialize()) {
        error = "PlugProvider::initialize failed";
        return nullptr;
    }
    ComPtr<IComponent> component = provider->getComponentPtr();
    if (!component) {
        error = "plugin component could not be created";
        return nullptr;
    }
    return std::make_unique<Vst3Instance>(describeClass(descriptor.path, *found), std::move(module),
                                          std::move(provider), std::move(component));
}

Vst3Instance::Vst3Instance(PluginDescriptor loadedDescriptor, vst3::Module::Ptr loadedModule,
                           ComPtr<vst3::PlugProvider> loadedProvider,
                           ComPtr<IComponent> loadedComponent)
    : handler(ComPtr<Vst3Handler>::adopt(new Vst3Handler)),
      outputEvents(kMaxOutputEvents),
      blockOutputs(1, std::vector<float*>(2, nullptr)),
      classDescriptor(std::move(loadedDescriptor)),
      module(std::move(loadedModule)),
      provider(std::move(loadedProvider)),
      component(std::move(loadedComponent)),
      controller(provider->getControllerPtr()),
      processor(vst3::interfaceOf<IAudioProcessor>(component)),
      inputEvents(kMaxEvents) {
    if (controller) midiMapping = vst3::interfaceOf<IMidiMapping>(controller);
    for (auto& channel : controllerParameters) channel.fill(kNoParamId);
    processData.inputEvents = &inputEvents;
    processData.outputEvents = &outputEvents;
    processData.inputParameterChanges = &inputChanges;
    processData.outputParameterChanges = &outputChanges;
    processData.processContext = &processContext;
    if (controller) controller->setComponentHandler(handler.get());
}

Vst3Instance::~Vst3Instance() {
    detachEditor();
    stopProcessing();
    processData.unprepare();
    if (controller) controller->setComponentHandler(nullptr);
    // The provider disconnects and terminates both halves; the interface
    // pointers still held go with the members, all before the module.
    provider = nullptr;
}

void Vst3Instance::stopProcessing() {
    if (lifecycle != InstanceLifecycle::processing) return;
    processor->setProcessing(false);
    moveTo(InstanceLifecycle::active);
    component->setActive(false);
    moveTo(InstanceLifecycle::setUp);
}

void Vst3Instance::moveTo(InstanceLifecycle next) {
    if constexpr (debug::kLifecycleChecks) {
        if (!isAllowedTransition(lifecycle, next)) {
            debug::fail("the instance lifecycle", "a step the VST3 interface does not allow");
        }
    }
    lifecycle = next;
}

bool Vst3Instance::activate(double newSampleRate, int newMaxBlockSize, std::string& error) {
    const debug::CallOverlap::Scope scope(callOverlap, debug::CallOverlap::Side::control, __func__);
    if (!processor) {
        error = "plugin has no IAudioProcessor";
        return false;
    }
    // Plug-ins divide by the rate and size buffers by the block: neither may
    // reach them unusable.
    if (!(std::isfinite(newSampleRate) && newSampleRate > 0) || newMaxBlockSize < 1) {
        error = "invalid sample rate or block size";
        return false;
    }
    if (controller) pushFeedback();
    stopProcessing();

    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    processContext.sampleRate = sampleRate;
    activateBuses(*component);

    sampleSize = processor->canProcessSampleSize(kSample32) == kResultTrue ? kSample32 : kSample64;
    if (processor->canProcessSampleSize(sampleSize) != kResultTrue) {
        error = "plugin supports neither Float32 nor Float64";
        return false;
    }
    const int32 mode = offline ? kOffline : kRealtime;
    ProcessSetup setup{mode, sampleSize, maxBlockSize, sampleRate};
    if (processor->setupProcessing(setup) != kResultOk) {
        error = "setupProcessing failed";
        return false;
    }
    moveTo(InstanceLifecycle::setUp);
    processData.unprepare();
    if (!processData.prepare(*component, maxBlockSize, sampleSize)) {
        error = "HostProcessData::prepare failed";
        return false;
    }
    const auto points = static_cast<std::size_t>(maxBlockSize);
    inputChanges.prepare(kParameterQueues, points, kHostPointRoom + points);
    outputChanges.prepare(kParameterQueues, points, std::max(kPluginPointRoom, points));
    prepareFeedback();
    // A live block must not stop on a page fault in the event lists; a
    // render may, and an effect's lists are never touched there.
    if (!offline) {
        inputEvents.prefault();
        outputEvents.prefault();
    }
    processData.processMode = mode;
    blockOutputs.front().assign(2, nullptr);
    blockInputs.clear();

    if (component->setActive(true) != kResultOk) {
        error = "setActive(true) failed";
        return false;
    }
    moveTo(InstanceLifecycle::active);
    const tresult started = processor->setProcessing(true);
    if (started != kResultOk && started != kNotImplemented) {
        component->setActive(false);
        moveTo(InstanceLifecycle::setUp);
        error = "setProcessing failed";
        return false;
    }
    rebuildMidiMapping();
    moveTo(InstanceLifecycle::processing);
    blockClock = 0;
    return true;
}

void Vst3Instance::deactivate() {
    const debug::CallOverlap::Scope scope(callOverlap, debug::CallOverlap::Side::control, __func__);
    stopProcessing();
}

std::int32_t Vst3Instance::latencySamples() const {
    return processor ? static_cast<std::int32_t>(processor->getLatencySamples()) : 0;
}

std::uint64_t Vst3Instance::tailSamples() const {
    return processor ? static_cast<std::uint64_t>(processor->getTailSamples()) : 0;
}

}  // namespace vell
