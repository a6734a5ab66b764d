#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/plugin_instance.h"
#include "plugins/test_plugins.h"

namespace vell::test {

namespace tp = testplugins;

// Installs the process's host context once, as main does.
void installHostContext();

// The descriptor an application would send for a test class.
PluginDescriptor descriptorOf(const tp::ClassInfo& info);

// Creates the class through the program's factory and, when `config` is not
// empty, restores it as the class's component state. Null (with a test
// failure) when either step fails.
std::unique_ptr<PluginInstance> createInstance(const tp::ClassInfo& info, const tp::Config& config = {});

// Creates, configures and activates at 48000 Hz with blocks of up to
// `maxBlock` frames.
std::unique_ptr<PluginInstance> activeInstance(const tp::ClassInfo& info, const tp::Config& config = {},
                                               int maxBlock = 256);

// What the plug-in's processor recorded, read through getState (which also
// clears the dirty flag).
tp::Recording recordingOf(PluginInstance& plugin);
// The controller's report in its saved state.
std::map<std::string, std::string> controllerReport(PluginInstance& plugin);

MidiMessage midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2 = 0, std::int32_t offset = 0);

// The events or points the recording holds for one block.
std::vector<tp::RecordedEvent> eventsOf(const tp::Recording& recording, std::size_t block);
std::vector<tp::RecordedPoint> pointsOf(const tp::Recording& recording, std::size_t block);

// The normalized value describe() reports for a parameter, or -1.
double describedValue(const PluginInstance& plugin, std::uint32_t id);

}  // namespace vell::test
