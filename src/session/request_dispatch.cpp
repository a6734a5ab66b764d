#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/log_line.h"
#include "platform/main_loop.h"
#include "protocol/json_fields.h"
#include "protocol/plugin_description_json.h"
#include "protocol/request_reader.h"
#include "protocol/wire_errors.h"
#include "session/session.h"
#include "vst3/restart_flags.h"
#include "vell_version.h"

namespace vell {

using nlohmann::json;

namespace {

// A parameter id: a non-negative JSON integer of at most 32 bits. A larger
// one names no parameter rather than wrapping onto another.
bool readParameterId(const json* member, std::uint32_t& id) {
    if (member == nullptr || !member->is_number_integer()) return false;
    const std::int64_t value = saturatedInteger(*member);
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return false;
    id = static_cast<std::uint32_t>(value);
    return true;
}

// For the log line of an unknown name; kept in the order `handle` and
// `engine` test them.
constexpr char kOpNames[] =
    "engine, hello, load, getState, unload, setState, openEditor, closeEditor, clock, transport, midi, "
    "midiNow, cancel, shutdown";
constexpr char kEngineActionNames[] = "graph, setAudioActive, poll, describe, parameter, convertParameter";

}  // namespace

void Session::handle(const json& request) {
    const std::int64_t id = requestId(request);
    // What a plug-in throws from a call made outside the watchdog ends here:
    // the request is answered, the session goes on.
    try {
        dispatch(id, request);
    } catch (const std::exception& e) {
        writer->fail(id, wire::code::kInvalid, std::string(wire::message::kPluginThrew) + e.what());
    } catch (...) {
        writer->fail(id, wire::code::kInvalid, wire::message::kPluginThrewUnknown);
    }
}

void Session::dispatch(std::int64_t id, const json& request) {
    const json* op = findMember(request, "op");
    if (op == nullptr || !op->is_string()) {
        writer->fail(id, wire::code::kInvalid, wire::message::kOpNotString);
        return;
    }
    const auto& name = op->get_ref<const std::string&>();
    if (name == "engine") return engine(id, request);
    if (name == "hello") return hello(id);
    if (name == "load") return load(id, request);
    if (name == "getState") return getState(id, request);
    if (name == "unload") return unload(id, request);
    if (name == "setState") return setState(id, request);
    if (name == "openEditor") return openEditor(id, request);
    if (name == "closeEditor") return closeEditor(id, request);
    if (name == "clock") return clock(id, request);
    if (name == "transport") return transport(id, request);
    if (name == "midi") return midi(id, request);
    if (name == "midiNow") return midiNow(id, request);
    if (name == "cancel") return cancel(id, request);
    if (name == "shutdown") return shutdown(id);
    logLine(LogLevel::warn, "unknown op " + jsonExcerpt(*op) + "; the ops are " + kOpNames);
    writer->fail(id, wire::code::kInvalid, wire::message::kUnknownOp + name);
}

void Session::hello(std::int64_t id) {
    // A device that went away still counts as opened until it is restarted;
    // the application must see that it is not playing.
    const bool playing = output.running && !output.deviceLost.load(std::memory_order_acquire);
    writer->ok(id, {{"audioRunning", playing},
                    {"bufferSize", output.periodFrames},
                    {"capabilities", json::array({"engine", "transport", "pcm"})},
                    {"formats", json::array({"vst3"})},
                    {"protocolVersion", 4},
                    {"sampleRate", output.sampleRate},
                    {"version", kHostVersion}});
}

void Session::shutdown(std::int64_t id) {
    writer->ok(id, json::object());
    stopSessionMainLoop();
}

void Session::engine(std::int64_t id, const json& request) {
    const json* actionMember = findMember(request, "action");
    if (actionMember != nullptr && !actionMember->is_string()) {
        writer->fail(id, wire::code::kInvalid, wire::message::kActionNotString);
        return;
    }
    const json* payloadMember = findMember(request, "payload");
    if (payloadMember != nullptr && !payloadMember->is_object()) {
        writer->fail(id, wire::code::kInvalid, wire::message::kPayloadNotObject);
        return;
    }
    const std::string action = actionMember != nullptr ? actionMember->get<std::string>() : "";
    const json emptyPayload = json::object();
    const json& payload = payloadMember != nullptr ? *payloadMember : emptyPayload;

    if (action == "graph") return setGraph(id, payload);
    if (action == "setAudioActive") return setAudioActive(id, payload);
    if (action == "poll") return poll(id);
    // Answered as a slot error when the slot is missing, so the log names the
    // real fault either way.
    if (action != "describe" && action != "parameter" && action != "convertParameter") {
        logLine(LogLevel::warn, "unknown engine action " + jsonExcerpt(json(action)) + "; the actions are " +
                                    kEngineActionNames);
    }
    slotAction(id, action, payload);
}

void Session::setGraph(std::int64_t id, const json& payload) {
    if (payload == graphJson) {
        writer->ok(id, json::object());
        return;
    }
    std::string error;
    std::unique_ptr<AudioGraph> next = prepareGraph(payload, error, nullptr);
    if (!next) {
        writer->fail(id, wire::code::kInvalid, error);
        return;
    }
    const bool readsPipe = next->usesPcmPipe();
    graphJson = payload;
    // The replaced graph is freed in there, once the audio thread left it.
    publishRig(std::move(next));
    if (readsPipe) notePcmUnavailable();
    writer->ok(id, json::object());
}

void Session::setAudioActive(std::int64_t id, const json& payload) {
    const json* active = findMember(payload, "active");
    if (active == nullptr || !active->is_boolean()) {
        writer->fail(id, wire::code::kInvalid, wire::message::kActiveNotBoolean);
        return;
    }
    if (active->get<bool>()) {
        if (!output.running || output.deviceLost.load(std::memory_order_acquire)) {
            std::string error;
            if (!startAudio(&error)) {
                writer->fail(id, wire::code::kInvalid, error, output.failureDetail);
                return;
            }
        }
    } else {
        if (!slots.empty()) {
            writer->fail(id, wire::code::kBusy, wire::message::kNativeAudioInUse);
            return;
        }
        output.stop();
    }
    writer->ok(id, json::object());
}

void Session::poll(std::int64_t id) {
    noticeHungCallback();
    json changes = json::object();
    bool rebuild = false;
    // By name: a slot given up on leaves the map meanwhile.
    std::vector<std::string> names;
    for (const auto& [name, slot] : slots) names.push_back(name);
    for (const std::string& name : names) {
        Slot& slot = slots.at(name);
        changes[name] = pluginChangesToJson(slot.instance->pollChanges());
        const std::int32_t flags = slot.instance->takeRestartFlags();
        if (flags != 0 && !serveRestart(id, name, slot, flags, rebuild)) return;
    }
    if (rebuild) {
        std::string error;
        const bool rebuilt = rebuildGraph(error);
        for (auto& [name, slot] : slots) slot.live->plugin.resume();
        if (!rebuilt) {
            writer->fail(id, wire::code::kInvalid, error);
            return;
        }
    }
    const bool failed = processFailed.exchange(false, std::memory_order_acq_rel);
    const DspMeter::Reading cost = meter.take();
    writer->ok(id, {{"changes", std::move(changes)},
                    {"dsp",
                     {{"deviceXruns", output.takeXruns()},
                      {"dspMs", cost.dspMs},
                      {"dspPeakMs", cost.dspPeakMs},
                      {"lateBlocks", cost.lateBlocks},
                      {"load", cost.load},
                      {"loadPeak", cost.loadPeak},
                      {"processedBlocks",
                       static_cast<std::uint64_t>(processedBlocks.load(std::memory_order_relaxed))},
                      {"skippedBlocks", cost.skippedBlocks},
                      {"sleeping", sleeping.load(std::memory_order_acquire)}}},
                    {"meters", (rig && rig->graph) ? json(rig->graph->meters()) : json::object()},
                    {"processFailed", failed}});
}

bool Session::serveRestart(std::int64_t id, const std::string& name, Slot& slot, std::int32_t flags, bool& rebuild) {
    const vst3::RestartWork work = vst3::restartWork(flags);
    if (work == vst3::RestartWork::none) return true;
    if (!takeOut(id, name, slot)) return false;
    if (work == vst3::RestartWork::midiMapping) {
        // Read while the node is out: processing looks the mapping up.
        slot.instance->refreshMidiMapping();
        slot.live->plugin.resume();
        return true;
    }
    std::string error;
    const std::optional<bool> done =
        guardedCall(id, name, "activate", [plugin = slot.instance.get(), rate = activationRate()](std::string& e) {
            plugin->deactivate();
            return plugin->activate(rate, kMaxBlock, e);
        }, error);
    if (!done) {
        abandonSlot(name);
        publishEditorActivity();
        return false;
    }
    if (!*done) {
        // Nothing plays until the application replaces the plug-in.
        publishRig(nullptr);
        writer->fail(id, wire::code::kLoadFailed, name + ": " + error);
        return false;
    }
    // Its latency may have changed: the graph is compiled again before the
    // node plays.
    rebuild = true;
    return true;
}

void Session::slotAction(std::int64_t id, const std::string& action, const json& payload) {
    // Edit-controller calls: they do not exclude processing.
    Slot* slot = findSlot(id, payload);
    if (slot == nullptr) return;
    if (action == "describe") {
        writer->ok(id, pluginDescriptionToJson(slot->instance->describe()));
        return;
    }
    if (action == "parameter") {
        resetSleepAccounting();
        const json* value = findMember(payload, "value");
        std::uint32_t parameterId = 0;
        if (!readParameterId(findMember(payload, "id"), parameterId) || value == nullptr ||
            !value->is_number() || !slot->instance->setParameter(parameterId, value->get<double>())) {
            writer->fail(id, wire::code::kInvalid, wire::message::kUnknownOrReadOnlyParameter);
            return;
        }
        writer->ok(id, json::object());
        return;
    }
    if (action == "convertParameter") return convertParameter(id, *slot->instance, payload);
    writer->fail(id, wire::code::kInvalid, wire::message::kUnknownEngineAction);
}

void Session::convertParameter(std::int64_t id, const PluginInstance& instance, const json& payload) {
    std::uint32_t parameterId = 0;
    if (!readParameterId(findMember(payload, "id"), parameterId)) {
        writer->fail(id, wire::code::kInvalid, wire::message::kUnknownParameter);
        return;
    }
    const json* value = findMember(payload, "value");
    const json* display = findMember(payload, "display");
    if ((value == nullptr) == (display == nullptr)) {
        writer->fail(id, wire::code::kInvalid, wire::message::kValueOrDisplay);
        return;
    }
    std::string text;
    double normalized = 0;
    ParameterConversion result = ParameterConversion::refused;
    if (value != nullptr) {
        normalized = value->is_number() ? value->get<double>() : -1.0;
        if (!(normalized >= 0.0 && normalized <= 1.0)) {
            writer->fail(id, wire::code::kInvalid, wire::message::kValueOutOfRange);
            return;
        }
        result = instance.parameterToText(parameterId, normalized, text);
    } else {
        if (!display->is_string()) {
            writer->fail(id, wire::code::kInvalid, wire::message::kDisplayNotString);
            return;
        }
        result = instance.parameterFromText(parameterId, display->get<std::string>(), normalized);
    }
    if (result == ParameterConversion::unknownParameter) {
        writer->fail(id, wire::code::kInvalid, wire::message::kUnknownParameter);
        return;
    }
    if (result == ParameterConversion::refused) {
        writer->fail(id, wire::code::kInvalid,
                     value != nullptr ? wire::message::kNoTextForValue : wire::message::kCannotReadText);
        return;
    }
    json answer = {{"value", normalized}};
    // Read from a text, the answer also carries the plug-in's own spelling
    // of the value it read, when it has one.
    if (value != nullptr || instance.parameterToText(parameterId, normalized, text) == ParameterConversion::converted) {
        answer["display"] = text;
    }
    writer->ok(id, answer);
}

}  // namespace vell
