#include "plugins/loaded_plugin.h"

#include <public.sdk/source/common/memorystream.h>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include <algorithm>

#include "vst3/hosting/plugin_context_factory.h"
#include "vst3/hosting/query_interface.h"
#include "vst3/hosting/uid.h"

namespace vell::test {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace tp = testplugins;

namespace {

// The host context every plug-in is initialised with, as main installs it.
void installHostContext() {
    static HostApplication host;
    if (vst3::PluginContextFactory::instance().getPluginContext() == nullptr)
        vst3::PluginContextFactory::instance().setPluginContext(&host);
}

// A stream holding `bytes`, positioned at its start.
void fill(MemoryStream& stream, const std::string& bytes) {
    stream.write(const_cast<char*>(bytes.data()), static_cast<int32>(bytes.size()), nullptr);
    stream.seek(0, IBStream::kIBSeekSet, nullptr);
}

std::string contentsOf(MemoryStream& stream) {
    return std::string(stream.getData(), static_cast<std::size_t>(stream.getSize()));
}

}  // namespace

LoadedPlugin::LoadedPlugin(const std::string& bundlePath, const std::string& uid) {
    installHostContext();
    module = vell::vst3::Module::create(bundlePath, failure);
    if (!module) return;
    auto id = vell::vst3::UID::fromString(uid);
    if (!id) {
        failure = "malformed uid " + uid;
        return;
    }
    for (const auto& info : module->getFactory().classInfos()) {
        if (info.ID() != *id) continue;
        provider = ComPtr<vst3::PlugProvider>::adopt(
            new vst3::PlugProvider(module->getFactory(), info, true));
        if (!provider->initialize()) {
            failure = "PlugProvider::initialize failed";
            return;
        }
        component = provider->getComponentPtr();
        controller = provider->getControllerPtr();
        processor = vst3::interfaceOf<IAudioProcessor>(component);
        return;
    }
    failure = "no class " + uid + " in " + bundlePath;
}

LoadedPlugin::~LoadedPlugin() {
    deactivate();
    data.unprepare();
    processor = nullptr;
    controller = nullptr;
    component = nullptr;
    provider = nullptr;
}

bool LoadedPlugin::setState(const tp::Bytes& blob) {
    tp::BlobParts parts;
    if (!tp::splitBlob(blob, parts)) return false;
    MemoryStream componentState;
    fill(componentState, parts.component);
    if (component->setState(&componentState) != kResultOk) return false;
    if (!controller) return true;
    componentState.seek(0, IBStream::kIBSeekSet, nullptr);
    controller->setComponentState(&componentState);
    if (!parts.controller.empty()) {
        MemoryStream controllerState;
        fill(controllerState, parts.controller);
        controller->setState(&controllerState);
    }
    return true;
}

tp::Bytes LoadedPlugin::getState() {
    MemoryStream componentState;
    if (component->getState(&componentState) != kResultOk) return {};
    MemoryStream controllerState;
    if (controller) controller->getState(&controllerState);
    return tp::stateBlob(contentsOf(componentState), contentsOf(controllerState));
}

bool LoadedPlugin::activate(double sampleRate, int32 blockSize, int32 sampleSize, int32 processMode) {
    for (MediaType type : {kAudio, kEvent}) {
        for (BusDirection direction : {kInput, kOutput}) {
            for (int32 i = 0; i < component->getBusCount(type, direction); ++i)
                component->activateBus(type, direction, i, true);
        }
    }
    ProcessSetup setup{processMode, sampleSize, blockSize, sampleRate};
    if (processor->setupProcessing(setup) != kResultOk) {
        failure = "setupProcessing failed";
        return false;
    }
    if (!data.prepare(*component, blockSize, sampleSize)) {
        failure = "HostProcessData::prepare failed";
        return false;
    }
    // Room for a few whole-block queues: the tests add points by hand.
    const auto points = static_cast<std::size_t>(blockSize);
    inputParameters.prepare(64, points, 4 * points);
    outputParameters.prepare(64, points, 4 * points);
    data.processMode = processMode;
    data.inputEvents = &events;
    data.outputEvents = &outputEvents;
    data.inputParameterChanges = &inputParameters;
    data.outputParameterChanges = &outputParameters;
    data.processContext = &processContext;
    processContext.sampleRate = sampleRate;
    if (component->setActive(true) != kResultOk) {
        failure = "setActive(true) failed";
        return false;
    }
    tresult started = processor->setProcessing(true);
    if (started != kResultOk && started != kNotImplemented) {
        component->setActive(false);
        failure = "setProcessing failed";
        return false;
    }
    processing = true;
    return true;
}

void LoadedPlugin::deactivate() {
    if (!processing) return;
    processor->setProcessing(false);
    component->setActive(false);
    processing = false;
}

void LoadedPlugin::note(int32 offset, bool on, int16 pitch, float velocity, int32 noteId, int16 channel) {
    Event event{};
    event.sampleOffset = offset;
    if (on) {
        event.type = Event::kNoteOnEvent;
        event.noteOn = NoteOnEvent{channel, pitch, 0.0f, velocity, 0, noteId};
    } else {
        event.type = Event::kNoteOffEvent;
        event.noteOff = NoteOffEvent{channel, pitch, velocity, noteId, 0.0f};
    }
    events.addEvent(event);
}

void LoadedPlugin::point(ParamID id, int32 offset, double value) {
    inputParameters.addHostPoint(id, offset, value);
}

tresult LoadedPlugin::process(int32 frames) {
    data.numSamples = frames;
    outputParameters.clear();
    outputEvents.clear();
    tresult result = processor->process(data);
    events.clear();
    inputParameters.clear();
    return result;
}

double LoadedPlugin::output(int32 bus, int32 channel, int32 frame) const {
    const AudioBusBuffers& buffers = data.outputs[bus];
    if (data.symbolicSampleSize == kSample64) return buffers.channelBuffers64[channel][frame];
    return buffers.channelBuffers32[channel][frame];
}

void LoadedPlugin::setInput(int32 bus, int32 channel, int32 frame, double value) {
    AudioBusBuffers& buffers = data.inputs[bus];
    if (data.symbolicSampleSize == kSample64)
        buffers.channelBuffers64[channel][frame] = value;
    else
        buffers.channelBuffers32[channel][frame] = static_cast<float>(value);
}

}  // namespace vell::test
