// Every audio class of every VST3 bundle on the machine, through the
// program's session and render modes. Results go into a Markdown table; the
// test fails only for the host's own faults and for any step one of the
// project's own test bundles does not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "conformance/class_sweep.h"
#include "conformance/conformance_table.h"
#include "plugins/test_plugins.h"
#include "support/child_process.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct BundleSource {
    fs::path path;
    bool ours = false;
};

// The bundles in a folder, sorted by name, or the path itself when it is a bundle.
void addBundles(const fs::path& path, bool ours, std::vector<BundleSource>& bundles) {
    std::error_code error;
    if (path.extension() == ".vst3") {
        bundles.push_back({path, ours});
        return;
    }
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(path, error)) {
        if (entry.path().extension() == ".vst3") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& bundle : found) bundles.push_back({bundle, ours});
}

// /usr/lib/vst3, each entry of VELL_CONFORMANCE_PATH (folders or bundles,
// separated by colons), then the project's test bundles; each bundle once.
std::vector<BundleSource> bundlesToSweep() {
    std::vector<BundleSource> bundles;
    addBundles("/usr/lib/vst3", false, bundles);
    if (const char* extra = std::getenv("VELL_CONFORMANCE_PATH")) {
        std::stringstream list(extra);
        for (std::string entry; std::getline(list, entry, ':');) {
            if (!entry.empty()) addBundles(entry, false, bundles);
        }
    }
    addBundles(testplugins::pluginDirectory(), true, bundles);
    std::set<fs::path> seen;
    std::erase_if(bundles, [&](const BundleSource& bundle) {
        std::error_code error;
        const fs::path canonical = fs::weakly_canonical(bundle.path, error);
        return !seen.insert(error ? bundle.path : canonical).second;
    });
    return bundles;
}

// One report per audio class the program's scan lists; a bundle that does
// not scan gets one report that says why.
std::vector<ClassReport> classesOf(const BundleSource& bundle) {
    const ProcessResult scan =
        runProcess({hostExecutable(), "scan", "--format", "vst3", "--path", bundle.path.string()});
    const json answer = json::parse(scan.out, nullptr, false);
    std::vector<ClassReport> reports;
    const std::string name = bundle.path.stem().string();
    if (scan.exitStatus != 0 || !answer.is_object() || !answer.value("ok", false)) {
        ClassReport report;
        report.subject = {json::object(), name, bundle.ours};
        const std::string why = answer.is_object() ? answer.value("message", "") : scan.out + scan.err;
        report.steps[kLoad] = {Outcome::pluginFault, "scan failed: " + why};
        reports.push_back(std::move(report));
        return reports;
    }
    for (const json& plugin : answer.value("plugins", json::array())) {
        ClassReport report;
        report.subject = {plugin, name, bundle.ours};
        reports.push_back(std::move(report));
    }
    return reports;
}

// Runs `work` on every report from a few threads: each step runs the
// program or the probe as child processes, which do the heavy lifting, and
// much of a step is spent waiting (for the engine to fall asleep, for JACK),
// so even two cores take two at a time.
void forEachInParallel(std::vector<ClassReport>& reports, const std::function<void(ClassReport&)>& work) {
    const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back([&] {
            for (std::size_t index = next++; index < reports.size(); index = next++) work(reports[index]);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The project's own bundles pass every step but one: their controllers
// report how often they were restored, so their bytes change by design.
// Beyond that only the instrument built with DPF fails where that framework
// does: with no parameters it saves a lone NUL byte, and its reader gives up
// on a stream that ends without its terminator.
bool knownFault(const ClassReport& report, const StepResult& result) {
    return report.subject.bundle == testplugins::kDpfSynthBundle &&
           result.detail.find("IComponent::setState failed") != std::string::npos;
}

void writeTable(const std::string& path, const std::string& table) {
    std::ofstream out(path);
    out << table;
    EXPECT_TRUE(out.good()) << "could not write " << path;
}

TEST(ConformanceSweep, EveryAudioClassOnTheMachine) {
    std::vector<ClassReport> reports;
    for (const BundleSource& bundle : bundlesToSweep()) {
        for (ClassReport& report : classesOf(bundle)) reports.push_back(std::move(report));
    }
    ASSERT_FALSE(reports.empty());

    const TempDir work;
    forEachInParallel(reports, [&](ClassReport& report) { runOfflineSteps(report, work.path()); });
    {
        // One server for every session, held only for the steps that play.
        JackServer server;
        // Generous: the machine may still be busy with the steps before.
        ASSERT_TRUE(server.start(20s)) << server.output();
        forEachInParallel(reports, [&](ClassReport& report) { runAudioSteps(report, server.name()); });
    }

    const std::string table = conformanceTable(reports);
    writeTable(VELL_CONFORMANCE_OUTPUT, table);
    if (const char* copy = std::getenv("VELL_CONFORMANCE_TABLE")) writeTable(copy, table);
    std::cout << conformanceSummary(reports) << "\ntable: " << VELL_CONFORMANCE_OUTPUT << "\n";

    for (const ClassReport& report : reports) {
        for (std::size_t step = 0; step < kStepCount; ++step) {
            const StepResult& result = report.steps[step];
            const bool fault = result.outcome == Outcome::hostFault ||
                               (report.subject.ours && step != kStableBytes && result.outcome != Outcome::pass &&
                                !knownFault(report, result));
            EXPECT_FALSE(fault) << report.subject.bundle << " / " << report.subject.plugin.value("name", "")
                                << " / " << stepTitle(static_cast<Step>(step)) << ": " << result.detail;
        }
    }
}

}  // namespace
}  // namespace vell::test
