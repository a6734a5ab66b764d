#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "protocol/base64.h"
#include "protocol/json_fields.h"
#include "core/log_line.h"
#include "protocol/wire_errors.h"
#include "session/brief_wait.h"
#include "session/session.h"

namespace vell {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxSlotName = 128;
constexpr std::size_t kMinStateBytes = 4;  // the component length alone
constexpr std::size_t kMaxStateBytes = 64u * 1024u * 1024u;
// The least time a node gets to fade out before it is stopped regardless.
constexpr std::int64_t kMinFadeWaitMs = 20;

// A slot that a callback stuck in a plug-in may still play: its plug-in
// and live part stay alive for good; the window goes as usual.
void keepForGood(Slot& slot) {
    [[maybe_unused]] PluginInstance* keptPlugin = slot.instance.release();
    [[maybe_unused]] LiveSlot* keptLive = slot.live.release();
}

}  // namespace

bool Session::readSlotName(std::int64_t id, const json& object, std::string& name) {
    const json* member = findMember(object, "slot");
    if (member != nullptr && member->is_string()) {
        const auto& text = member->get_ref<const std::string&>();
        if (!text.empty() && text.size() <= kMaxSlotName) {
            name = text;
            return true;
        }
    }
    writer->fail(id, wire::code::kInvalid, wire::message::kSlotRequired);
    return false;
}

Slot* Session::findSlot(std::int64_t id, const json& object) {
    std::string name;
    if (!readSlotName(id, object, name)) return nullptr;
    const auto it = slots.find(name);
    if (it != slots.end()) return &it->second;
    const auto hung = hungSlots.find(name);
    if (hung != hungSlots.end()) {
        writer->fail(id, wire::code::kHung, name + wire::message::kNeverReturnedFrom + hung->second);
    } else {
        writer->fail(id, wire::code::kNotFound, wire::message::kSlotNotLoaded + name);
    }
    return nullptr;
}

std::optional<bool> Session::guardedCall(std::int64_t id, const std::string& name, const char* callName,
                                         PluginCallGuard::Call call, std::string& error) {
    PluginCallGuard::Result result = calls.run(std::move(call));
    if (result.outcome != PluginCallGuard::Outcome::hung) {
        error = std::move(result.error);
        return result.ok;
    }
    writer->fail(id, wire::code::kHung, name + ": " + reportHung(name, callName));
    return std::nullopt;
}

std::string Session::reportHung(const std::string& name, const char* callName) {
    const std::string message = "the plug-in did not return from " + std::string(callName) + " within " +
                                std::to_string(calls.timeout().count()) +
                                " ms; it cannot be unloaded safely and stays in memory until the session ends";
    hungSlots[name] = callName;
    logLine(name + ": " + message);
    writer->event("pluginHung", {{"call", callName},
                                 {"message", message},
                                 {"slot", name},
                                 {"timeoutMs", calls.timeout().count()}});
    return message;
}

void Session::abandonSlot(const std::string& name) {
    auto abandoned = slots.extract(name);
    if (!abandoned) return;
    [[maybe_unused]] PluginInstance* leakedPlugin = abandoned.mapped().instance.release();
    [[maybe_unused]] LiveSlot* leakedLive = abandoned.mapped().live.release();
    [[maybe_unused]] EditorWindow* leakedWindow = abandoned.mapped().editor.release();
    std::string error;
    if (!rebuildGraph(error)) logLine("no graph runs without the hung " + name + ": " + error);
}

bool Session::playedLive(const std::string& name) const {
    return output.running && !output.deviceLost.load(std::memory_order_acquire) && rig && rig->graph &&
           rig->graph->slot(name) != nullptr;
}

bool Session::takeOut(std::int64_t id, const std::string& name, Slot& slot) {
    LivePlugin& node = slot.live->plugin;
    if (playedLive(name)) {
        node.requestFadeOut();
        resetSleepAccounting();
        // One block fades it; a node the graph skips this long is silent anyway.
        const auto periodMs = static_cast<std::int64_t>(1000.0 * output.periodFrames / output.sampleRate) + 1;
        waitBriefly(std::max<std::int64_t>(4 * periodMs, kMinFadeWaitMs), [&] { return node.fadedOut(); });
    }
    if (node.stop(calls.timeout().count())) return true;
    writer->fail(id, wire::code::kHung, name + ": " + markAudioHung(name));
    abandonSlot(name);
    return false;
}

double Session::activationRate() const { return output.running ? output.sampleRate : kDefaultRate; }

void Session::resetSleepAccounting() { wakeWanted.store(true, std::memory_order_release); }

void Session::publishEditorActivity() {
    bool open = false;
    for (const auto& [name, slot] : slots) open = open || slot.editor != nullptr;
    editorsOpen.store(open, std::memory_order_release);
}

