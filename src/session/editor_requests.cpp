#include <memory>
#include <string>
#include <utility>

#include "platform/editor_window.h"
#include "platform/main_loop.h"
#include "protocol/json_fields.h"
#include "protocol/wire_errors.h"
#include "session/session.h"

// Editor windows live on the main thread, beside processing (the VST3 edit
// controller calls do not exclude it):
// the audio thread reads only `editorsOpen`.
namespace vell {

using nlohmann::json;

void Session::openEditor(std::int64_t id, const json& request) {
    Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    if (slot->editor) {
        writer->ok(id, {{"alreadyOpen", true}});
        return;
    }
    const std::string name = findMember(request, "slot")->get<std::string>();  // checked by findSlot
    const std::string& pluginName = slot->instance->descriptor().name;
    const std::string title = pluginName.empty() ? name : pluginName;
    slot->editorToken = ++editorSerial;
    const std::int64_t token = slot->editorToken;
    std::string error;
    std::unique_ptr<EditorWindow> window = EditorWindow::open(
        *slot->instance, title, [this, name, token] { editorClosedByUser(name, token); }, error);
    if (!window) {
        writer->fail(id, wire::code::kInvalid, error);
        return;
    }
    slot->editor = std::move(window);
    publishEditorActivity();
    writer->event("editorOpened", {{"slot", name}});
    writer->ok(id, json::object());
}

void Session::closeEditor(std::int64_t id, const json& request) {
    Slot* slot = findSlot(id, request);
    if (slot == nullptr) return;
    if (slot->editor) {
        slot->editor->close();
        slot->editor.reset();
        publishEditorActivity();
    }
    writer->ok(id, json::object());
}

// Main thread, from inside the window's own event handling: the window is
// destroyed later, by a work item of its own, once that handling is over.
void Session::editorClosedByUser(const std::string& name, std::int64_t token) {
    writer->event("editorClosed", {{"slot", name}});
    dispatchToMain([this, name, token] { cleanUpClosedEditor(name, token); });
}

void Session::cleanUpClosedEditor(const std::string& name, std::int64_t token) {
    // A reloaded slot or a reopened editor has another token: its newer
    // window stays.
    const auto it = slots.find(name);
    if (it != slots.end() && it->second.editorToken == token) it->second.editor.reset();
    publishEditorActivity();
}

}  // namespace vell
