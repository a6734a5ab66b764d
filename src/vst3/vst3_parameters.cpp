#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <pluginterfaces/vst/ivstunits.h>

#include "vst3/hosting/query_interface.h"
#include "vst3/hosting/string_convert.h"
#include "vst3/parameter_description.h"
#include "vst3/vst3_instance.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

std::string utf8(const String128 text) { return vst3::StringConvert::convert(text, 128); }

bool hasFlag(const ParameterInfo& info, int32 flag) { return (info.flags & flag) != 0; }

// Calls `visit` with every parameter the controller describes, in index
// order, skipping indices whose description fails.
template <typename Visit>
void forEachParameter(IEditController& controller, Visit&& visit) {
    const int32 count = controller.getParameterCount();
    for (int32 index = 0; index < count; ++index) {
        ParameterInfo info{};
        if (controller.getParameterInfo(index, info) == kResultOk) visit(info);
    }
}

// The controller's own text for a normalised value; false when it has none.
bool displayText(IEditController& controller, ParamID id, ParamValue value, std::string& text) {
    String128 buffer{};
    if (controller.getParamStringByValue(id, value, buffer) != kResultOk) return false;
    text = utf8(buffer);
    return true;
}

// Whether the controller describes a parameter `id`.
bool hasParameter(IEditController& controller, ParamID id) {
    const int32 count = controller.getParameterCount();
    for (int32 index = 0; index < count; ++index) {
        ParameterInfo info{};
        if (controller.getParameterInfo(index, info) == kResultOk && info.id == id) return true;
    }
    return false;
}

std::vector<PortDescription> describePorts(IComponent& component) {
    std::vector<PortDescription> ports;
    for (const BusDirection direction : {kInput, kOutput}) {
        const int32 count = component.getBusCount(kAudio, direction);
        for (int32 index = 0; index < count; ++index) {
            BusInfo info{};
            if (component.getBusInfo(kAudio, direction, index, info) != kResultOk) continue;
            PortDescription port;
            port.direction = direction == kInput ? PortDescription::Direction::input
                                                 : PortDescription::Direction::output;
            port.channels = info.channelCount;
            port.index = index;
            port.name = utf8(info.name);
            port.sidechain = direction == kInput && info.busType == kAux;
            ports.push_back(std::move(port));
        }
    }
    return ports;
}

}  // namespace

std::vector<ParameterDescription> describeParameters(IEditController& controller) {
    std::vector<ParameterDescription> parameters;
    forEachParameter(controller, [&](const ParameterInfo& info) {
        ParameterDescription parameter;
        parameter.id = info.id;
        parameter.name = utf8(info.title);
        parameter.unit = utf8(info.units);
        parameter.defaultValue = info.defaultNormalizedValue;
        parameter.value = controller.getParamNormalized(info.id);
        parameter.steps = info.stepCount;
        parameter.automatable = hasFlag(info, ParameterInfo::kCanAutomate);
        parameter.isBypass = hasFlag(info, ParameterInfo::kIsBypass);
        parameter.isHidden = hasFlag(info, ParameterInfo::kIsHidden);
        parameter.isList = hasFlag(info, ParameterInfo::kIsList);
        parameter.isProgramChange = hasFlag(info, ParameterInfo::kIsProgramChange);
        parameter.readOnly = hasFlag(info, ParameterInfo::kIsReadOnly);
        // A plug-in may have no text for a value; that is left unanswered rather than faked.
        if (std::string text; displayText(controller, info.id, parameter.value, text)) {
            parameter.display = std::move(text);
        }
        parameters.push_back(std::move(parameter));
    });
    return parameters;
}

PluginDescription Vst3Instance::describe() const {
    PluginDescription description;
    if (controller) description.parameters = describeParameters(*controller);
    description.midiMapping.resize(kChannels);
    description.programMapping.resize(kChannels);
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
        for (std::size_t number = 0; number < kControllerSlots; ++number) {
            if (controllerParameters[channel][number] != kNoParamId) {
                description.midiMapping[channel].push_back(number);
            }
        }
        for (const auto& entry : programParameters[channel]) {
            description.programMapping[channel].push_back(entry.first);
        }
    }
    description.latencySamples = latencySamples();
    description.ports = describePorts(*component);
    description.sampleSize = sampleSize == kSample64 ? 64 : 32;
    description.tailSamples = tailSamples();
    return description;
}

bool Vst3Instance::setParameter(std::uint32_t id, double value) {
    if (!controller || !isNormalizedValue(value)) return false;
    const int32 count = controller->getParameterCount();
    bool found = false;
    ParameterInfo info{};
    for (int32 index = 0; index < count && !found; ++index) {
        found = controller->getParameterInfo(index, info) == kResultOk && info.id == id;
    }
    if (!found || hasFlag(info, ParameterInfo::kIsReadOnly)) return false;
    if (controller->setParamNormalized(id, value) != kResultOk) return false;
    // The processor hears of it at the start of the next block.
    return handler->performEdit(id, value) == kResultOk;
}

