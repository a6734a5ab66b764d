/*
 * Gives the VST3 tests ready-made plug-in instances and reads back what the test plug-ins saw.
 * Creation installs the host context, builds a descriptor, creates the instance and restores the
 * config as state, all before any activation. Reading goes through getState, whose blob yields
 * both the processor's recording and the controller's report. Helpers that create or read state
 * add a test failure instead of ending the test, so callers have to check what they get.
 */
#include "test_instance.h"

#include <gtest/gtest.h>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "protocol/plugin_description_json.h"
#include "vst3/hosting/plugin_context_factory.h"

namespace vell::test {

void installHostContext() {
    // Static because the factory is given its address: the host is built on the first call and
    // lasts until the process exits. Later calls set the same pointer again.
    static Steinberg::Vst::HostApplication host;
    vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
}

PluginDescriptor descriptorOf(const tp::ClassInfo& info) {
    PluginDescriptor descriptor;
    descriptor.path = tp::bundlePath(info.bundle);
    descriptor.uid = info.uid();
    descriptor.name = info.name;
    return descriptor;
}

std::unique_ptr<PluginInstance> createInstance(const tp::ClassInfo& info, const tp::Config& config) {
    installHostContext();
    std::string error;
    auto plugin = createPluginInstance(descriptorOf(info), error);
    if (plugin == nullptr) {
        ADD_FAILURE() << info.name << ": " << error;
        return nullptr;
    }
    // An empty config skips setState, so the plug-in keeps the state it was created with.
    if (!config.empty() && !plugin->setState(tp::configBlob(config), error)) {
        ADD_FAILURE() << info.name << ": " << error;
        return nullptr;
    }
    return plugin;
}

std::unique_ptr<PluginInstance> activeInstance(const tp::ClassInfo& info, const tp::Config& config,
                                               int maxBlock) {
    auto plugin = createInstance(info, config);
    std::string error;
    // A null plug-in was already reported by createInstance and is passed on without a second
    // failure.
    if (plugin != nullptr && !plugin->activate(48000, maxBlock, error)) {
        ADD_FAILURE() << info.name << ": " << error;
        return nullptr;
    }
    return plugin;
}

tp::Recording recordingOf(PluginInstance& plugin) {
    tp::Recording recording;
    std::vector<std::uint8_t> blob;
    std::string error;
    // Parsing runs only if getState succeeded, so `error` holds the message of whichever step
    // failed.
    if (!plugin.getState(blob, error) || !tp::parseRecording(blob, recording, error)) {
        ADD_FAILURE() << error;
    }
    return recording;
}

std::map<std::string, std::string> controllerReport(PluginInstance& plugin) {
    std::vector<std::uint8_t> blob;
    std::string error;
    tp::BlobParts parts;
    if (!plugin.getState(blob, error) || !tp::splitBlob(blob, parts)) {
        // splitBlob gives no message of its own, so the text before `error` may be all there is to
        // print.
        ADD_FAILURE() << "no state: " << error;
        return {};
    }
    return tp::parseReport(parts.controller);
}

MidiMessage midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset) {
    MidiMessage message;
    message.bytes = {status, data1, data2};
    // Program change (0xC0) and channel pressure (0xD0) carry a single data byte. The mask removes
    // the channel: 0xC5 counts as 0xC0 and gets size 2, 0x90 gets size 3.
    message.size = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
    message.sampleOffset = offset;
    return message;
}

std::vector<tp::RecordedEvent> eventsOf(const tp::Recording& recording, std::size_t block) {
    // The events of all blocks lie in one list, and each block's entry holds its start and count.
    // at() throws for a block that was not recorded.
    const tp::RecordedBlock& entry = recording.blocks.at(block);
    const auto first = recording.events.begin() + entry.firstEvent;
    return {first, first + entry.eventCount};
}

std::vector<tp::RecordedPoint> pointsOf(const tp::Recording& recording, std::size_t block) {
    const tp::RecordedBlock& entry = recording.blocks.at(block);
    const auto first = recording.points.begin() + entry.firstPoint;
    return {first, first + entry.pointCount};
}

double describedValue(const PluginInstance& plugin, std::uint32_t id) {
    const nlohmann::json description = pluginDescriptionToJson(plugin.describe());
    for (const auto& parameter : description.at("parameters")) {
        if (parameter.at("id").get<std::uint32_t>() == id) return parameter.at("value").get<double>();
    }
    // Normalized values run from 0 to 1, so -1 cannot be mistaken for a real one.
    return -1;
}

}  // namespace vell::test
