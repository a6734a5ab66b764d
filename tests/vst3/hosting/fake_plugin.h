/*
 * Declares a plug-in made of parts and the factory that creates them, both driven by one options
 * struct. A test fills in the options, passes them with a log to the factory or straight to a
 * part, lets the host code run and then compares the log's entries. Options are copied at
 * construction, so they must be set beforehand, whereas the log is shared by reference and
 * collects the entries of all parts in one sequence. That common order is what shows how calls to
 * the component and the controller interleave.
 */
#pragma once

#include <string>
#include <vector>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include "vst3/hosting/funknown_impl.h"
#include "vst3/hosting/uid.h"

// An in-process plug-in whose every answer a test chooses and whose calls
// into it are logged, for checking the host side's calling order and
// failure paths without a real module.
namespace vell::test {

// Plain append-only list without locking, so the parts sharing it must be called from one thread
// at a time.
struct FakeLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
};

// The 32 hex digits give the 16 bytes of a class id. The parse result is dereferenced unchecked,
// so an edited text must still be valid. The two ids must also differ, since createInstance tells
// the classes apart by them.
inline const vell::vst3::UID kFakeComponentId =
    *vell::vst3::UID::fromString("000102030405060708090A0B0C0D0E0F");
inline const vell::vst3::UID kFakeControllerId =
    *vell::vst3::UID::fromString("F0E0D0C0B0A090807060504030201000");

// The defaults describe a plug-in with separate halves where each step succeeds and no audio bus
// exists, so a test sets only what it wants to differ.
struct FakePluginOptions {
    // The component is its own edit controller.
    bool singleObject = false;
    // What getControllerClassId answers: kResultTrue with kFakeControllerId,
    // or the result given here with no id written.
    bool namesController = true;
    // False makes createInstance refuse the controller id, although the factory still lists the
    // class.
    bool controllerCreatable = true;
    // Returned by the component or single part; the call is logged whatever the value.
    Steinberg::tresult componentInitialize = Steinberg::kResultOk;
    Steinberg::tresult controllerInitialize = Steinberg::kResultOk;
    // False makes queryInterface deny IConnectionPoint for the component or single part, so the
    // host cannot obtain the point to connect.
    bool componentConnectionPoint = true;
    bool controllerConnectionPoint = true;
    // A value other than kResultTrue is returned from the controller's connect, and no peer is
    // stored. The component has no such switch.
    Steinberg::tresult controllerConnect = Steinberg::kResultTrue;
    // Channel counts of the audio buses per direction; -1 makes getBusInfo
    // of that bus fail.
    std::vector<Steinberg::int32> inputChannels;
    // The list's length is the bus count and each entry one bus's channels: {1, 6} means a mono
    // bus followed by one with six channels.
    std::vector<Steinberg::int32> outputChannels;
};

// A component denies being an edit controller, a controller denies being a component, and single
// denies neither.
enum class FakeRole { component, controller, single };

