#pragma once

#include <functional>

#include <pluginterfaces/gui/iplugview.h>

#include "vst3/hosting/funknown_impl.h"

namespace vell {

// The frame an attached editor view asks for size changes through. The host
// grants every request at once: it tells its window (through the callback)
// and then gives the view the size it asked for.
//
// Interfaces the frame does not know itself are looked up on the platform's
// plug-in run loop, which is how Linux editors find the host's IRunLoop.
//
// resizeView is Thread: any, as a plug-in may call it from its own threads;
// the callback must cope.
class HostPlugFrame : public vst3::FUnknownImpl<Steinberg::IPlugFrame> {
public:
    using ResizeCallback = std::function<void(int width, int height)>;

    explicit HostPlugFrame(ResizeCallback callback) : resizeCallback(std::move(callback)) {}

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queried, void** obj) override;
    // kInvalidArgument for a null view or rectangle; otherwise the view's
    // answer to onSize with the requested rectangle.
    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView* view,
                                             Steinberg::ViewRect* newSize) override;

private:
    ResizeCallback resizeCallback;
};

}  // namespace vell
