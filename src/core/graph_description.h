#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// Everything one compile of a graph allocates, its automation included, is
// charged to one account with this ceiling.
inline constexpr std::uint64_t kGraphMemoryBudget = 536870912;  // 512 MiB
inline constexpr const char* kGraphMemoryBudgetMessage = "audio graph memory budget exceeded";

// Adds `bytes` to the account; false once it exceeds the budget. Saturating,
// so that no sum of charges can wrap back under the budget.
inline bool chargeGraphMemory(std::uint64_t& account, std::uint64_t bytes) {
    account = bytes > kGraphMemoryBudget - (account < kGraphMemoryBudget ? account : kGraphMemoryBudget)
                  ? kGraphMemoryBudget + 1
                  : account + bytes;
    return account <= kGraphMemoryBudget;
}

// One automation value of a lane, at a project time.
struct AutomationPoint {
    double seconds = 0;  // project time
    double value = 0;    // normalised
};

// The values one plug-in parameter follows over project time.
struct AutomationLane {
    std::uint32_t parameterId = 0;
    std::vector<AutomationPoint> points;  // strictly increasing seconds
};

// One node of a mixing graph as the application describes it.
struct GraphNodeDescription {
    enum class Kind { plugin, bus, pcm };
    Kind kind = Kind::bus;
    std::string id;    // 1 to 128 bytes, unique among the nodes
    std::string slot;  // plugin: the slot whose plug-in the node hosts
    std::size_t channels = 2;  // bus: 1 to 64; pcm: 1 or 2; unused for plugin
    std::optional<std::string> filePath;  // pcm: a WAV file to play instead of the PCM pipe
    float gain = 1;  // 0 to 4
    float pan = 0;   // -1 left to 1 right
    bool mute = false;
    bool solo = false;
    bool bypass = false;
    std::vector<AutomationLane> automation;  // plugin nodes only
    // How log lines name the node and its file ("node 2 \"synth\"", "file \"a.wav\"").
    std::string item;
    std::string fileItem;
};

// One connection between two nodes' channels. Bus and channel indices are
// as given, unchecked against the nodes' buses, which only compiling knows.
struct GraphConnectionDescription {
    std::size_t from = 0;  // node indices
    std::size_t to = 0;
    std::size_t fromBus = 0;
    std::size_t toBus = 0;
    std::size_t fromChannel = 0;
    std::size_t toChannel = 0;
    double gain = 1;  // as given: NaN for a gain that is not a number
    bool preFader = false;
    bool monoToStereo = false;
    bool stereoToMono = false;
    std::string item;  // how log lines name the connection
};

// A rule of the description found broken while reading it. Reading stops
// there; compiling still makes the checks that only it can make (loaded
// slots, bus layouts, files, memory) for everything described before the
// fault, so that the first rule broken in description order decides the
// message.
struct GraphReadFault {
    std::string message;
    std::string item;  // the element at fault for a log line; empty when the message says it all
    // The description as a whole failed: nothing is described and compiling
    // changes nothing.
    bool wholeDescription = false;
    // The fault lies in the last node described, after the checks that need
    // its plug-in or its file: compiling makes those and charges `laneBytes`
    // of automation for it first.
    bool inLastNode = false;
    std::uint64_t laneBytes = 0;
};

// A mixing graph as the application describes it: nodes, the connections
// between their channels and the node whose first output bus is played.
// Every rule that needs no plug-in, file or memory is checked by the reader;
// `output` then names a node.
struct GraphDescription {
    std::vector<GraphNodeDescription> nodes;
    std::vector<GraphConnectionDescription> connections;
    std::size_t output = 0;  // node index
    std::optional<GraphReadFault> fault;
};

}  // namespace vell
