#include "core/test_controller.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle/plugin_factory.h"
#include "bundle/state_stream.h"
#include "pluginterfaces/base/ustring.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"

namespace vell::testplugins {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr UnitID kChannelOneUnit = 1;
constexpr UnitID kChannelTwoUnit = 2;

// The recorder's mapping: some controllers on some channels only, so a host
// that maps every channel alike is caught.
ParamID mappedParameter(int16 channel, CtrlNumber controller) {
    if (controller == kCtrlVolume && (channel == 0 || channel == 1)) return param::kVolume;
    if (controller == kPitchBend && (channel == 0 || channel == 2)) return param::kBend;
    if (controller == kAfterTouch && channel == 3) return param::kPressure;
    return kNoParamId;
}

void appendReport(std::string& text, const char* key, std::uint64_t value) {
    text += key;
    text += '=';
    text += std::to_string(value);
    text += '\n';
}

}  // namespace

TestController::TestController(const ClassProfile& classProfile)
    : profile(classProfile), setup(classProfile), config(setup.defaults) {}

tresult PLUGIN_API TestController::initialize(FUnknown* context) {
    tresult result = EditController::initialize(context);
    if (result != kResultOk) return result;
    for (const ParameterDef& def : profile.parameters) {
        parameters.addParameter(def.title, def.units, def.steps, def.defaultValue, def.flags,
                                static_cast<int32>(def.id), def.unitId);
    }
    return kResultOk;
}

tresult PLUGIN_API TestController::terminate() {
    stopTimer();
    return EditController::terminate();
}

void TestController::restartTimer() {
    stopTimer();
    if (config.controllerTimerMs == 0) return;
    const IPtr<FUnknown> context = factoryHostContext();
    Linux::IRunLoop* loop = nullptr;
    foundRunLoop = context &&
                   context->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&loop)) == kResultOk &&
                   loop != nullptr;
    if (!foundRunLoop) return;
    IPtr<Linux::IRunLoop> hostLoop = owned(loop);
    if (!timer) timer = owned(new ControllerTimer);
    if (hostLoop->registerTimer(timer, config.controllerTimerMs) == kResultOk) timerLoop = hostLoop;
}

void TestController::stopTimer() {
    if (!timerLoop) return;
    timerLoop->unregisterTimer(timer);
    timerLoop = nullptr;
}

tresult PLUGIN_API TestController::setComponentState(IBStream* state) {
    ++componentStates;
    std::string bytes;
    if (!readStream(state, bytes)) return kResultFalse;
    PluginConfig candidate = setup.defaults;
    if (!parseConfig(leadingText(bytes), setup.parameterIds(), candidate)) return kResultFalse;
    const bool timerChanged = candidate.controllerTimerMs != config.controllerTimerMs;
    config = candidate;
    if (timerChanged) restartTimer();
    // Parameters follow the component directly: going through
    // setParamNormalized would run commands and raise restart flags.
    for (std::size_t i = 0; i < setup.count; ++i) {
        if (Parameter* parameter = getParameterObject(setup.ids[i]))
            parameter->setNormalized(config.parameters[i]);
    }
    if (Parameter* latency = getParameterObject(param::kLatency);
        latency && config.latency <= kMaxAppliedLatency)
        latency->setNormalized(static_cast<double>(config.latency) / kMaxAppliedLatency);
    return kResultOk;
}

tresult PLUGIN_API TestController::setState(IBStream* state) {
    ++states;
    std::string bytes;
    if (!readStream(state, bytes)) return kResultFalse;
    restored = leadingText(bytes);
    return kResultOk;
}

tresult PLUGIN_API TestController::getState(IBStream* state) {
    if (!profile.writesState) return kResultOk;
    std::string bytes = restored;
    bytes += '\0';
    bytes += report();
    return writeStream(state, bytes) ? kResultOk : kResultFalse;
}

