#pragma once

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "core/com_ptr.h"
#include "vst3/hosting/class_info.h"
#include "vst3/hosting/connection_proxy.h"
#include "vst3/hosting/funknown_impl.h"
#include "vst3/hosting/plugin_factory.h"

namespace vell::vst3 {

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
// Thread: control; the thread that initialises is the only one on which the
// halves' messages reach each other.
class PlugProvider : public FUnknownImpl<Steinberg::FUnknown> {
public:
    // With plugIsGlobal the plug-in is set up by initialize(); without it,
    // by the first getComponentPtr() and taken down by releasePlugIn().
    PlugProvider(const PluginFactory& factory, ClassInfo classInfo,
                 bool plugIsGlobal = true);
    ~PlugProvider() override;

    bool initialize();

    // Null when the plug-in is not set up.
    ComPtr<Steinberg::Vst::IComponent> getComponentPtr();
    ComPtr<Steinberg::Vst::IEditController> getControllerPtr() const { return controller; }
    const ClassInfo& getClassInfo() const { return classInfo; }

    // Takes the plug-in down now; a provider that is not global can set it
    // up again on the next getComponentPtr().
    void releasePlugIn();

private:
    bool setUp();
    bool createHalves();
    bool createController(Steinberg::Vst::IComponent& created, Steinberg::FUnknown* context);
    bool connectHalves();
    void tearDown();

    PluginFactory factory;
    ClassInfo classInfo;
    bool plugIsGlobal;

    ComPtr<Steinberg::Vst::IComponent> component;
    ComPtr<Steinberg::Vst::IEditController> controller;
    // False when component and controller are one object.
    bool separateController = false;
    ComPtr<ConnectionProxy> componentProxy;
    ComPtr<ConnectionProxy> controllerProxy;
};

}  // namespace vell::vst3
