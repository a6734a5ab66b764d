// VellTestEditor: an X11 editor whose size negotiation the state configures.
#include "bundle/plugin_factory.h"
#include "core/class_profile.h"
#include "core/x11_editor_view.h"

namespace vell::testplugins {
namespace {

constexpr ClassProfile kProfile{
    .processor = &kEditor, .controller = &kEditorController, .createView = createX11EditorView};

constexpr FactoryClass kClasses[] = {
    {&kEditor, createTestProcessor, &kProfile},
    {&kEditorController, createTestController, &kProfile},
};

}  // namespace

extern const FactoryDescription kBundleFactory{kFactoryVendor, "", "", kClasses};

}  // namespace vell::testplugins
