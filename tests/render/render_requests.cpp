#include "render/render_requests.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "protocol/base64.h"
#include "support/child_process.h"

namespace vell::test {

json pluginJson(const testplugins::ClassInfo& info) {
    return {{"format", "vst3"},
            {"path", testplugins::bundlePath(info.bundle)},
            {"uid", info.uid()},
            {"name", info.name},
            {"vendor", testplugins::kFactoryVendor},
            {"version", info.version}};
}

json trackJson(const std::string& slot, const testplugins::ClassInfo& info,
               const testplugins::Config& config, json events) {
    json track = {{"slot", slot}, {"plugin", pluginJson(info)}, {"events", std::move(events)}};
    if (!config.empty()) track["stateBase64"] = base64Encode(testplugins::configBlob(config));
    return track;
}

json midiEvent(double seconds, std::vector<int> bytes) { return {{"seconds", seconds}, {"bytes", bytes}}; }

json playingTransport(const std::vector<std::vector<double>>& tempoPoints) {
    json timeline = json::array();
    for (const std::vector<double>& point : tempoPoints) {
        timeline.push_back({{"seconds", point[0]},
                            {"quarterNotes", point[1]},
                            {"bpm", point[2]},
                            {"numerator", 4},
                            {"denominator", 4}});
    }
    return {{"playing", true}, {"seconds", 0}, {"timeline", timeline}};
}

json instrumentRequest(const std::string& outPath, std::int64_t frames, json events) {
    return {{"sampleRate", 48000},
            {"frames", frames},
            {"blockSize", 512},
            {"outPath", outPath},
            {"tracks", json::array({trackJson("synth", testplugins::kInstrument, {}, std::move(events))})},
            {"transport", playingTransport()}};
}

RenderResult renderWithArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{hostExecutable(), "render"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult process = runProcess(argv);
    RenderResult result;
    result.exitStatus = process.exitStatus;
    result.err = process.err;
    std::istringstream out(process.out);
    for (std::string line; std::getline(out, line);) {
        result.lines.push_back(json::parse(line, nullptr, false));
    }
    return result;
}

RenderResult render(const std::string& requestPath, const json& request,
                    const std::vector<std::string>& arguments) {
    std::ofstream(requestPath) << request.dump();
    std::vector<std::string> all{"--request", requestPath};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return renderWithArguments(all);
}

std::vector<float> readFloats(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

std::int64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

}  // namespace vell::test
