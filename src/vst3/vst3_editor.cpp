#include <pluginterfaces/gui/iplugview.h>

#include "platform/editor_window.h"
#include "vst3/vst3_instance.h"

namespace vell {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

ComPtr<IPlugView> createEditorView(IEditController& controller) {
    return ComPtr<IPlugView>::adopt(controller.createView(ViewType::kEditor));
}

}  // namespace

bool Vst3Instance::hasEditor() const {
    if (!controller) return false;
    const ComPtr<IPlugView> probe = createEditorView(*controller);
    return probe && probe->isPlatformTypeSupported(editorPlatformType()) == kResultTrue;
}

bool Vst3Instance::attachEditor(void* parentView, std::shared_ptr<EditorResizeSink> resizeSink,
                               int& width, int& height, std::string& error) {
    debug::expectMainThread(__func__);
    if (!controller) {
        error = "plugin has no edit controller";
        return false;
    }
    detachEditor();
    view = createEditorView(*controller);
    if (!view) {
        error = "plugin has no editor view";
        return false;
    }
    const char* platformType = editorPlatformType();
    if (view->isPlatformTypeSupported(platformType) != kResultTrue) {
        view = nullptr;
        error = "editor does not support the host window system";
        return false;
    }
    // Requests with a side below 1 reach the view (resizeView still answers
    // with onSize) but never the window. The frame holds the sink itself, so
    // a request from the plug-in's thread reads nothing the main thread
    // writes.
    plugFrame = ComPtr<HostPlugFrame>::adopt(new HostPlugFrame(
        [sink = std::move(resizeSink)](int requestedWidth, int requestedHeight) {
            if (requestedWidth >= 1 && requestedHeight >= 1 && sink) {
                sink->requestSize(requestedWidth, requestedHeight);
            }
        }));
    view->setFrame(plugFrame.get());
    if (view->attached(parentView, platformType) != kResultOk) {
        view->setFrame(nullptr);
        view = nullptr;
        plugFrame = nullptr;
        error = "IPlugView::attached failed";
        return false;
    }
    ViewRect size{};
    view->getSize(&size);
    width = size.getWidth();
    height = size.getHeight();
    return true;
}

void Vst3Instance::detachEditor() {
    if (!view) return;
    debug::expectMainThread(__func__);
    view->removed();
    view->setFrame(nullptr);
    view = nullptr;
    plugFrame = nullptr;
}

bool Vst3Instance::canResizeEditor() const { return view && view->canResize() == kResultTrue; }

bool Vst3Instance::resizeEditor(int& width, int& height) {
    debug::expectMainThread(__func__);
    if (!canResizeEditor()) return false;
    ViewRect rect{0, 0, width, height};
    if (view->checkSizeConstraint(&rect) != kResultOk) return false;
    width = rect.getWidth();
    height = rect.getHeight();
    return view->onSize(&rect) == kResultOk;
}

}  // namespace vell
