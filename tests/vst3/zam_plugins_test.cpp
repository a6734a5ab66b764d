#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>

#include <public.sdk/source/vst/hosting/hostclasses.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include "vst3/fixed_parameter_changes.h"
#include "vst3/hosting/event_list.h"
#include "vst3/hosting/host_process_data.h"
#include "vst3/hosting/module.h"
#include "vst3/hosting/plug_provider.h"
#include "vst3/hosting/plugin_context_factory.h"
#include "vst3/hosting/query_interface.h"
#include "vst3/hosting/string_convert.h"
#include "zam_bundles.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Points standard output at a file for the object's lifetime, to see what a
// plug-in writes there.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        std::FILE* file = std::tmpfile();
        capture = dup(fileno(file));
        std::fclose(file);
        saved = dup(1);
        dup2(capture, 1);
    }
    ~CapturedStdout() { restore(); }

    std::string text() {
        restore();
        std::string out;
        char chunk[4096];
        ssize_t n = 0;
        lseek(capture, 0, SEEK_SET);
        while ((n = read(capture, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }

private:
    void restore() {
        if (saved < 0) return;
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }

    int capture = -1;
    int saved = -1;
};

class ZamPlugin : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        static HostApplication host;
        vst3::PluginContextFactory::instance().setPluginContext(&host);
    }
};

std::vector<BusInfo> audioBuses(IComponent& component, BusDirection direction) {
    std::vector<BusInfo> buses;
    for (int32 i = 0; i < component.getBusCount(kAudio, direction); ++i) {
        BusInfo info{};
        EXPECT_EQ(component.getBusInfo(kAudio, direction, i, info), kResultOk);
        buses.push_back(info);
    }
    return buses;
}

// Creates, initialises, inspects, runs a few blocks and releases the plug-in,
// through the hosting helpers and with the program's host context.
TEST_P(ZamPlugin, CreatesInitialisesProcessesAndReleasesCleanly) {
    CapturedStdout out;
    std::string error;
    auto module = vell::vst3::Module::create(zamBundlePath(GetParam()), error);
    ASSERT_TRUE(module) << error;

    std::vector<vell::vst3::ClassInfo> audioClasses;
    for (const auto& info : module->getFactory().classInfos()) {
        if (info.category() == kVstAudioEffectClass) audioClasses.push_back(info);
    }
    ASSERT_EQ(audioClasses.size(), 1u);
    EXPECT_EQ(audioClasses[0].name(), GetParam());
    {
        const auto provider = ComPtr<vst3::PlugProvider>::adopt(
            new vst3::PlugProvider(module->getFactory(), audioClasses[0], true));
        ASSERT_TRUE(provider->initialize());
        const ComPtr<IComponent> component = provider->getComponentPtr();
        const ComPtr<IEditController> controller = provider->getControllerPtr();
        ASSERT_TRUE(component);
        ASSERT_TRUE(controller);
        EXPECT_NE(static_cast<FUnknown*>(component.get()), static_cast<FUnknown*>(controller.get()));
        const ComPtr<IAudioProcessor> processor = vst3::interfaceOf<IAudioProcessor>(component);
        ASSERT_TRUE(processor);

        const auto outputs = audioBuses(*component, kOutput);
        ASSERT_FALSE(outputs.empty());
        for (const BusInfo& bus : outputs) {
            EXPECT_GT(bus.channelCount, 0);
            EXPECT_FALSE(vell::vst3::StringConvert::convert(bus.name, 128).empty());
        }
        const auto inputs = audioBuses(*component, kInput);

        const int32 parameterCount = controller->getParameterCount();
        EXPECT_GT(parameterCount, 0);
        std::set<ParamID> ids;
        for (int32 i = 0; i < parameterCount; ++i) {
            ParameterInfo info{};
            ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
            EXPECT_TRUE(ids.insert(info.id).second) << "duplicate id " << info.id;
            EXPECT_FALSE(vell::vst3::StringConvert::convert(info.title, 128).empty());
        }
        ParameterInfo automatable{};
        for (int32 i = 0; i < parameterCount; ++i) {
            controller->getParameterInfo(i, automatable);
            if ((automatable.flags & ParameterInfo::kIsReadOnly) == 0) break;
        }

        // A few blocks with an automation point and an empty event list.
        constexpr int32 kBlock = 256;
        for (int32 i = 0; i < static_cast<int32>(inputs.size()); ++i) {
            component->activateBus(kAudio, kInput, i, true);
        }
        for (int32 i = 0; i < static_cast<int32>(outputs.size()); ++i) {
            component->activateBus(kAudio, kOutput, i, true);
        }
        ASSERT_EQ(processor->canProcessSampleSize(kSample32), kResultTrue);
        ProcessSetup setup{kOffline, kSample32, kBlock, 48000.0};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
        vst3::HostProcessData data;
        ASSERT_TRUE(data.prepare(*component, kBlock, kSample32));
        vst3::EventList inputEvents(8192), outputEvents(8192);
        FixedParameterChanges inputChanges, outputChanges;
        inputChanges.prepare(256, kBlock, 256 * kBlock);
        outputChanges.prepare(256, kBlock, 256 * kBlock);
        ProcessContext context{};
        context.sampleRate = 48000.0;
        context.tempo = 120.0;
        context.state = ProcessContext::kTempoValid;
        data.processMode = kOffline;
        data.numSamples = kBlock;
        data.inputEvents = &inputEvents;
        data.outputEvents = &outputEvents;
        data.inputParameterChanges = &inputChanges;
        data.outputParameterChanges = &outputChanges;
        data.processContext = &context;
        for (int32 bus = 0; bus < data.numInputs; ++bus) {
            for (int32 c = 0; c < data.inputs[bus].numChannels; ++c) {
                for (int32 s = 0; s < kBlock; ++s) {
                    data.inputs[bus].channelBuffers32[c][s] = 0.25f * std::sin(0.05f * static_cast<float>(s));
                }
            }
        }
        ASSERT_EQ(component->setActive(true), kResultOk);
        const tresult processing = processor->setProcessing(true);
        EXPECT_TRUE(processing == kResultOk || processing == kNotImplemented);
        for (int block = 0; block < 8; ++block) {
            inputChanges.clear();
            outputChanges.clear();
            inputEvents.clear();
            outputEvents.clear();
            if (block == 2) inputChanges.addHostPoint(automatable.id, 17, 0.5);
            ASSERT_EQ(processor->process(data), kResultOk) << "block " << block;
            for (int32 bus = 0; bus < data.numOutputs; ++bus) {
                for (int32 c = 0; c < data.outputs[bus].numChannels; ++c) {
                    for (int32 s = 0; s < kBlock; ++s) {
                        ASSERT_TRUE(std::isfinite(data.outputs[bus].channelBuffers32[c][s]));
                    }
                }
            }
            context.projectTimeSamples += kBlock;
        }
        processor->setProcessing(false);
        component->setActive(false);
    }
    module.reset();
    EXPECT_EQ(out.text(), "") << "the plug-in wrote to standard output";
}

INSTANTIATE_TEST_SUITE_P(Bundles, ZamPlugin, ::testing::ValuesIn(zamBundleNames()),
                         [](const auto& testInfo) { return testInfo.param; });

}  // namespace
}  // namespace vell::test
