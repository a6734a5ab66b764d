/*
 * Runs a plug-in's life cycle through setUp and tearDown. setUp creates and initialises the
 * halves, then connects them through proxies if the controller is a separate object; tearDown
 * checks each pointer, so it can also undo a partial set-up. A global provider is set up by
 * initialize, any other on first demand, and a non-null component marks it as set up.
 */
#include "vst3/hosting/plug_provider.h"

#include <utility>

#include "vst3/hosting/plugin_context_factory.h"
#include "vst3/hosting/query_interface.h"

namespace vell::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

PlugProvider::PlugProvider(const PluginFactory& pluginFactory, ClassInfo info, bool isGlobal)
    : factory(pluginFactory), classInfo(std::move(info)), plugIsGlobal(isGlobal) {}

PlugProvider::~PlugProvider() { tearDown(); }

bool PlugProvider::initialize() { return plugIsGlobal ? setUp() : true; }

ComPtr<IComponent> PlugProvider::getComponentPtr() {
    // A global provider is not revived here: after releasePlugIn the result stays null until
    // initialize is called again.
    if (!component && !plugIsGlobal) setUp();
    return component;
}

void PlugProvider::releasePlugIn() { tearDown(); }

bool PlugProvider::setUp() {
    if (component) return true;
    if (!createHalves()) return false;
    if (separateController && !connectHalves()) {
        tearDown();
        return false;
    }
    return true;
}

// Creates and initialises both halves into the members. The local pointers
// die before anything is torn down, so that the halves are destroyed in the
// order tearDown gives.
bool PlugProvider::createHalves() {
    FUnknown* context = PluginContextFactory::instance().getPluginContext();
    ComPtr<IComponent> created = factory.createInstance<IComponent>(classInfo.ID());
    if (!created) return false;
    // A component that failed to initialise is released without terminate.
    if (created->initialize(context) != kResultOk) return false;
    // createController sets no member when it fails, so the initialised component is the only
    // thing left to undo.
    if (!createController(*created, context)) {
        created->terminate();
        return false;
    }
    component = std::move(created);
    return true;
}

bool PlugProvider::createController(IComponent& created, FUnknown* context) {
    if (ComPtr<IEditController> single = interfaceOf<IEditController>(&created)) {
        controller = std::move(single);
        separateController = false;
        return true;
    }
    TUID controllerId{};
    // No class id, or one of all zeros, means a plug-in without controller, which counts as
    // success.
    if (created.getControllerClassId(controllerId) != kResultTrue) return true;
    const UID id(controllerId);
    if (id.isZero()) return true;

    // A controller the component names but that cannot be made to work is a
    // broken plug-in, not one without controller.
    ComPtr<IEditController> made = factory.createInstance<IEditController>(id);
    if (!made || made->initialize(context) != kResultOk) return false;
    controller = std::move(made);
    separateController = true;
    return true;
}

bool PlugProvider::connectHalves() {
    const ComPtr<IConnectionPoint> componentPoint = interfaceOf<IConnectionPoint>(component);
    const ComPtr<IConnectionPoint> controllerPoint = interfaceOf<IConnectionPoint>(controller);
    if (!componentPoint || !controllerPoint) return true;
    componentProxy = ComPtr<ConnectionProxy>::adopt(new ConnectionProxy(componentPoint));
    controllerProxy = ComPtr<ConnectionProxy>::adopt(new ConnectionProxy(controllerPoint));
    // Each proxy wraps one half and has the other as its peer, so each direction has its own
    // thread check. If the second connect fails, setUp calls tearDown, which undoes the first.
    return componentProxy->connect(controllerPoint.get()) == kResultTrue &&
           controllerProxy->connect(componentPoint.get()) == kResultTrue;
}

void PlugProvider::tearDown() {
    // Disconnecting comes first so that both halves are still initialised when they are told; a
    // proxy that never connected ignores the call.
    if (componentProxy) componentProxy->disconnect();
    if (controllerProxy) controllerProxy->disconnect();
    componentProxy = nullptr;
    controllerProxy = nullptr;
    if (component) component->terminate();
    // A combined object was already terminated as the component and must not be terminated twice.
    if (controller && separateController) controller->terminate();
    component = nullptr;
    controller = nullptr;
    separateController = false;
}

}  // namespace vell::vst3