void Session::load(std::int64_t id, const json& request) {
    std::string name;
    if (!readSlotName(id, request, name)) return;

    // Everything up to the swap runs without the lock: audio keeps playing
    // the current graph while the plug-in starts.
    PluginDescriptor descriptor;
    std::string error;
    const json* plugin = findMember(request, "plugin");
    if (!descriptorFromJson(plugin != nullptr ? *plugin : json(), descriptor, error)) {
        writer->fail(id, wire::code::kInvalid, error);
        return;
    }
    std::vector<std::uint8_t> state;
    const json* stateText = findMember(request, "stateBase64");
    const bool restore = stateText != nullptr && stateText->is_string();
    if (restore && (!base64Decode(stateText->get_ref<const std::string&>(), state) ||
                    state.size() < kMinStateBytes || state.size() > kMaxStateBytes)) {
        writer->fail(id, wire::code::kInvalid, wire::message::kStateBase64Invalid);
        return;
    }
    // The calls share the new plug-in with their thread, which keeps it
    // should one of them hang.
    auto created = std::make_shared<std::unique_ptr<PluginInstance>>();
    std::optional<bool> done = guardedCall(id, name, "create", [created, descriptor](std::string& e) {
        *created = createPluginInstance(descriptor, e);
        return *created != nullptr;
    }, error);
    if (!done) return;
    if (!*done) {
        writer->fail(id, wire::code::kLoadFailed, error);
        return;
    }
    if (restore) {
        auto blob = std::make_shared<const std::vector<std::uint8_t>>(std::move(state));
        done = guardedCall(id, name, "setState",
                           [created, blob](std::string& e) { return (*created)->setState(*blob, e); }, error);
        if (!done) return;
        if (!*done) {
            writer->fail(id, wire::code::kLoadFailed, wire::message::kSetStateFailed + error);
            return;
        }
    }
    done = guardedCall(id, name, "activate", [created, rate = activationRate()](std::string& e) {
        return (*created)->activate(rate, kMaxBlock, e);
    }, error);
    if (!done) return;
    if (!*done) {
        writer->fail(id, wire::code::kLoadFailed, error);
        return;
    }
    // Every call returned: the session is the plug-in's only owner again.
    Slot next(std::move(*created));
    std::map<std::string, PluginInstance*> plugins;
    for (auto& [slotName, slot] : slots) plugins[slotName] = &slot.live->plugin;
    plugins[name] = &next.live->plugin;
    std::unique_ptr<AudioGraph> nextGraph = prepareGraph(graphJson, error, &plugins);
    if (!nextGraph) {
        writer->fail(id, wire::code::kInvalid, error);
        return;
    }
    // Asked while the plug-in is not yet processing.
    const json answer = {{"hasEditor", next.instance->hasEditor()},
                         {"plugin", descriptorToJson(next.instance->descriptor())}};

    std::map<std::string, Slot>::node_type replaced = slots.extract(name);
    slots.emplace(name, std::move(next));
    // The replaced graph goes before the plug-in it played.
    publishRig(std::move(nextGraph));
    hungSlots.erase(name);
    publishEditorActivity();
    // A window the application did not close itself: no "editorClosed".
    if (replaced && replaced.mapped().editor) replaced.mapped().editor->close();
    if (replaced && audioStuck()) keepForGood(replaced.mapped());
    writer->ok(id, answer);
}

void Session::setState(std::int64_t id, const json& request) {
    const Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    json reload = request;
    reload["plugin"] = descriptorToJson(slot->instance->descriptor());
    load(id, reload);
}

void Session::getState(std::int64_t id, const json& request) {
    Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    const std::string name = findMember(request, "slot")->get<std::string>();
    resetSleepAccounting();
    // Edits the processor has not seen yet reach it first, so that the
    // component saves what the editor shows: through the audio thread's
    // next block while the graph plays the slot, else by the save itself
    // with the node stopped.
    bool stopped = false;
    if (slot->instance->hasPendingEdits()) {
        LivePlugin& node = slot->live->plugin;
        const auto periodMs = static_cast<std::int64_t>(1000.0 * output.periodFrames / output.sampleRate) + 1;
        const bool delivered =
            playedLive(name) &&
            waitBriefly(std::max<std::int64_t>(4 * periodMs, kMinFadeWaitMs),
                        [&] { return !slot->instance->hasPendingEdits(); }) &&
            node.waitForCallInFlight(calls.timeout().count());
        if (!delivered) {
            if (!node.stop(calls.timeout().count())) {
                writer->fail(id, wire::code::kHung, name + ": " + markAudioHung(name));
                abandonSlot(name);
                publishEditorActivity();
                return;
            }
            slot->instance->setProcessedLive(false);
            stopped = true;
        }
    }
    // The VST3 "Audio Processor Call Sequence" allows IComponent::getState
    // on the UI thread in the processing state: the save does not stop the
    // node, and blocks play on while it runs.
    auto blob = std::make_shared<std::vector<std::uint8_t>>();
    std::string error;
    const std::optional<bool> saved =
        guardedCall(id, name, "getState",
                    [plugin = slot->instance.get(), blob](std::string& e) { return plugin->getState(*blob, e); }, error);
    if (!saved) {
        abandonSlot(name);
        publishEditorActivity();
        return;
    }
    if (stopped) {
        slot->instance->setProcessedLive(true);
        slot->live->plugin.resume();
    }
    if (!*saved) {
        writer->fail(id, wire::code::kInvalid, error);
        return;
    }
    writer->ok(id, {{"stateBase64", base64Encode(*blob)}});
}

void Session::unload(std::int64_t id, const json& request) {
    std::string name;
    if (!readSlotName(id, request, name)) return;
    if (slots.count(name) == 0 && hungSlots.count(name) != 0) {
        writer->fail(id, wire::code::kHung, name + wire::message::kHungCannotUnload + hungSlots[name] +
                                                wire::message::kHungCannotUnloadEnd);
        return;
    }
    std::map<std::string, Slot>::node_type removed = slots.extract(name);
    if (removed) {
        std::string error;
        if (!rebuildGraph(error)) logLine(LogLevel::warn, "no graph runs after unloading " + name + ": " + error);
        if (audioStuck()) keepForGood(removed.mapped());
    }
    publishEditorActivity();
    if (removed && removed.mapped().editor) removed.mapped().editor->close();
    removed = {};  // the window, then the plug-in
    writer->ok(id, json::object());
}

}  // namespace vell