// One half of the fake plug-in (or both, as FakeRole::single). Log entries
// are "<role>.<call>", for example "component.initialize".
class FakePart : public vell::vst3::FUnknownImpl<Steinberg::Vst::IComponent,
                                                Steinberg::Vst::IEditController,
                                                Steinberg::Vst::IConnectionPoint> {
public:
    // The log must outlive the part, because the destructor still writes to it. The new object
    // carries one reference that the creator has to release or adopt.
    FakePart(FakeRole role, const FakePluginOptions& options, FakeLog& log);
    ~FakePart() override;

    // Applies the role and the connection-point options before the base class looks up the
    // interface.
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID queried, void** obj) override;

    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    Steinberg::tresult PLUGIN_API getControllerClassId(Steinberg::TUID classId) override;
    Steinberg::tresult PLUGIN_API setIoMode(Steinberg::Vst::IoMode) override;
    Steinberg::int32 PLUGIN_API getBusCount(Steinberg::Vst::MediaType type,
                                           Steinberg::Vst::BusDirection dir) override;
    // Fills bus only on success, with media type, direction and channel count; its other fields
    // are value-initialized.
    Steinberg::tresult PLUGIN_API getBusInfo(Steinberg::Vst::MediaType type,
                                            Steinberg::Vst::BusDirection dir,
                                            Steinberg::int32 index,
                                            Steinberg::Vst::BusInfo& bus) override;
    Steinberg::tresult PLUGIN_API getRoutingInfo(Steinberg::Vst::RoutingInfo&,
                                                Steinberg::Vst::RoutingInfo&) override;
    Steinberg::tresult PLUGIN_API activateBus(Steinberg::Vst::MediaType,
                                             Steinberg::Vst::BusDirection, Steinberg::int32,
                                             Steinberg::TBool) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream*) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream*) override;

    Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream*) override;
    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::tresult PLUGIN_API getParameterInfo(Steinberg::int32,
                                                  Steinberg::Vst::ParameterInfo&) override;
    Steinberg::tresult PLUGIN_API getParamStringByValue(Steinberg::Vst::ParamID,
                                                       Steinberg::Vst::ParamValue,
                                                       Steinberg::Vst::String128) override;
    Steinberg::tresult PLUGIN_API getParamValueByString(Steinberg::Vst::ParamID,
                                                       Steinberg::Vst::TChar*,
                                                       Steinberg::Vst::ParamValue&) override;
    Steinberg::Vst::ParamValue PLUGIN_API normalizedParamToPlain(Steinberg::Vst::ParamID,
                                                                Steinberg::Vst::ParamValue) override;
    Steinberg::Vst::ParamValue PLUGIN_API plainParamToNormalized(Steinberg::Vst::ParamID,
                                                                Steinberg::Vst::ParamValue) override;
    Steinberg::Vst::ParamValue PLUGIN_API getParamNormalized(Steinberg::Vst::ParamID) override;
    Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID,
                                                    Steinberg::Vst::ParamValue) override;
    Steinberg::tresult PLUGIN_API setComponentHandler(Steinberg::Vst::IComponentHandler*) override;
    Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString) override;

    // Remembers the other side for peer() and disconnect, without calling back into it.
    Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
    Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

    // The point this half was connected to (a host proxy), or null.
    Steinberg::Vst::IConnectionPoint* peer() const { return peer_; }

private:
    // Puts the role name and a dot before the call, so entries of both halves stay distinguishable
    // in the shared log.
    void log(const std::string& call) const;
    const std::vector<Steinberg::int32>& channels(Steinberg::Vst::BusDirection dir) const;

    FakeRole role;
    // A copy, so changing the test's options after construction has no effect on this part.
    FakePluginOptions options;
    FakeLog& calls;
    // Not a counted reference: connect takes none and the destructor releases none, so the pointer
    // may only be used while its owner keeps the object alive.
    Steinberg::Vst::IConnectionPoint* peer_ = nullptr;
};

// A factory with one component class (kFakeComponentId) and one controller
// class (kFakeControllerId) built from FakePart.
class FakeFactory : public vell::vst3::FUnknownImpl<Steinberg::IPluginFactory> {
public:
    // Each part the factory creates gets a copy of these options and a reference to this same log.
    FakeFactory(const FakePluginOptions& options, FakeLog& log);

    Steinberg::tresult PLUGIN_API getFactoryInfo(Steinberg::PFactoryInfo* info) override;
    Steinberg::int32 PLUGIN_API countClasses() override;
    Steinberg::tresult PLUGIN_API getClassInfo(Steinberg::int32 index,
                                              Steinberg::PClassInfo* info) override;
    // On success *obj holds the caller's only reference; on failure it is null.
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::FIDString cid, Steinberg::FIDString interfaceId,
                                                void** obj) override;

    // The last part created, for reaching into it from a test.
    FakePart* lastCreated = nullptr;

private:
    FakePluginOptions options;
    // Handed on to the parts, so it must outlive them as well as the factory.
    FakeLog& calls;
};

}  // namespace vell::test
