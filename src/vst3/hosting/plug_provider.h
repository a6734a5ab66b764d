#pragma once

#include <pluginterfaces/base/smartpointer.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "vst3/hosting/class_info.h"
#include "vst3/hosting/connection_proxy.h"
#include "vst3/hosting/funknown_impl.h"
#include "vst3/hosting/plugin_factory.h"

namespace Steinberg::Vst {

// Creates one plug-in's component and edit controller from a factory,
// initialises both with the process's host context (PluginContextFactory),
// connects them and, when the provider goes, takes them down again in this
// order: disconnect, terminate the component, terminate the controller,
// release the component, release the controller.
//
// The controller is the component itself when the component answers
// IEditController; otherwise it is created from the component's controller
// class id. A component that names no controller class is a plug-in without
// edit controller: it initialises successfully and getControllerPtr is null.
// The halves are connected through two ConnectionProxy objects when both
// answer IConnectionPoint; halves that do not are left unconnected.
//
// Control thread only; the thread that initialises is the only one on which
// the halves' messages reach each other.
class PlugProvider : public FUnknownImpl<FUnknown> {
public:
    // With plugIsGlobal the plug-in is set up by initialize(); without it,
    // by the first getComponentPtr() and taken down by releasePlugIn().
    PlugProvider(const VST3::Hosting::PluginFactory& factory, VST3::Hosting::ClassInfo classInfo,
                 bool plugIsGlobal = true);
    ~PlugProvider() override;

    bool initialize();

    // Null when the plug-in is not set up.
    IPtr<IComponent> getComponentPtr();
    IPtr<IEditController> getControllerPtr() const { return controller; }
    const VST3::Hosting::ClassInfo& getClassInfo() const { return classInfo; }

    // Takes the plug-in down now; a provider that is not global can set it
    // up again on the next getComponentPtr().
    void releasePlugIn();

private:
    bool setUp();
    bool createHalves();
    bool createController(IComponent& created, FUnknown* context);
    bool connectHalves();
    void tearDown();

    VST3::Hosting::PluginFactory factory;
    VST3::Hosting::ClassInfo classInfo;
    bool plugIsGlobal;

    IPtr<IComponent> component;
    IPtr<IEditController> controller;
    // False when component and controller are one object.
    bool separateController = false;
    IPtr<ConnectionProxy> componentProxy;
    IPtr<ConnectionProxy> controllerProxy;
};

}  // namespace Steinberg::Vst