ParameterConversion Vst3Instance::parameterToText(std::uint32_t id, double value, std::string& text) const {
    if (!controller || !hasParameter(*controller, id)) return ParameterConversion::unknownParameter;
    if (!isNormalizedValue(value)) return ParameterConversion::refused;
    return displayText(*controller, id, value, text) ? ParameterConversion::converted
                                                     : ParameterConversion::refused;
}

ParameterConversion Vst3Instance::parameterFromText(std::uint32_t id, const std::string& text,
                                                    double& value) const {
    if (!controller || !hasParameter(*controller, id)) return ParameterConversion::unknownParameter;
    std::u16string wide = vst3::StringConvert::convert(text);
    // The interface takes a writable string; the copy is the plug-in's to touch.
    ParamValue parsed = 0;
    if (controller->getParamValueByString(id, reinterpret_cast<TChar*>(wide.data()), parsed) != kResultOk) {
        return ParameterConversion::refused;
    }
    // A value outside 0 to 1 is the plug-in's mistake; handing it on would
    // only move the failure to the next "parameter" request.
    if (!isNormalizedValue(parsed)) return ParameterConversion::refused;
    value = parsed;
    return ParameterConversion::converted;
}

PluginChanges Vst3Instance::pollChanges() {
    pushFeedback();
    PluginChanges changes;
    changes.dirty = handler->isDirty();
    changes.openEditor = handler->takeOpenEditorRequest();
    return changes;
}

bool Vst3Instance::hasPendingProcessing() const {
    return handler->hasPendingEdits() || handler->hasRestartFlags();
}

bool Vst3Instance::hasPendingEdits() const { return handler->hasPendingEdits(); }

std::int32_t Vst3Instance::takeRestartFlags() { return handler->takeRestartFlags(); }

void Vst3Instance::prepareFeedback() {
    feedback.reset();
    feedbackCount = 0;
    if (!controller) return;
    std::vector<ParamID> ids;
    forEachParameter(*controller, [&](const ParameterInfo& info) { ids.push_back(info.id); });
    // Stable, so that of equal ids the first described stays first.
    std::stable_sort(ids.begin(), ids.end());
    feedback = std::make_unique<ParameterFeedback[]>(ids.size());
    feedbackCount = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) feedback[i].id = ids[i];
}

void Vst3Instance::collectFeedback() {
    ParameterFeedback* const begin = feedback.get();
    ParameterFeedback* const end = begin + feedbackCount;
    for (FixedParameterChanges* changes : {&inputChanges, &outputChanges}) {
        const int32 queues = changes->getParameterCount();
        for (int32 index = 0; index < queues; ++index) {
            IParamValueQueue* queue = changes->getParameterData(index);
            if (queue == nullptr) continue;
            const ParamID id = queue->getParameterId();
            ParameterFeedback* const entry = std::lower_bound(
                begin, end, id, [](const ParameterFeedback& item, ParamID wanted) { return item.id < wanted; });
            const int32 points = queue->getPointCount();
            if (entry == end || entry->id != id || points < 1) continue;
            int32 offset = 0;
            ParamValue value = 0;
            if (queue->getPoint(points - 1, offset, value) != kResultOk) continue;
            entry->value.store(value, std::memory_order_relaxed);
            entry->pending.store(true, std::memory_order_release);
        }
    }
}

void Vst3Instance::pushFeedback() {
    if (!controller) return;
    for (std::size_t i = 0; i < feedbackCount; ++i) {
        ParameterFeedback& entry = feedback[i];
        if (!entry.pending.exchange(false, std::memory_order_acquire)) continue;
        controller->setParamNormalized(entry.id, entry.value.load(std::memory_order_relaxed));
    }
}

void Vst3Instance::rebuildMidiMapping() {
    for (auto& channel : controllerParameters) channel.fill(kNoParamId);
    for (auto& programs : programParameters) programs.clear();
    if (!controller) return;

    // The unit each MIDI channel plays; the root unit when the controller
    // does not say.
    std::array<UnitID, kChannels> channelUnits{};
    channelUnits.fill(kRootUnitId);
    if (const ComPtr<IUnitInfo> units = vst3::interfaceOf<IUnitInfo>(controller)) {
        for (std::size_t channel = 0; channel < kChannels; ++channel) {
            units->getUnitByBus(kEvent, kInput, 0, static_cast<int32>(channel), channelUnits[channel]);
        }
    }
    forEachParameter(*controller, [&](const ParameterInfo& info) {
        if (!hasFlag(info, ParameterInfo::kIsProgramChange) || info.stepCount <= 0) return;
        for (std::size_t channel = 0; channel < kChannels; ++channel) {
            if (info.unitId == channelUnits[channel]) programParameters[channel].emplace_back(info.id, info.stepCount);
        }
    });

    if (!midiMapping) return;
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
        for (std::size_t number = 0; number < kControllerSlots; ++number) {
            ParamID id = kNoParamId;
            if (midiMapping->getMidiControllerAssignment(0, static_cast<int16>(channel),
                                                         static_cast<CtrlNumber>(number), id) == kResultOk) {
                controllerParameters[channel][number] = id;
            }
        }
    }
}

}  // namespace vell
