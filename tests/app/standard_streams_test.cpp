// The process's standard descriptors: protocol lines reach only the
// application's pipe, whatever the parent left closed and whatever a
// plug-in prints.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/render_requests.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

constexpr std::int64_t kFrames = 4800;

std::vector<std::string> renderArgv(const TempDir& dir, const json& request) {
    std::ofstream(dir / "request.json") << request.dump();
    return {hostExecutable(), "render", "--request", dir / "request.json"};
}

// Standard output of a render: JSON lines only (progress events), the last
// one its success.
void expectOnlyProtocolLines(const std::string& out) {
    std::istringstream stream(out);
    json last;
    for (std::string line; std::getline(stream, line);) {
        last = json::parse(line, nullptr, false);
        ASSERT_TRUE(last.is_object()) << "not a protocol line: " << line;
    }
    EXPECT_EQ(last.value("ok", false), true) << out;
}

// Started without descriptor 1 (and more), the render opens its output file
// under a low number. It must hold exactly the rendered samples: no result
// line may be written into it.
TEST(StandardStreams, ClosedStandardDescriptorsNeverCarryProtocolIntoFiles) {
    const std::vector<std::vector<int>> closedSets = {{1}, {1, 2}, {0, 1, 2}, {2}};
    for (const std::vector<int>& closed : closedSets) {
        SCOPED_TRACE("closed descriptors: " + ::testing::PrintToString(closed));
        TempDir dir;
        ChildProcess::Options options;
        options.argv = renderArgv(dir, instrumentRequest(dir / "out.raw", kFrames));
        options.closedStandardDescriptors = closed;
        ChildProcess child(options);
        ASSERT_TRUE(child.started());
        child.closeStdin();
        ASSERT_EQ(child.wait(30s), 0) << child.errText();
        EXPECT_EQ(fileSize(dir / "out.raw"), kFrames * 2 * static_cast<std::int64_t>(sizeof(float)));
        const bool stdoutOpen = std::find(closed.begin(), closed.end(), 1) == closed.end();
        if (stdoutOpen) expectOnlyProtocolLines(child.pendingOut());
    }
}

// A plug-in that prints from every call, its audio callback included: the
// prints land in the log and standard output carries protocol lines alone.
TEST(StandardStreams, WhatAPlugInPrintsGoesToTheLog) {
    TempDir dir;
    json request = instrumentRequest(dir / "out.raw", kFrames);
    request["tracks"] = json::array({trackJson("printer", tp::kHostilePrinter)});
    const ProcessResult result = runProcess(renderArgv(dir, request));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    expectOnlyProtocolLines(result.out);
    for (const char* call : {"create", "initialize", "setupProcessing", "setActive", "process"}) {
        EXPECT_NE(result.err.find(std::string("Vell Hostile Printer ") + call + "\n"), std::string::npos)
            << call << " printed nothing into the log:\n"
            << result.err;
    }
}

}  // namespace
}  // namespace vell::test
