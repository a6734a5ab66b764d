#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "app/bundle_scan_children.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vell {
namespace {

using namespace std::chrono_literals;

// Stands in for the program: a shell script that acts on the bundle's name
// (its arguments are "scan --path <bundle> ..."), so that one run can hold
// children that behave differently.
constexpr char kScript[] = R"(#!/bin/sh
case "$3" in
  line) echo "{\"ok\":true,\"args\":\"$*\"}" ;;
  status) echo partial; exit 3 ;;
  signal) echo '{"ok":true}'; kill -SEGV $$ ;;
  sleep) exec sleep 30 ;;
  flood) exec yes ;;
  orphan) sleep 30 & echo $! > "$0.orphan"; echo done ;;
  stdin) cat ;;
esac
)";

struct Ending {
    std::string output;
    bool timedOut;
    bool outputTooLarge;
    int signal;
    int exitStatus;
};

TEST(ChildScans, RecordsHowEachChildEndedWithinItsLimits) {
    test::TempDir dir;
    const std::string script = dir / "fake-host";
    std::ofstream(script) << kScript;
    ::chmod(script.c_str(), 0755);

    const std::vector<std::string> bundles = {"line", "status", "signal", "sleep", "flood", "orphan", "stdin"};
    const std::map<std::string, Ending> expected = {
        {"line", {"{\"ok\":true,\"args\":\"scan --path line --format vst3\"}\n", false, false, 0, 0}},
        {"status", {"partial\n", false, false, 0, 3}},
        {"signal", {"{\"ok\":true}\n", false, false, SIGSEGV, -1}},
        {"sleep", {"", true, false, SIGKILL, -1}},
        {"flood", {"(more than the limit)", false, true, SIGKILL, -1}},
        // A grandchild that keeps the output open does not hold up the
        // result, and does not outlive it.
        {"orphan", {"done\n", false, false, 0, 0}},
        // Standard input is empty, not the scan's own.
        {"stdin", {"", false, false, 0, 0}},
    };

    ChildScanOptions options;
    options.executable = script;
    options.arguments = {"--format", "vst3"};
    options.timeLimit = 1500ms;
    options.jobs = bundles.size();
    options.outputLimit = 1 << 20;
    std::map<std::string, ChildScanResult> got;
    const auto begin = std::chrono::steady_clock::now();
    runChildScans(bundles, options, [&](std::size_t index, ChildScanResult&& result) {
        EXPECT_FALSE(got.contains(bundles[index]));
        got[bundles[index]] = std::move(result);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);

    ASSERT_EQ(got.size(), bundles.size());
    int orphan = 0;
    std::ifstream(script + ".orphan") >> orphan;
    ASSERT_GT(orphan, 0);
    std::string state;
    const auto grandchildEnded = [&] {
        std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
        std::string pid, name;
        state.clear();
        stat >> pid >> name >> state;
        return state.empty() || state == "Z";
    };
    EXPECT_TRUE(test::waitUntil(grandchildEnded, 10s)) << "the grandchild is still running";
    for (const auto& [bundle, want] : expected) {
        SCOPED_TRACE(bundle);
        const ChildScanResult& result = got[bundle];
        if (bundle == "flood") {
            EXPECT_GT(result.output.size(), options.outputLimit);
        } else {
            EXPECT_EQ(result.output, want.output);
        }
        EXPECT_EQ(result.timedOut, want.timedOut);
        EXPECT_EQ(result.outputTooLarge, want.outputTooLarge);
        EXPECT_EQ(result.signal, want.signal);
        EXPECT_EQ(result.exitStatus, want.exitStatus);
        EXPECT_EQ(result.startError, "");
    }
}

TEST(ChildScans, RunsNoMoreThanTheJobsAtOnce) {
    test::TempDir dir;
    const std::string script = dir / "fake-host";
    // Each child adds a line to a shared log when it starts and when it ends.
    std::ofstream(script) << "#!/bin/sh\necho start >> " << dir.path() << "/log\nsleep 0.1\necho end >> "
                          << dir.path() << "/log\n";
    ::chmod(script.c_str(), 0755);
    ChildScanOptions options;
    options.executable = script;
    options.jobs = 2;
    std::size_t finished = 0;
    runChildScans(std::vector<std::string>(6, "b"), options, [&](std::size_t, ChildScanResult&&) { ++finished; });
    EXPECT_EQ(finished, 6u);
    std::ifstream log(dir / "log");
    int running = 0;
    int most = 0;
    for (std::string line; std::getline(log, line);) {
        running += line == "start" ? 1 : -1;
        most = std::max(most, running);
    }
    EXPECT_EQ(running, 0);
    EXPECT_EQ(most, 2);
}

TEST(ChildScans, ReportsAProgramThatCannotRun) {
    ChildScanOptions options;
    options.executable = "/nonexistent/vell-plugin-host";
    std::vector<ChildScanResult> results;
    runChildScans({"a"}, options, [&](std::size_t, ChildScanResult&& result) { results.push_back(std::move(result)); });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].exitStatus, 127);
    EXPECT_EQ(results[0].output, "");
}

}  // namespace
}  // namespace vell
