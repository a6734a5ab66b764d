#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/plugin_descriptor.h"
#include "protocol/base64.h"
#include "protocol/json_fields.h"
#include "protocol/log_line.h"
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
    if (it == slots.end()) {
        writer->fail(id, "not-found", "slot not loaded: " + name);
        return nullptr;
    }
    return &it->second;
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
    std::unique_ptr<PluginInstance> instance = createPluginInstance(descriptor, error);
    if (!instance) {
        writer->fail(id, "load-failed", error);
        return;
    }
    if (restore && !instance->setState(state, error)) {
        writer->fail(id, "load-failed", "setState failed: " + error);
        return;
    }
    if (!instance->activate(activationRate(), kMaxBlock, error)) {
        writer->fail(id, "load-failed", error);
        return;
    }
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
    std::vector<std::uint8_t> blob;
    std::string error;
    bool saved = false;
    {
        std::lock_guard lock(mutex);
        resetSleepAccounting();
        saved = slot->instance->getState(blob, error);
    }
    if (!saved) {
        writer->fail(id, "invalid", error);
        return;
    }
    writer->ok(id, {{"stateBase64", base64Encode(blob)}});
}

void Session::unload(std::int64_t id, const json& request) {
    std::string name;
    if (!readSlotName(id, request, name)) return;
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
