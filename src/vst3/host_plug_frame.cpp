#include "vst3/host_plug_frame.h"

#include "platform/plugin_run_loop.h"

// The SDK subset defines the ids of the other interfaces in its own sources,
// but not this one, which the frame answers to.
namespace Steinberg {
DEF_CLASS_IID(IPlugFrame)
}  // namespace Steinberg

namespace vell {

using namespace Steinberg;

tresult PLUGIN_API HostPlugFrame::queryInterface(const TUID queried, void** obj) {
    const tresult own = FUnknownImpl::queryInterface(queried, obj);
    if (own != kNoInterface) return own;
    FUnknown* runLoop = pluginRunLoop();
    return runLoop != nullptr ? runLoop->queryInterface(queried, obj) : own;
}

tresult PLUGIN_API HostPlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
    if (view == nullptr || newSize == nullptr) return kInvalidArgument;
    if (resizeCallback) resizeCallback(newSize->getWidth(), newSize->getHeight());
    return view->onSize(newSize);
}

}  // namespace vell