std::string TestController::report() const {
    std::string text;
    appendReport(text, "componentStates", componentStates);
    appendReport(text, "states", states);
    appendReport(text, "commands", commands);
    appendReport(text, "commandAccepted", commandAccepted);
    text += "commandResult=" + std::to_string(commandResult) + "\n";
    appendReport(text, "controller.runLoop", foundRunLoop ? 1 : 0);
    appendReport(text, "controller.timerCalls", timer ? timer->callCount() : 0);
    if (profile.createView == nullptr) return text;
    auto load = [](const auto& counter) { return counter.load(std::memory_order_relaxed); };
    appendReport(text, "editor.views", load(editorStats.views));
    appendReport(text, "editor.attached", load(editorStats.attached));
    appendReport(text, "editor.attachFailures", load(editorStats.attachFailures));
    appendReport(text, "editor.removed", load(editorStats.removed));
    appendReport(text, "editor.timerCalls", load(editorStats.timerCalls));
    appendReport(text, "editor.fdCalls", load(editorStats.fdCalls));
    appendReport(text, "editor.draws", load(editorStats.draws));
    appendReport(text, "editor.resizeRequests", load(editorStats.resizeRequests));
    text += "editor.resizeResult=" + std::to_string(load(editorStats.resizeResult)) + "\n";
    appendReport(text, "editor.sizeChanges", load(editorStats.sizeChanges));
    text += "editor.width=" + std::to_string(load(editorStats.width)) + "\n";
    text += "editor.height=" + std::to_string(load(editorStats.height)) + "\n";
    appendReport(text, "editor.window", load(editorStats.window));
    appendReport(text, "editor.xembed.notifies", load(editorStats.embedNotifies));
    text += "editor.xembed.version=" + std::to_string(load(editorStats.embedVersion)) + "\n";
    appendReport(text, "editor.xembed.embedder", load(editorStats.embedder));
    appendReport(text, "editor.xembed.maps", load(editorStats.maps));
    appendReport(text, "editor.xembed.activations", load(editorStats.activations));
    appendReport(text, "editor.xembed.deactivations", load(editorStats.deactivations));
    appendReport(text, "editor.xembed.focusIns", load(editorStats.focusIns));
    appendReport(text, "editor.xembed.focusOuts", load(editorStats.focusOuts));
    appendReport(text, "editor.keyPresses", load(editorStats.keyPresses));
    appendReport(text, "editor.lastKeySym", load(editorStats.lastKeySym));
    return text;
}

tresult PLUGIN_API TestController::setParamNormalized(ParamID id, ParamValue value) {
    Parameter* parameter = getParameterObject(id);
    if (parameter == nullptr) return kResultFalse;
    // Acting only on a change keeps the host's later feedback of the same value
    // from repeating a command or a restart request.
    bool changed = parameter->getNormalized() != value;
    parameter->setNormalized(value);
    if (!changed) return kResultTrue;
    if (id == param::kCommand) runCommand(value);
    if (id == param::kLatency && componentHandler != nullptr)
        componentHandler->restartComponent(kLatencyChanged);
    return kResultTrue;
}

tresult PLUGIN_API TestController::getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                                         String128 string) {
    if (id == param::kEcho) return kResultFalse;
    if (id != param::kGain) return EditController::getParamStringByValue(id, valueNormalized, string);
    char text[32];
    const double gain = 2 * valueNormalized;
    if (gain > 0) {
        std::snprintf(text, sizeof text, "%.1f dB", 20 * std::log10(gain));
    } else {
        std::snprintf(text, sizeof text, "-inf dB");
    }
    UString(string, 128).fromAscii(text);
    return kResultTrue;
}

tresult PLUGIN_API TestController::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) {
    if (id == param::kEcho) return kResultFalse;
    if (id != param::kGain) return EditController::getParamValueByString(id, string, valueNormalized);
    char text[32] = {};
    for (std::size_t i = 0; i + 1 < sizeof text && string[i] != 0; ++i) {
        text[i] = string[i] < 128 ? static_cast<char>(string[i]) : '?';
    }
    char* end = nullptr;
    const double decibels = std::strtod(text, &end);
    if (end == text || (*end != '\0' && std::strcmp(end, " dB") != 0)) return kResultFalse;
    // Not clamped: "+12 dB" gives a value above 1, as careless plug-ins do.
    valueNormalized = std::pow(10.0, decibels / 20) / 2;
    return kResultTrue;
}

