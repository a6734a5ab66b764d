#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/plugin_descriptor.h"
#include "protocol/base64.h"
#include "protocol/json_fields.h"
#include "core/log_line.h"
#include "session/session.h"

namespace vell {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxSlotName = 128;
constexpr std::size_t kMinStateBytes = 4;  // the component length alone
constexpr std::size_t kMaxStateBytes = 64u * 1024u * 1024u;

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
    writer->fail(id, "invalid", "slot is required");
    return false;
}

Slot* Session::findSlot(std::int64_t id, const json& object) {
    std::string name;
    if (!readSlotName(id, object, name)) return nullptr;
    const auto it = slots.find(name);
    if (it != slots.end()) return &it->second;
    const auto hung = hungSlots.find(name);
    if (hung != hungSlots.end()) {
        writer->fail(id, "hung", name + ": the plug-in never returned from " + hung->second);
    } else {
        writer->fail(id, "not-found", "slot not loaded: " + name);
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
    writer->fail(id, "hung", name + ": " + reportHung(name, callName));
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
    [[maybe_unused]] EditorWindow* leakedWindow = abandoned.mapped().editor.release();
    std::string error;
    if (!rebuildGraph(error)) {
        graph.reset();
        logLine("no graph runs without the hung " + name + ": " + error);
    }
}

double Session::activationRate() const { return output.running ? output.sampleRate : kDefaultRate; }

void Session::resetSleepAccounting() {
    asleep = false;
    framesSinceReset = 0;
    silentFrames = 0;
}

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
        writer->fail(id, "invalid", error);
        return;
    }
    std::vector<std::uint8_t> state;
    const json* stateText = findMember(request, "stateBase64");
    const bool restore = stateText != nullptr && stateText->is_string();
    if (restore && (!base64Decode(stateText->get_ref<const std::string&>(), state) ||
                    state.size() < kMinStateBytes || state.size() > kMaxStateBytes)) {
        writer->fail(id, "invalid", "stateBase64 is invalid");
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
        writer->fail(id, "load-failed", error);
        return;
    }
    if (restore) {
        auto blob = std::make_shared<const std::vector<std::uint8_t>>(std::move(state));
        done = guardedCall(id, name, "setState",
                           [created, blob](std::string& e) { return (*created)->setState(*blob, e); }, error);
        if (!done) return;
        if (!*done) {
            writer->fail(id, "load-failed", "setState failed: " + error);
            return;
        }
    }
    done = guardedCall(id, name, "activate", [created, rate = activationRate()](std::string& e) {
        return (*created)->activate(rate, kMaxBlock, e);
    }, error);
    if (!done) return;
    if (!*done) {
        writer->fail(id, "load-failed", error);
        return;
    }
    // Every call returned: the session is the plug-in's only owner again.
    std::unique_ptr<PluginInstance> instance = std::move(*created);
    std::map<std::string, PluginInstance*> plugins;
    for (const auto& [slotName, slot] : slots) plugins[slotName] = slot.instance.get();
    plugins[name] = instance.get();
    std::unique_ptr<AudioGraph> nextGraph = prepareGraph(graphJson, error, &plugins);
    if (!nextGraph) {
        writer->fail(id, "invalid", error);
        return;
    }
    // Asked while the plug-in is not yet processing.
    const json answer = {{"hasEditor", instance->hasEditor()},
                         {"plugin", descriptorToJson(instance->descriptor())}};
    Slot next(std::move(instance));

    std::map<std::string, Slot>::node_type replaced;
    {
        std::lock_guard lock(mutex);
        replaced = slots.extract(name);
        slots.emplace(name, std::move(next));
        std::swap(graph, nextGraph);
        resetSleepAccounting();
    }
    hungSlots.erase(name);
    publishEditorActivity();
    // A window the application did not close itself: no "editorClosed".
    if (replaced && replaced.mapped().editor) replaced.mapped().editor->close();
    writer->ok(id, answer);
    // The replaced graph (in nextGraph) goes before the plug-in it played.
    nextGraph.reset();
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
    auto blob = std::make_shared<std::vector<std::uint8_t>>();
    std::string error;
    std::optional<bool> saved;
    {
        std::lock_guard lock(mutex);
        resetSleepAccounting();
        saved = guardedCall(id, name, "getState",
                            [plugin = slot->instance.get(), blob](std::string& e) { return plugin->getState(*blob, e); },
                            error);
        if (!saved) abandonSlot(name);
    }
    if (!saved) {
        publishEditorActivity();
        return;
    }
    if (!*saved) {
        writer->fail(id, "invalid", error);
        return;
    }
    writer->ok(id, {{"stateBase64", base64Encode(*blob)}});
}

void Session::unload(std::int64_t id, const json& request) {
    std::string name;
    if (!readSlotName(id, request, name)) return;
    if (slots.count(name) == 0 && hungSlots.count(name) != 0) {
        writer->fail(id, "hung", name + ": a plug-in that never returned from " + hungSlots[name] +
                                     " cannot be unloaded safely");
        return;
    }
    std::map<std::string, Slot>::node_type removed;
    {
        std::lock_guard lock(mutex);
        removed = slots.extract(name);
        if (removed) {
            std::string error;
            if (!rebuildGraph(error)) {
                graph.reset();
                logLine(LogLevel::warn, "no graph runs after unloading " + name + ": " + error);
            }
        }
    }
    publishEditorActivity();
    if (removed && removed.mapped().editor) removed.mapped().editor->close();
    removed = {};  // the window, then the plug-in
    writer->ok(id, json::object());
}

}  // namespace vell
