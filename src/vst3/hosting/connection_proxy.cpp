/*
 * Relays messages one way. connect stores the peer and registers the proxy with the wrapped half,
 * notify hands that half's messages to the peer, and disconnect undoes both.
 */
#include "vst3/hosting/connection_proxy.h"

#include <utility>

namespace vell::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

ConnectionProxy::ConnectionProxy(ComPtr<IConnectionPoint> wrappedPoint)
    : wrapped(std::move(wrappedPoint)) {}

tresult PLUGIN_API ConnectionProxy::connect(IConnectionPoint* other) {
    if (other == nullptr) return kInvalidArgument;
    if (peer) return kResultFalse;
    // Set before the wrapped half is told, so a message it sends on the owning thread from inside
    // its connect already finds a peer.
    peer = ComPtr<IConnectionPoint>::retain(other);
    const tresult result = wrapped->connect(this);
    if (result != kResultTrue) peer = nullptr;
    return result;
}

tresult PLUGIN_API ConnectionProxy::disconnect(IConnectionPoint* other) {
    if (other == nullptr || other != peer.get()) return kInvalidArgument;
    disconnect();
    return kResultTrue;
}

void ConnectionProxy::disconnect() {
    if (!peer) return;
    wrapped->disconnect(this);
    peer = nullptr;
}

tresult PLUGIN_API ConnectionProxy::notify(IMessage* message) {
    if (!peer || std::this_thread::get_id() != owner) return kResultFalse;
    return peer->notify(message);
}

}  // namespace vell::vst3
