#pragma once

#include <thread>

#include <pluginterfaces/vst/ivstmessage.h>

#include "core/com_ptr.h"
#include "vst3/hosting/funknown_impl.h"

namespace vell::vst3 {

// Stands between one half of a plug-in and the other. The wrapped half is
// connected to the proxy, never to its peer directly, and messages it sends
// are passed on only on the thread that created the proxy (the thread that
// runs the plug-in's control and editor work). A message sent from any other
// thread, an audio thread for instance, is refused with kResultFalse instead
// of running the peer's code concurrently with its own thread.
//
// Thread: control for connect and disconnect; notify is Thread: any.
class ConnectionProxy : public FUnknownImpl<Steinberg::Vst::IConnectionPoint> {
public:
    explicit ConnectionProxy(ComPtr<Steinberg::Vst::IConnectionPoint> wrapped);

    // Connects the wrapped half to the proxy and the proxy to `other`.
    Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
    // `other` must be the point the proxy is connected to.
    Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

    // Undoes connect, whatever the proxy is connected to; harmless when it is
    // not connected.
    void disconnect();

private:
    ComPtr<Steinberg::Vst::IConnectionPoint> wrapped;
    ComPtr<Steinberg::Vst::IConnectionPoint> peer;
    const std::thread::id owner = std::this_thread::get_id();
};

}  // namespace vell::vst3
