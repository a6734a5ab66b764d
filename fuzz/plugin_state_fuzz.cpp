// Arbitrary bytes handed as saved state to a new instance of the test effect,
// the test recorder or a zam-plugins compressor; the first byte picks which.
// Whatever the plug-in makes of them, activation, processing and saving must
// stay safe, saving a zam plug-in must still work, and a valid state restored
// afterwards must bring back exactly what it saved when first restored.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "plugin/plugin_instance.h"
#include "vst3/module_scan.h"
#include "protocol/json_fields.h"
#include "test_bundles.h"

namespace {

namespace tp = vell::testplugins;
using vell::fuzz::check;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBlock = 256;
constexpr double kRate = 48000;
const char* const kZamComp = "/usr/lib/vst3/ZamComp.vst3";

struct Subject {
    vell::PluginDescriptor descriptor;
    // The test plug-ins can be configured to refuse saving, and save what
    // they recorded and how often they were called past their configuration
    // text, which differs by design from one instance's history to another's.
    bool testPlugin = true;
    Bytes valid;           // a state that differs from the defaults
    std::string restored;  // see saveAfterRestoring
};

std::unique_ptr<vell::PluginInstance> create(const Subject& subject) {
    std::string error;
    auto plugin = vell::createPluginInstance(subject.descriptor, error);
    check(plugin != nullptr, "the plug-in loads");
    return plugin;
}

// Processes a few blocks, a note sounding through them; false when the
// plug-in refused a block.
bool play(vell::PluginInstance& plugin) {
    std::vector<float> left(kBlock), right(kBlock);
    const std::vector<vell::MidiMessage> noteOn = {{{0x90, 60, 100}, 3, 5}};
    const std::vector<vell::MidiMessage> noteOff = {{{0x80, 60, 0}, 3, 100}};
    for (const auto* midi : {&noteOn, &noteOff, &noteOn}) {
        if (!plugin.processBlock(*midi, left.data(), right.data(), kBlock)) return false;
    }
    return true;
}

// What the plug-in saves of its component after the subject's valid state is
// restored and it has played: for the test plug-ins, up to the first NUL.
std::string saveAfterRestoring(vell::PluginInstance& plugin, const Subject& subject) {
    std::string error;
    check(plugin.setState(subject.valid, error), "a valid state restores");
    check(plugin.activate(kRate, kBlock, error), "a restored plug-in activates");
    check(play(plugin), "a restored plug-in processes");
    Bytes saved;
    check(plugin.getState(saved, error), "a restored plug-in saves");
    plugin.deactivate();
    tp::BlobParts parts;
    check(tp::splitBlob(saved, parts), "a saved state has the host's layout");
    return subject.testPlugin ? std::string(tp::leadingText(parts.component)) : parts.component;
}

Subject testSubject(const tp::ClassInfo& info, const tp::Config& config) {
    Subject subject;
    subject.descriptor = vell::fuzz::testDescriptor(info);
    subject.valid = tp::configBlob(config);
    return subject;
}

// The compressor's state after its first writable parameter moved.
Subject zamSubject() {
    Subject subject;
    std::vector<vell::PluginDescriptor> classes;
    std::string error;
    check(vell::scanVst3Module(kZamComp, classes, error) && !classes.empty(), "the zam bundle scans");
    subject.descriptor = classes.front();
    subject.testPlugin = false;
    auto plugin = create(subject);
    const nlohmann::json description = plugin->describe();
    const nlohmann::json* parameters = vell::findMember(description, "parameters");
    check(parameters != nullptr && parameters->is_array(), "the compressor lists its parameters");
    bool moved = false;
    for (const nlohmann::json& parameter : *parameters) {
        const nlohmann::json* id = vell::findMember(parameter, "id");
        if (!moved && id != nullptr && id->is_number_unsigned()) {
            moved = plugin->setParameter(id->get<std::uint32_t>(), 0.3);
        }
    }
    check(moved, "a compressor parameter moves");
    check(plugin->getState(subject.valid, error), "the compressor saves");
    return subject;
}

std::vector<Subject> makeSubjects() {
    vell::fuzz::keepTestBundlesLoaded();
    std::vector<Subject> subjects;
    subjects.push_back(testSubject(tp::kEffect, {{"latency", "3"}, {"param.100", "0.25"}}));
    subjects.push_back(testSubject(tp::kRecorder, {{"tail", "64"}, {"param.1", "0.75"}}));
    subjects.push_back(zamSubject());
    for (Subject& subject : subjects) {
        auto plugin = create(subject);
        subject.restored = saveAfterRestoring(*plugin, subject);
    }
    return subjects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<Subject> subjects = makeSubjects();
    if (size == 0) return 0;
    const Subject& subject = subjects[data[0] % subjects.size()];
    const Bytes state(data + 1, data + size);

    auto plugin = create(subject);
    std::string error;
    const bool accepted = plugin->setState(state, error);
    check(accepted || !error.empty(), "a refused state says why");
    if (plugin->activate(kRate, kBlock, error)) {
        play(*plugin);
        Bytes saved;
        check(plugin->getState(saved, error) || subject.testPlugin, "the plug-in still saves");
        plugin->deactivate();
    }
    check(saveAfterRestoring(*plugin, subject) == subject.restored,
          "a valid state restores what it saved before");
    return 0;
}
