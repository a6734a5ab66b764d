#include "protocol/graph_description_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "protocol/json_fields.h"

namespace vell {
namespace {

using nlohmann::json;
using Kind = GraphNodeDescription::Kind;

constexpr std::size_t kMaxNodes = 256;
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::int64_t kMaxBusChannels = 64;
constexpr std::size_t kMaxLanes = 128;
constexpr std::size_t kMaxLanePoints = 100000;

// What reading one description keeps besides the description itself.
struct Reader {
    GraphDescription& description;
    std::map<std::string, std::size_t> ids;    // node id to index
    std::map<std::string, std::size_t> slots;  // slot to the index of the plugin node playing it
    std::size_t pcmNodes = 0;
    // The automation read so far, charged as compiling will charge it, so
    // that a description too large to compile is never read whole.
    std::uint64_t laneBytes = 0;
};

// Ends reading with a broken rule. `detail`, when not empty, follows the
// element's name in the log line, or stands alone without one.
void fail(GraphDescription& description, const char* message, std::string item, const std::string& detail) {
    GraphReadFault fault;
    fault.message = message;
    fault.item = std::move(item);
    if (!detail.empty()) fault.item += (fault.item.empty() ? "" : ": ") + detail;
    description.fault = std::move(fault);
}

// A fault inside the last node, after the checks that need its plug-in or
// file, with the automation bytes compiling charges for that node first.
void failInNode(Reader& reader, const char* message, const std::string& detail, std::uint64_t laneBytes) {
    fail(reader.description, message, reader.description.nodes.back().item, detail);
    reader.description.fault->inLastNode = true;
    reader.description.fault->laneBytes = laneBytes;
}

// The settings every kind shares; false at the first invalid one, which
// `detail` names. A "kind" that is not a string reads as "", which no kind
// matches.
bool readSettings(const json& element, const Reader& reader, GraphNodeDescription& node,
                  std::string& kind, bool& slotIsString, std::string& detail) {
    const bool idIsString = stringMember(element, "id", "", node.id);
    if (!stringMember(element, "kind", "", kind)) kind.clear();
    slotIsString = stringMember(element, "slot", node.id, node.slot);
    double gain = 1;
    double pan = 0;
    const bool gainIsNumber = numberMember(element, "gain", 1, gain);
    const bool panIsNumber = numberMember(element, "pan", 0, pan);
    const bool flagsAreBooleans = boolMember(element, "mute", false, node.mute) &&
                                  boolMember(element, "solo", false, node.solo) &&
                                  boolMember(element, "bypass", false, node.bypass);
    const json* automation = findMember(element, "automation");
    if (!idIsString || node.id.empty() || node.id.size() > kMaxIdBytes) {
        detail = "\"id\" must be a string of 1 to 128 bytes";
    } else if (reader.ids.count(node.id) != 0) {
        detail = "another node has this id";
    } else if (!gainIsNumber || !std::isfinite(gain) || gain < 0 || gain > 4) {
        detail = "\"gain\" must be a number from 0 to 4";
    } else if (!panIsNumber || !std::isfinite(pan) || std::abs(pan) > 1) {
        detail = "\"pan\" must be a number from -1 to 1";
    } else if (!flagsAreBooleans) {
        detail = "\"mute\", \"solo\" and \"bypass\" must be booleans";
    } else if (automation != nullptr && !automation->is_array()) {
        detail = "\"automation\" must be an array";
    } else {
        node.gain = static_cast<float>(gain);
        node.pan = static_cast<float>(pan);
        return true;
    }
    return false;
}

// The kind and what it implies: a plug-in node's slot, a bus's or source's
// channel count, a source's file.
bool readKind(const json& element, const std::string& kind, bool slotIsString, Reader& reader,
              GraphNodeDescription& node) {
    std::string detail;
    if (kind == "plugin") {
        node.kind = Kind::plugin;
        const auto played = slotIsString ? reader.slots.find(node.slot) : reader.slots.end();
        if (!slotIsString || played != reader.slots.end()) {
            detail = !slotIsString ? "\"slot\" is not a string"
                                   : "slot \"" + node.slot + "\" is already played by node \"" +
                                         reader.description.nodes[played->second].id + "\"";
            fail(reader.description, "plugin slot missing or duplicated", node.item, detail);
            return false;
        }
        return true;
    }
    if (kind != "bus" && kind != "pcm") {
        fail(reader.description, "unknown node kind", node.item, "");
        return false;
    }
    node.kind = kind == "bus" ? Kind::bus : Kind::pcm;
    std::int64_t channels = 2;
    const std::int64_t most = node.kind == Kind::bus ? kMaxBusChannels : 2;
    if (!integerMember(element, "channels", 2, channels) || channels < 1 || channels > most) {
        detail = node.kind == Kind::bus ? "\"channels\" must be an integer from 1 to 64"
                                        : "\"channels\" must be 1 or 2";
        fail(reader.description, "invalid channel count", node.item, detail);
        return false;
    }
    node.channels = static_cast<std::size_t>(channels);
    if (node.kind == Kind::pcm) {
        if (const json* filePath = findMember(element, "filePath"); filePath != nullptr) {
            if (!filePath->is_string()) {
                fail(reader.description, "invalid node settings", node.item, "");
                return false;
            }
            node.filePath = filePath->get<std::string>();
            node.fileItem = "file " + jsonExcerpt(*filePath);
        }
    }
    return true;
}

// A lane's "id": a non-negative JSON integer of which the low 32 bits count.
bool readParameterId(const json& lane, std::uint32_t& id) {
    const json* value = findMember(lane, "id");
    if (value == nullptr || !value->is_number_integer()) return false;
    if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return false;
    id = static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFFFFFFu);
    return true;
}

// False at the first bad point, with its index in `bad`.
bool readPoints(const json& points, std::vector<AutomationPoint>& out, std::size_t& bad) {
    double previous = -1;
    for (const json& point : points) {
        bad = out.size();
        AutomationPoint parsed;
        if (!point.is_object() || !numberMember(point, "seconds", -1, parsed.seconds) ||
            !numberMember(point, "value", -1, parsed.value) || !std::isfinite(parsed.seconds) ||
            !(parsed.seconds > previous) || !std::isfinite(parsed.value) || parsed.value < 0 ||
            parsed.value > 1) {
            return false;
        }
        previous = parsed.seconds;
        out.push_back(parsed);
    }
    return true;
}

// The lanes of the last node read; the node is in the description already.
bool readAutomation(const json& element, Reader& reader) {
    GraphNodeDescription& node = reader.description.nodes.back();
    const json* automation = findMember(element, "automation");
    if (automation == nullptr) return true;
    std::uint64_t nodeLaneBytes = 0;
    if (automation->size() > kMaxLanes) {
        failInNode(reader, "too many automation lanes", "", nodeLaneBytes);
        return false;
    }
    for (const json& lane : *automation) {
        const std::string laneName = "automation lane " + std::to_string(node.automation.size());
        AutomationLane parsed;
        const json* points = findMember(lane, "points");
        if (!readParameterId(lane, parsed.parameterId) || points == nullptr || !points->is_array() ||
            points->size() > kMaxLanePoints) {
            failInNode(reader, "invalid automation", laneName, nodeLaneBytes);
            return false;
        }
        if (node.kind != Kind::plugin) {
            failInNode(reader, "automation requires a plugin node", "", nodeLaneBytes);
            return false;
        }
        const std::uint64_t bytes = points->size() * sizeof(AutomationPoint);
        nodeLaneBytes += bytes;
        if (!chargeGraphMemory(reader.laneBytes, bytes)) {
            failInNode(reader, kGraphMemoryBudgetMessage, "", nodeLaneBytes);
            return false;
        }
        parsed.points.reserve(points->size());
        std::size_t bad = 0;
        if (!readPoints(*points, parsed.points, bad)) {
            failInNode(reader, "invalid automation point",
                       laneName + " point " + std::to_string(bad) + ": " + jsonExcerpt((*points)[bad]) +
                           (bad > 0 ? " after " + jsonExcerpt((*points)[bad - 1]) : ""),
                       nodeLaneBytes);
            return false;
        }
        node.automation.push_back(std::move(parsed));
    }
    return true;
}

// Reads one element of "nodes" and appends it; false once reading ends.
bool readNode(const json& element, Reader& reader) {
    GraphDescription& description = reader.description;
    GraphNodeDescription node;
    node.item = "node " + std::to_string(description.nodes.size());
    if (!element.is_object()) {
        fail(description, "invalid node", node.item, "");
        return false;
    }
    if (const json* id = findMember(element, "id"); id != nullptr && id->is_string()) {
        node.item += " " + jsonExcerpt(*id);
    }
    std::string kind;
    bool slotIsString = false;
    std::string detail;
    if (!readSettings(element, reader, node, kind, slotIsString, detail)) {
        fail(description, "invalid node settings", node.item, detail);
        return false;
    }
    if (!readKind(element, kind, slotIsString, reader, node)) return false;

    const std::size_t index = description.nodes.size();
    reader.ids[node.id] = index;
    if (node.kind == Kind::plugin) reader.slots[node.slot] = index;
    const bool isPcm = node.kind == Kind::pcm;
    description.nodes.push_back(std::move(node));
    if (isPcm && ++reader.pcmNodes > 1) {
        failInNode(reader, "only one SoundFont source is supported", "", 0);
        return false;
    }
    return readAutomation(element, reader);
}

// Bus and channel indices are unsigned 64-bit: a negative integer wraps to a
// huge index, and anything that is not a number in range reads as the
// largest, so each fails its range check instead of converting with UB.
std::size_t readIndex(const json& connection, const char* key) {
    constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
    const json* value = findMember(connection, key);
    std::uint64_t index = huge;
    if (value == nullptr) {
        index = 0;
    } else if (value->is_number_unsigned()) {
        index = value->get<std::uint64_t>();
    } else if (value->is_number_integer()) {
        index = static_cast<std::uint64_t>(value->get<std::int64_t>());
    } else if (value->is_number_float()) {
        const double number = value->get<double>();
        // 2^64 is the first double beyond the range.
        if (number >= 0 && number < 18446744073709551616.0) index = static_cast<std::uint64_t>(number);
    }
    return index > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(index);
}

// Reads one element of "connections" and appends it; false once reading ends.
bool readConnection(const json& element, Reader& reader) {
    GraphDescription& description = reader.description;
    GraphConnectionDescription connection;
    connection.item = "connection " + std::to_string(description.connections.size()) + " " + jsonExcerpt(element);
    if (!element.is_object()) {
        fail(description, "invalid connection", connection.item, "");
        return false;
    }
    std::string from;
    std::string to;
    const bool named = stringMember(element, "from", "", from) && stringMember(element, "to", "", to);
    const auto source = reader.ids.find(from);
    const auto destination = reader.ids.find(to);
    if (!named || source == reader.ids.end() || destination == reader.ids.end()) {
        fail(description, "connection endpoint missing", connection.item,
             !named ? "\"from\" and \"to\" must be strings"
                    : "no node \"" + (source == reader.ids.end() ? from : to) + "\"");
        return false;
    }
    connection.from = source->second;
    connection.to = destination->second;
    connection.fromBus = readIndex(element, "fromBus");
    connection.toBus = readIndex(element, "toBus");
    connection.fromChannel = readIndex(element, "fromChannel");
    connection.toChannel = readIndex(element, "toChannel");
    if (!boolMember(element, "monoToStereo", false, connection.monoToStereo) ||
        !boolMember(element, "preFader", false, connection.preFader) ||
        !boolMember(element, "stereoToMono", false, connection.stereoToMono)) {
        fail(description, "invalid connection", connection.item, "");
        return false;
    }
    // A gain of another type reads as NaN and fails the range check when compiled.
    if (!numberMember(element, "gain", 1, connection.gain)) {
        connection.gain = std::numeric_limits<double>::quiet_NaN();
    }
    description.connections.push_back(std::move(connection));
    return true;
}

}  // namespace

