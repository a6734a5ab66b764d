#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/test_plugins.h"

// Builders for render requests and a runner that renders them through the
// real executable.
namespace vell::test {

using nlohmann::json;

// The request's "plugin" object for a test class.
json pluginJson(const testplugins::ClassInfo& info);

// A track playing `info`, configured through its state when `config` is not
// empty.
json trackJson(const std::string& slot, const testplugins::ClassInfo& info,
               const testplugins::Config& config = {}, json events = json::array());

json midiEvent(double seconds, std::vector<int> bytes);

// A playing transport at zero; one segment, or one per {seconds, quarter
// notes, bpm} triple.
json playingTransport(const std::vector<std::vector<double>>& tempoPoints = {{0, 0, 120}});

// One test instrument track, 48 kHz, blocks of 512.
json instrumentRequest(const std::string& outPath, std::int64_t frames,
                       json events = json::array());

struct RenderResult {
    int exitStatus = -1;
    std::vector<json> lines;  // standard output, one parsed line each
    std::string err;
};

// Writes the request to requestPath and renders it, with `arguments` after
// the request's.
RenderResult render(const std::string& requestPath, const json& request,
                    const std::vector<std::string>& arguments = {});
RenderResult renderWithArguments(const std::vector<std::string>& arguments);

// The output file as interleaved floats.
std::vector<float> readFloats(const std::string& path);
std::int64_t fileSize(const std::string& path);

}  // namespace vell::test