void TestController::runCommand(ParamValue value) {
    auto plain = static_cast<std::uint32_t>(std::lround(value * kCommandSteps));
    auto command = static_cast<Command>(plain / kCommandArgumentLimit);
    std::uint32_t argument = plain % kCommandArgumentLimit;
    if (command == Command::kNone) return;
    ++commands;
    commandAccepted = 0;
    commandResult = kResultOk;
    auto edit = [this](ParamValue editValue) {
        commandResult = performEdit(param::kInput, editValue);
        if (commandResult == kResultOk) ++commandAccepted;
    };
    switch (command) {
        case Command::kRestart:
            commandResult = componentHandler != nullptr
                                ? componentHandler->restartComponent(static_cast<int32>(argument))
                                : kResultFalse;
            break;
        case Command::kSetDirty:
            commandResult = setDirty(argument != 0);
            break;
        case Command::kOpenEditor:
            commandResult = requestOpenEditor();
            break;
        case Command::kEdit:
            if (Parameter* input = getParameterObject(param::kInput)) input->setNormalized(argument / 4095.0);
            beginEdit(param::kInput);
            edit(argument / 4095.0);
            endEdit(param::kInput);
            break;
        case Command::kEditBurst:
            for (std::uint32_t i = 0; i < argument; ++i) edit((i % kCommandArgumentLimit) / 4095.0);
            break;
        case Command::kEditInvalid:
            edit(1.5);
            break;
        default:
            commandResult = kInvalidArgument;
            break;
    }
}

IPlugView* PLUGIN_API TestController::createView(FIDString name) {
    if (profile.createView == nullptr || name == nullptr || std::strcmp(name, ViewType::kEditor) != 0)
        return nullptr;
    return profile.createView(*this, config, editorStats);
}

tresult PLUGIN_API TestController::getMidiControllerAssignment(int32 busIndex, int16 channel,
                                                               CtrlNumber midiControllerNumber, ParamID& id) {
    if (busIndex != 0) return kResultFalse;
    ParamID mapped = mappedParameter(channel, midiControllerNumber);
    if (mapped == kNoParamId) return kResultFalse;
    id = mapped;
    return kResultTrue;
}

int32 PLUGIN_API TestController::getUnitCount() { return 3; }

tresult PLUGIN_API TestController::getUnitInfo(int32 unitIndex, UnitInfo& info) {
    if (unitIndex < 0 || unitIndex > 2) return kResultFalse;
    static const char* const names[] = {"Root", "Channel 1", "Channel 2"};
    info.id = unitIndex;
    info.parentUnitId = unitIndex == 0 ? kNoParentUnitId : kRootUnitId;
    UString(info.name, 128).fromAscii(names[unitIndex]);
    info.programListId = kNoProgramListId;
    return kResultTrue;
}

int32 PLUGIN_API TestController::getProgramListCount() { return 0; }

tresult PLUGIN_API TestController::getProgramListInfo(int32, ProgramListInfo&) { return kResultFalse; }

tresult PLUGIN_API TestController::getProgramName(ProgramListID, int32, String128) { return kResultFalse; }

tresult PLUGIN_API TestController::getProgramInfo(ProgramListID, int32, Vst::CString, String128) {
    return kResultFalse;
}

tresult PLUGIN_API TestController::hasProgramPitchNames(ProgramListID, int32) { return kResultFalse; }

tresult PLUGIN_API TestController::getProgramPitchName(ProgramListID, int32, int16, String128) {
    return kResultFalse;
}

UnitID PLUGIN_API TestController::getSelectedUnit() { return selectedUnit; }

tresult PLUGIN_API TestController::selectUnit(UnitID unitId) {
    if (unitId < kRootUnitId || unitId > kChannelTwoUnit) return kResultFalse;
    selectedUnit = unitId;
    return kResultTrue;
}

tresult PLUGIN_API TestController::getUnitByBus(MediaType type, BusDirection dir, int32 busIndex,
                                                int32 channel, UnitID& unitId) {
    if (type != kEvent || dir != kInput || busIndex != 0 || channel < 0 || channel > 15) return kResultFalse;
    unitId = channel == 0 ? kChannelOneUnit : channel == 1 ? kChannelTwoUnit : kRootUnitId;
    return kResultTrue;
}

tresult PLUGIN_API TestController::setUnitProgramData(int32, int32, IBStream*) { return kResultFalse; }

tresult PLUGIN_API TestController::queryInterface(const TUID requested, void** obj) {
    if (profile.midiMapping) {
        QUERY_INTERFACE(requested, obj, IMidiMapping::iid, IMidiMapping)
    }
    if (profile.unitInfo) {
        QUERY_INTERFACE(requested, obj, IUnitInfo::iid, IUnitInfo)
    }
    return EditController::queryInterface(requested, obj);
}

FUnknown* createTestController(const void* context) {
    const auto& profile = *static_cast<const ClassProfile*>(context);
    if (!ProfileSetup(profile).valid) return nullptr;
    return static_cast<IEditController*>(new TestController(profile));
}

}  // namespace vell::testplugins