GraphDescription readGraphDescription(const json& graph) {
    GraphDescription description;
    const json* nodeList = findMember(graph, "nodes");
    const json* connections = findMember(graph, "connections");
    if (nodeList == nullptr || !nodeList->is_array() || nodeList->empty() || nodeList->size() > kMaxNodes ||
        connections == nullptr || !connections->is_array() || connections->size() > kMaxConnections) {
        fail(description, "invalid audio graph", "", "");
        description.fault->wholeDescription = true;
        return description;
    }

    Reader reader{description, {}, {}, 0, 0};
    description.nodes.reserve(nodeList->size());
    for (const json& element : *nodeList) {
        if (!readNode(element, reader)) return description;
    }

    std::string output;
    const auto found = stringMember(graph, "output", "", output) ? reader.ids.find(output) : reader.ids.end();
    if (found == reader.ids.end()) {
        const json* outputMember = findMember(graph, "output");
        fail(description, "output node missing", "",
             outputMember == nullptr ? "\"output\" is absent" : "\"output\" is " + jsonExcerpt(*outputMember));
        return description;
    }
    description.output = found->second;

    description.connections.reserve(connections->size());
    for (const json& element : *connections) {
        if (!readConnection(element, reader)) return description;
    }
    return description;
}

}  // namespace vell
