#include "vst3/hosting/plug_provider.h"

#include <utility>

#include "vst3/hosting/plugin_context_factory.h"

namespace Steinberg::Vst {

PlugProvider::PlugProvider(const VST3::Hosting::PluginFactory& pluginFactory,
                           VST3::Hosting::ClassInfo info, bool isGlobal)
    : factory(pluginFactory), classInfo(std::move(info)), plugIsGlobal(isGlobal) {}

PlugProvider::~PlugProvider() { tearDown(); }

bool PlugProvider::initialize() { return plugIsGlobal ? setUp() : true; }

IPtr<IComponent> PlugProvider::getComponentPtr() {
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

// Creates and initialises both halves into the members. The local smart
// pointers die before anything is torn down: the SDK's IPtr has no move
// operations under every compiler (clang on Linux copies), so a moved-from
// local could otherwise still hold a reference and change the order in
// which the halves are destroyed.
bool PlugProvider::createHalves() {
    FUnknown* context = PluginContextFactory::instance().getPluginContext();
    IPtr<IComponent> created = factory.createInstance<IComponent>(classInfo.ID());
    if (!created) return false;
    // A component that failed to initialise is released without terminate.
    if (created->initialize(context) != kResultOk) return false;
    if (!createController(*created, context)) {
        created->terminate();
        return false;
    }
    component = created;
    return true;
}

bool PlugProvider::createController(IComponent& created, FUnknown* context) {
    void* single = nullptr;
    if (created.queryInterface(IEditController::iid, &single) == kResultTrue && single != nullptr) {
        controller = owned(static_cast<IEditController*>(single));
        separateController = false;
        return true;
    }
    TUID controllerId{};
    if (created.getControllerClassId(controllerId) != kResultTrue) return true;
    const VST3::UID id(controllerId);
    if (id.isZero()) return true;

    // A controller the component names but that cannot be made to work is a
    // broken plug-in, not one without controller.
    IPtr<IEditController> made = factory.createInstance<IEditController>(id);
    if (!made || made->initialize(context) != kResultOk) return false;
    controller = made;
    separateController = true;
    return true;
}

bool PlugProvider::connectHalves() {
    const FUnknownPtr<IConnectionPoint> componentPoint(component);
    const FUnknownPtr<IConnectionPoint> controllerPoint(controller);
    if (!componentPoint || !controllerPoint) return true;
    componentProxy = owned(new ConnectionProxy(componentPoint));
    controllerProxy = owned(new ConnectionProxy(controllerPoint));
    return componentProxy->connect(controllerPoint) == kResultTrue &&
           controllerProxy->connect(componentPoint) == kResultTrue;
}

void PlugProvider::tearDown() {
    if (componentProxy) componentProxy->disconnect();
    if (controllerProxy) controllerProxy->disconnect();
    componentProxy = nullptr;
    controllerProxy = nullptr;
    if (component) component->terminate();
    if (controller && separateController) controller->terminate();
    component = nullptr;
    controller = nullptr;
    separateController = false;
}

}  // namespace Steinberg::Vst
