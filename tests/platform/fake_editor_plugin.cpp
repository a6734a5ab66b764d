#include "platform/fake_editor_plugin.h"

#include <algorithm>

#include "platform/plugin_run_loop.h"

#include <X11/Xlib.h>

namespace vell::test {
namespace {

Steinberg::Linux::IRunLoop* hostRunLoop() {
    void* loop = nullptr;
    Steinberg::FUnknown* unknown = pluginRunLoop();
    if (unknown == nullptr ||
        unknown->queryInterface(Steinberg::Linux::IRunLoop_iid, &loop) != Steinberg::kResultOk) {
        return nullptr;
    }
    return static_cast<Steinberg::Linux::IRunLoop*>(loop);
}

}  // namespace

FakeEditorPlugin::FakeEditorPlugin(Options options)
    : options_(std::move(options)), timer_(new TestTimer([this] { ++timerFires_; })) {
    descriptor_.name = "Fake Editor";
}

FakeEditorPlugin::~FakeEditorPlugin() {
    detachEditor();
    timer_->release();
}

int FakeEditorPlugin::timerReferencesHeldByHost() const { return timer_->references() - 1; }

bool FakeEditorPlugin::attachEditor(void* parentView, std::shared_ptr<EditorResizeSink> resizeSink,
                                    int& width, int& height, std::string& error) {
    ++attachCalls_;
    resizeSink_ = std::move(resizeSink);
    if (!options_.attachError.empty()) {
        error = options_.attachError;
        return false;
    }
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
        error = "fake plug-in: no X display";
        return false;
    }
    parent_ = static_cast<Window>(reinterpret_cast<std::uintptr_t>(parentView));
    // Fails unless the host's window reached the server before this call.
    Window root = 0;
    int x = 0, y = 0;
    unsigned parentWidth = 0, parentHeight = 0, border = 0, depth = 0;
    if (XGetGeometry(display_, parent_, &root, &x, &y, &parentWidth, &parentHeight, &border, &depth)) {
        parentSizeAtAttach_ = {static_cast<int>(parentWidth), static_cast<int>(parentHeight)};
    }
    const int screen = XDefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, parent_, 0, 0,
                                  static_cast<unsigned>(std::max(1, options_.reportedWidth)),
                                  static_cast<unsigned>(std::max(1, options_.reportedHeight)), 0,
                                  XBlackPixel(display_, screen), 0x2e8b57);
    XMapWindow(display_, window_);
    XSync(display_, False);
    if (auto* loop = hostRunLoop()) loop->registerTimer(timer_, 16);
    width = options_.reportedWidth;
    height = options_.reportedHeight;
    attached_ = true;
    return true;
}

void FakeEditorPlugin::detachEditor() {
    ++detachCalls_;
    if (display_ == nullptr) return;
    // A view may ask for a size from its removed(): it must not reach a
    // window that is going away.
    attached_ = false;
    if (resizeSink_) resizeSink_->requestSize(options_.reportedWidth + 1, options_.reportedHeight + 1);
    if (auto* loop = hostRunLoop()) loop->unregisterTimer(timer_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    display_ = nullptr;
    window_ = 0;
}

bool FakeEditorPlugin::canResizeEditor() const { return display_ != nullptr && options_.resizable; }

bool FakeEditorPlugin::resizeEditor(int& width, int& height) {
    resizeEditorCalls_.emplace_back(width, height);
    if (!canResizeEditor() || options_.refuseResize) return false;
    // The editor's size constraint.
    if (width == 500 && height == 500) {
        width = 400;
        height = 300;
    }
    resizeOwnWindow(width, height);
    return true;
}

void FakeEditorPlugin::requestSize(int width, int height) {
    if (attached_ && resizeSink_) resizeSink_->requestSize(width, height);
    if (width >= 1 && height >= 1) resizeOwnWindow(width, height);
}

void FakeEditorPlugin::resizeOwnWindow(int width, int height) {
    if (display_ == nullptr) return;
    XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
}

}  // namespace vell::test
