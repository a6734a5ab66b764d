/*
 * Drives PlugProvider with a fake factory and compares the exact list of calls the fake parts log
 * while they are set up, connected and torn down. Fixture ties the log, the fake and the wrapped
 * factory together, and FakePluginOptions picks the plug-in's shape or the step that fails. The
 * set-up suite releases the provider before it compares, so its lists cover a whole life, while
 * the failure suite compares with the provider still alive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "fake_plugin.h"
#include "vst3/hosting/plug_provider.h"
#include "vst3/hosting/query_interface.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using Calls = std::vector<std::string>;

struct Fixture {
    explicit Fixture(const FakePluginOptions& options)
        : fake(ComPtr<FakeFactory>::adopt(new FakeFactory(options, log))),
          factory(ComPtr<IPluginFactory>(fake)) {}

    // Uses the fake's first class; at() throws if the factory lists none. With `global` true the
    // parts exist once initialize() returns, with false they are made when the component is first
    // asked for.
    ComPtr<vst3::PlugProvider> provider(bool global = true) {
        const auto classes = factory.classInfos();
        return ComPtr<vst3::PlugProvider>::adopt(
            new vst3::PlugProvider(factory, classes.at(0), global));
    }

    // Declared first because members are built in this order and destroyed in reverse: the fake
    // writes to the log, which must exist before it and outlive it.
    FakeLog log;
    ComPtr<FakeFactory> fake;
    vell::vst3::PluginFactory factory;
};

// Takes a plain function pointer, which a lambda without captures converts to, so a case in the
// tables below can state its one difference from the defaults inline.
FakePluginOptions with(void (*change)(FakePluginOptions&)) {
    FakePluginOptions options;
    change(options);
    return options;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "a plug-in"
// becomes "a_plug_in". The cast is needed because isalnum is undefined for negative char values.
std::string caseName(const char* what) {
    std::string name = what;
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

struct SetUpCase {
    const char* what;
    FakePluginOptions options;
    bool hasController;
    Calls calls;  // from creation to the provider's release
};

class PlugProviderSetUp : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(PlugProviderSetUp, InitialisesConnectsAndTearsDownInOrder) {
    Fixture f(GetParam().options);
    {
        auto provider = f.provider();
        ASSERT_TRUE(provider->initialize());
        EXPECT_TRUE(provider->getComponentPtr());
        EXPECT_EQ(static_cast<bool>(provider->getControllerPtr()), GetParam().hasController);
    }
    // The provider went out of scope above, so the terminate and destroyed entries are in the log
    // by now.
    EXPECT_EQ(f.log.calls, GetParam().calls);
}

// Teardown takes the component first, as set-up does, and finishes one kind of step on both halves
// before the next: disconnect, terminate, destroy. If only the controller lacks a connection
// point, the component is not connected either, so neither half logs a connect.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlugProviderSetUp,
    ::testing::Values(
        SetUpCase{"separate halves through proxies", {}, true,
                  {"component.initialize", "controller.initialize", "component.connect",
                   "controller.connect", "component.disconnect", "controller.disconnect",
                   "component.terminate", "controller.terminate", "component.destroyed",
                   "controller.destroyed"}},
        SetUpCase{"single object initialised and terminated once",
                  with([](FakePluginOptions& o) { o.singleObject = true; }), true,
                  {"single.initialize", "single.terminate", "single.destroyed"}},
        SetUpCase{"no controller class is a plug-in without controller",
                  with([](FakePluginOptions& o) { o.namesController = false; }), false,
                  {"component.initialize", "component.terminate", "component.destroyed"}},
        SetUpCase{"halves without connection points stay unconnected",
                  with([](FakePluginOptions& o) { o.controllerConnectionPoint = false; }), true,
                  {"component.initialize", "controller.initialize", "component.terminate",
                   "controller.terminate", "component.destroyed", "controller.destroyed"}}),
    [](const auto& testInfo) { return caseName(testInfo.param.what); });

TEST(PlugProvider, SingleObjectAnswersAsItsOwnController) {
    FakePluginOptions options;
    options.singleObject = true;
    Fixture f(options);
    auto provider = f.provider();
    ASSERT_TRUE(provider->initialize());
    // Both sides must be the same pointer: the component queried for IEditController, and the
    // controller the provider hands out. A second object made for the controller role would
    // differ.
    EXPECT_EQ(vst3::interfaceOf<IEditController>(provider->getComponentPtr()).get(),
              provider->getControllerPtr().get());
}

TEST(PlugProvider, ProxyForwardsMessagesOnlyOnItsOwnThread) {
    Fixture f({});
    auto provider = f.provider();
    ASSERT_TRUE(provider->initialize());
    // The controller is made after the component, so it is the last object the fake created.
    auto* controllerPart = f.fake->lastCreated;
    ASSERT_NE(controllerPart->peer(), nullptr);
    HostMessage message;
    message.setMessageID("hello");
    // Drops the set-up calls so that the comparisons below see nothing but messages.
    f.log.calls.clear();

    // The controller's peer is the proxy around the component.
    EXPECT_EQ(controllerPart->peer()->notify(&message), kResultTrue);
    EXPECT_EQ(f.log.calls, Calls{"component.notify hello"});

    tresult fromOtherThread = kResultOk;
    // Joined at once, so the result is written before it is read. It starts as kResultOk, so a
    // call that never stored anything would fail the check.
    std::thread([&] { fromOtherThread = controllerPart->peer()->notify(&message); }).join();
    EXPECT_EQ(fromOtherThread, kResultFalse);
    EXPECT_EQ(f.log.calls, Calls{"component.notify hello"});
}

struct FailureCase {
    const char* what;
    FakePluginOptions options;
    Calls calls;
};

class PlugProviderFailure : public ::testing::TestWithParam<FailureCase> {};

// Nothing that failed to initialise is terminated, everything that did is,
// and nothing is left behind.
TEST_P(PlugProviderFailure, ReleasesWhatItMadeAndTerminatesOnlyInitialisedParts) {
    Fixture f(GetParam().options);
    auto provider = f.provider();
    EXPECT_FALSE(provider->initialize());
    EXPECT_FALSE(provider->getComponentPtr());
    EXPECT_FALSE(provider->getControllerPtr());
    // The provider is still alive, so the destroyed entries come from initialize() cleaning up
    // after itself and not from the destructor. The two getters above added nothing either: they
    // do not try the set-up again.
    EXPECT_EQ(f.log.calls, GetParam().calls);
}

// A controller that fails to initialise is destroyed before the component is terminated. When the
// controller refuses the connection, only component.disconnect follows, because the component's
// side was the only one that had succeeded.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlugProviderFailure,
    ::testing::Values(
        FailureCase{"component initialise fails",
                    with([](FakePluginOptions& o) { o.componentInitialize = kResultFalse; }),
                    {"component.initialize", "component.destroyed"}},
        FailureCase{"controller initialise fails",
                    with([](FakePluginOptions& o) { o.controllerInitialize = kInternalError; }),
                    {"component.initialize", "controller.initialize", "controller.destroyed",
                     "component.terminate", "component.destroyed"}},
        FailureCase{"named controller cannot be created",
                    with([](FakePluginOptions& o) { o.controllerCreatable = false; }),
                    {"component.initialize", "component.terminate", "component.destroyed"}},
        FailureCase{"controller refuses the connection",
                    with([](FakePluginOptions& o) { o.controllerConnect = kResultFalse; }),
                    {"component.initialize", "controller.initialize", "component.connect",
                     "controller.connect", "component.disconnect", "component.terminate",
                     "controller.terminate", "component.destroyed", "controller.destroyed"}}),
    [](const auto& testInfo) { return caseName(testInfo.param.what); });

TEST(PlugProvider, NonGlobalProviderSetsUpOnFirstUseAndAgainAfterRelease) {
    Fixture f({});
    auto provider = f.provider(false);
    ASSERT_TRUE(provider->initialize());
    // For a non-global provider initialize() succeeds without touching the plug-in.
    EXPECT_TRUE(f.log.calls.empty());
    EXPECT_TRUE(provider->getComponentPtr());
    provider->releasePlugIn();
    // Asking for the controller after a release does not rebuild the parts, asking for the
    // component does. That makes two component.initialize entries in all.
    EXPECT_FALSE(provider->getControllerPtr());
    EXPECT_TRUE(provider->getComponentPtr());
    EXPECT_EQ(std::count(f.log.calls.begin(), f.log.calls.end(), "component.initialize"), 2);
}

}  // namespace
}  // namespace vell::test
