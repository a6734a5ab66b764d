/*
 * Answers plug-in calls from a fixed set of options and writes selected ones to a shared log. The
 * factory turns a class id into a role and creates a part with it; the role then decides which
 * interfaces the part admits to, which options it answers from and which prefix its log entries
 * carry. Lifecycle, connection and message calls are logged, while state, parameter and view calls
 * give constant answers without a trace. Entries are added before the result is chosen, so refused
 * calls show up too.
 */
#include "fake_plugin.h"

#include <cstring>

namespace vell::test {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

const char* roleName(FakeRole role) {
    switch (role) {
        case FakeRole::component: return "component";
        case FakeRole::controller: return "controller";
        case FakeRole::single: return "single";
    }
    return "?";
}

// Compares all 16 bytes. A class id is raw bytes, not text, and may contain zeros, as
// kFakeComponentId does, so a string comparison would stop early.
bool same(const TUID a, const TUID b) { return std::memcmp(a, b, sizeof(TUID)) == 0; }

}  // namespace

FakePart::FakePart(FakeRole partRole, const FakePluginOptions& pluginOptions, FakeLog& log)
    : role(partRole), options(pluginOptions), calls(log) {}

// Logged when the last reference is dropped, which lets a test place destruction relative to
// terminate and disconnect.
FakePart::~FakePart() { log("destroyed"); }

void FakePart::log(const std::string& call) const {
    calls.add(std::string(roleName(role)) + "." + call);
}

tresult PLUGIN_API FakePart::queryInterface(const TUID queried, void** obj) {
    // The class implements all three interfaces whatever its role, so the base would hand out each
    // of them; the unwanted ones are filtered first. A single part passes both role checks and
    // shares the component's connection-point option.
    const bool refuse =
        (role == FakeRole::component && same(queried, IEditController::iid.toTUID())) ||
        (role == FakeRole::controller && same(queried, IComponent::iid.toTUID())) ||
        (same(queried, IConnectionPoint::iid.toTUID()) &&
         !(role == FakeRole::controller ? options.controllerConnectionPoint
                                        : options.componentConnectionPoint));
    if (refuse) {
        if (obj != nullptr) *obj = nullptr;
        return kNoInterface;
    }
    return FUnknownImpl::queryInterface(queried, obj);
}

tresult PLUGIN_API FakePart::initialize(FUnknown*) {
    log("initialize");
    // A single part answers with componentInitialize; controllerInitialize counts only for the
    // separate controller.
    return role == FakeRole::controller ? options.controllerInitialize : options.componentInitialize;
}

tresult PLUGIN_API FakePart::terminate() {
    log("terminate");
    return kResultOk;
}

tresult PLUGIN_API FakePart::getControllerClassId(TUID classId) {
    // When refused, classId is left as the caller passed it.
    if (!options.namesController) return kNotImplemented;
    std::memcpy(classId, kFakeControllerId.data(), sizeof(TUID));
    return kResultTrue;
}

tresult PLUGIN_API FakePart::setIoMode(IoMode) { return kNotImplemented; }

const std::vector<int32>& FakePart::channels(BusDirection dir) const {
    // Any direction other than kInput reads the output list.
    return dir == kInput ? options.inputChannels : options.outputChannels;
}

int32 PLUGIN_API FakePart::getBusCount(MediaType type, BusDirection dir) {
    // Only audio buses exist; an event bus query gets 0, which also makes getBusInfo reject every
    // event index.
    return type == kAudio ? static_cast<int32>(channels(dir).size()) : 0;
}

