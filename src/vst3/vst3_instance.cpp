#include "vst3/vst3_instance.h"

#include <cmath>
#include <optional>

#include "platform/plugin_run_loop.h"
#include "vst3/create_vst3_instance.h"
#include "vst3/module_scan.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 characters, read as 16 pairs of hex digits in memory order. A pair that
// does not start with a digit reads as 0 and one whose second character is
// not a digit as its first digit alone; such a uid then names no class.
std::optional<VST3::UID> parseClassUid(const std::string& text) {
    if (text.size() != 32) return std::nullopt;
    TUID bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = hexDigit(text[2 * i]);
        if (high < 0) continue;
        const int low = hexDigit(text[2 * i + 1]);
        bytes[i] = static_cast<char>(low < 0 ? high : high * 16 + low);
    }
    return VST3::UID(bytes);
}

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
    VST3::Hosting::Module::Ptr module = VST3::Hosting::Module::create(descriptor.path, error);
    if (!module) return nullptr;
    const std::optional<VST3::UID> uid = parseClassUid(descriptor.uid);
    if (!uid) {
        error = "invalid VST3 class uid";
        return nullptr;
    }
    const VST3::Hosting::PluginFactory& factory = module->getFactory();
    std::optional<VST3::Hosting::ClassInfo> found;
    for (const VST3::Hosting::ClassInfo& info : factory.classInfos()) {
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
    IPtr<PlugProvider> provider = owned(new PlugProvider(factory, *found, true));
    if (!provider->initialize()) {
        error = "PlugProvider::initialize failed";
        return nullptr;
    }
    IPtr<IComponent> component = provider->getComponentPtr();
    if (!component) {
        error = "plugin component could not be created";
        return nullptr;
    }
    return std::make_unique<Vst3Instance>(describeClass(descriptor.path, *found), std::move(module),
                                          std::move(provider), std::move(component));
}

Vst3Instance::Vst3Instance(PluginDescriptor loadedDescriptor, VST3::Hosting::Module::Ptr loadedModule,
                           IPtr<PlugProvider> loadedProvider, IPtr<IComponent> loadedComponent)
    : handler(owned(new Vst3Handler)),
      outputEvents(kMaxEvents),
      blockOutputs(1, std::vector<float*>(2, nullptr)),
      classDescriptor(std::move(loadedDescriptor)),
      module(std::move(loadedModule)),
      provider(std::move(loadedProvider)),
      component(std::move(loadedComponent)),
      controller(provider->getControllerPtr()),
      processor(FUnknownPtr<IAudioProcessor>(component).getInterface()),
      inputEvents(kMaxEvents) {
    if (controller) midiMapping = FUnknownPtr<IMidiMapping>(controller).getInterface();
    for (auto& channel : controllerParameters) channel.fill(kNoParamId);
    processData.inputEvents = &inputEvents;
    processData.outputEvents = &outputEvents;
    processData.inputParameterChanges = &inputChanges;
    processData.outputParameterChanges = &outputChanges;
    processData.processContext = &processContext;
    if (controller) controller->setComponentHandler(handler);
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
    if (!processing) return;
    processor->setProcessing(false);
    component->setActive(false);
    processing = false;
}

bool Vst3Instance::activate(double newSampleRate, int newMaxBlockSize, std::string& error) {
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
    processData.unprepare();
    if (!processData.prepare(*component, maxBlockSize, sampleSize)) {
        error = "HostProcessData::prepare failed";
        return false;
    }
    const auto points = static_cast<std::size_t>(maxBlockSize);
    inputChanges.prepare(kParameterQueues, points);
    outputChanges.prepare(kParameterQueues, points);
    prepareFeedback();
    processData.processMode = mode;
    blockOutputs.front().assign(2, nullptr);
    blockInputs.clear();

    if (component->setActive(true) != kResultOk) {
        error = "setActive(true) failed";
        return false;
    }
    const tresult started = processor->setProcessing(true);
    if (started != kResultOk && started != kNotImplemented) {
        component->setActive(false);
        error = "setProcessing failed";
        return false;
    }
    rebuildMidiMapping();
    processing = true;
    blockClock = 0;
    return true;
}

void Vst3Instance::deactivate() { stopProcessing(); }

std::int32_t Vst3Instance::latencySamples() const {
    return processor ? static_cast<std::int32_t>(processor->getLatencySamples()) : 0;
}

std::uint64_t Vst3Instance::tailSamples() const {
    return processor ? static_cast<std::uint64_t>(processor->getTailSamples()) : 0;
}

}  // namespace vell
