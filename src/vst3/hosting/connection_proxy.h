#pragma once

#include <thread>

#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "vst3/hosting/funknown_impl.h"

namespace Steinberg::Vst {

// Stands between one half of a plug-in and the other. The wrapped half is
// connected to the proxy, never to its peer directly, and messages it sends
// are passed on only on the thread that created the proxy (the thread that
// runs the plug-in's control and editor work). A message sent from any other
// thread, an audio thread for instance, is refused with kResultFalse instead
// of running the peer's code concurrently with its own thread.
class ConnectionProxy : public FUnknownImpl<IConnectionPoint> {
public:
    explicit ConnectionProxy(IPtr<IConnectionPoint> wrapped);

    // Connects the wrapped half to the proxy and the proxy to `other`.
    tresult PLUGIN_API connect(IConnectionPoint* other) override;
    // `other` must be the point the proxy is connected to.
    tresult PLUGIN_API disconnect(IConnectionPoint* other) override;
    tresult PLUGIN_API notify(IMessage* message) override;

    // Undoes connect, whatever the proxy is connected to; harmless when it is
    // not connected.
    void disconnect();

private:
    IPtr<IConnectionPoint> wrapped;
    IPtr<IConnectionPoint> peer;
    const std::thread::id owner = std::this_thread::get_id();
};

}  // namespace Steinberg::Vst