tresult PLUGIN_API FakePart::getBusInfo(MediaType type, BusDirection dir, int32 index,
                                        BusInfo& bus) {
    if (type != kAudio || index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    const int32 count = channels(dir)[static_cast<std::size_t>(index)];
    // A negative count fails after the range check, so the bus is still counted. With inputs {-1,
    // 2}, getBusCount gives 2, bus 0 fails and bus 1 reports two channels. On failure the caller's
    // bus is not written.
    if (count < 0) return kResultFalse;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = count;
    return kResultOk;
}

tresult PLUGIN_API FakePart::getRoutingInfo(RoutingInfo&, RoutingInfo&) { return kNotImplemented; }
tresult PLUGIN_API FakePart::activateBus(MediaType, BusDirection, int32, TBool) { return kResultOk; }
tresult PLUGIN_API FakePart::setActive(TBool) { return kResultOk; }
tresult PLUGIN_API FakePart::setState(IBStream*) { return kResultOk; }
tresult PLUGIN_API FakePart::getState(IBStream*) { return kResultOk; }
tresult PLUGIN_API FakePart::setComponentState(IBStream*) { return kResultOk; }
int32 PLUGIN_API FakePart::getParameterCount() { return 0; }
tresult PLUGIN_API FakePart::getParameterInfo(int32, ParameterInfo&) { return kInvalidArgument; }
tresult PLUGIN_API FakePart::getParamStringByValue(ParamID, ParamValue, String128) {
    return kResultFalse;
}
tresult PLUGIN_API FakePart::getParamValueByString(ParamID, TChar*, ParamValue&) {
    return kResultFalse;
}
// Plain and normalized values are the same here, so both conversions return their input unchanged.
ParamValue PLUGIN_API FakePart::normalizedParamToPlain(ParamID, ParamValue value) { return value; }
ParamValue PLUGIN_API FakePart::plainParamToNormalized(ParamID, ParamValue value) { return value; }
ParamValue PLUGIN_API FakePart::getParamNormalized(ParamID) { return 0; }
tresult PLUGIN_API FakePart::setParamNormalized(ParamID, ParamValue) { return kResultOk; }
tresult PLUGIN_API FakePart::setComponentHandler(IComponentHandler*) { return kResultOk; }
IPlugView* PLUGIN_API FakePart::createView(FIDString) { return nullptr; }

tresult PLUGIN_API FakePart::connect(IConnectionPoint* other) {
    log("connect");
    // Only the separate controller can refuse. It returns before peer_ is set, so a refused
    // connection leaves the previous peer in place.
    if (role == FakeRole::controller && options.controllerConnect != kResultTrue) {
        return options.controllerConnect;
    }
    peer_ = other;
    return kResultTrue;
}

tresult PLUGIN_API FakePart::disconnect(IConnectionPoint* other) {
    log("disconnect");
    // Only the pointer given to connect is accepted, so disconnecting with another object fails
    // and keeps the peer.
    if (other != peer_) return kInvalidArgument;
    peer_ = nullptr;
    return kResultTrue;
}

tresult PLUGIN_API FakePart::notify(IMessage* message) {
    log(std::string("notify ") + (message != nullptr ? message->getMessageID() : "null"));
    return kResultTrue;
}

FakeFactory::FakeFactory(const FakePluginOptions& pluginOptions, FakeLog& log)
    : options(pluginOptions), calls(log) {}

tresult PLUGIN_API FakeFactory::getFactoryInfo(PFactoryInfo* info) {
    *info = PFactoryInfo("Fake Maker", "", "", 0);
    return kResultOk;
}

int32 PLUGIN_API FakeFactory::countClasses() { return 2; }

tresult PLUGIN_API FakeFactory::getClassInfo(int32 index, PClassInfo* info) {
    if (index == 0) {
        *info = PClassInfo(kFakeComponentId.data(), PClassInfo::kManyInstances, "Audio Module Class",
                           "Fake");
        return kResultOk;
    }
    if (index == 1) {
        *info = PClassInfo(kFakeControllerId.data(), PClassInfo::kManyInstances,
                           "Component Controller Class", "Fake Controller");
        return kResultOk;
    }
    return kInvalidArgument;
}

tresult PLUGIN_API FakeFactory::createInstance(FIDString cid, FIDString interfaceId, void** obj) {
    *obj = nullptr;
    FakeRole role;
    if (same(cid, kFakeComponentId.data())) {
        // With singleObject the component id yields a part that is both halves. The controller id
        // still yields a separate controller, unless controllerCreatable is false.
        role = options.singleObject ? FakeRole::single : FakeRole::component;
    } else if (same(cid, kFakeControllerId.data()) && options.controllerCreatable) {
        role = FakeRole::controller;
    } else {
        return kResultFalse;
    }
    // The new part starts with one reference and a successful query adds the caller's. Releasing
    // the first leaves only the caller's; after a failed query it destroys the part, which is why
    // lastCreated is set on success alone.
    auto* part = new FakePart(role, options, calls);
    const tresult result = part->queryInterface(interfaceId, obj);
    part->release();
    if (result == kResultOk) lastCreated = part;
    return result;
}

}  // namespace vell::test
