/*
 * Runs sox as a child process and brings results back as text from its standard output or as raw
 * floats through a scratch file. A failing sox marks the current test as failed but does not stop
 * it, so callers still get a return value and must cope with false or an empty result.
 */
#include "support/sox_tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/child_process.h"

namespace vell::test {
namespace {

ProcessResult sox(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "sox");
    return runProcess(arguments, {}, 60s, {"LD_PRELOAD="});
}

}  // namespace

bool runSox(const std::vector<std::string>& arguments) {
    // Global options, so they go ahead of any file name: -D turns dithering off, -V1 limits
    // messages to failures.
    std::vector<std::string> quiet = {"-D", "-V1"};
    quiet.insert(quiet.end(), arguments.begin(), arguments.end());
    const ProcessResult result = sox(quiet);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return result.exitStatus == 0;
}

std::vector<float> soxFloats(const std::string& wavPath, const std::string& scratchPath) {
    // Raw output has no header to describe itself, so encoding, width and byte order are spelled
    // out here; they must match what readFloatFile copies into memory unconverted.
    if (!runSox({wavPath, "-t", "raw", "-e", "floating-point", "-b", "32", "-L", scratchPath})) return {};
    return readFloatFile(scratchPath);
}

std::string soxInfo(const std::string& wavPath, const std::string& field) {
    const ProcessResult result = sox({"--info", field, wavPath});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    if (result.exitStatus != 0) return {};
    std::string text = result.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<float> readFloatFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The division drops an incomplete last float: 10 bytes give 2 samples, and only 8 bytes are
    // copied.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(float)),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

void writeFloatFile(const std::string& path, const std::vector<float>& samples) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    EXPECT_TRUE(file.good()) << path;
}

}  // namespace vell::test
