#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Small builders for graph descriptions in tests.
namespace vell::test {

using nlohmann::json;

inline json busNode(const std::string& id, int channels = 2) {
    return {{"id", id}, {"kind", "bus"}, {"channels", channels}};
}

inline json pluginNode(const std::string& id, const std::string& slot) {
    return {{"id", id}, {"kind", "plugin"}, {"slot", slot}};
}

inline json connection(const std::string& from, const std::string& to, int fromChannel = 0,
                       int toChannel = 0) {
    return {{"from", from}, {"to", to}, {"fromChannel", fromChannel}, {"toChannel", toChannel}};
}

// Both channels of a stereo pair, channel for channel.
inline void connectStereo(json& graph, const std::string& from, const std::string& to) {
    graph["connections"].push_back(connection(from, to, 0, 0));
    graph["connections"].push_back(connection(from, to, 1, 1));
}

// Lists, not json: braces around a single json would copy it under some
// compilers instead of making a one-element array.
inline json graphOf(const std::vector<json>& nodes, const std::vector<json>& connections,
                    const std::string& output) {
    return {{"nodes", nodes}, {"connections", connections}, {"output", output}};
}

}  // namespace vell::test
