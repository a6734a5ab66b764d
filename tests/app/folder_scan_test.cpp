#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "plugin/plugin_descriptor_json.h"
#include "plugin/plugin_instance.h"
#include "plugins/test_plugins.h"
#include "protocol/plugin_description_json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vst3/hosting/fake_modules.h"
#include "vst3/hosting/plugin_context_factory.h"
#include "vst3/zam_bundles.h"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The cores this process may run on, which the scanner inherits and sizes
// its children by.
int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

ProcessResult scan(const std::vector<std::string>& arguments, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{hostExecutable(), "scan", "--format", "vst3"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv, {}, 60s, env);
}

// Every line of standard output, parsed; fails the test on a line that is not JSON.
std::vector<json> lines(const ProcessResult& result) {
    std::vector<json> parsed;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
        parsed.push_back(json::parse(line, nullptr, false));
        EXPECT_FALSE(parsed.back().is_discarded()) << line;
    }
    EXPECT_TRUE(result.out.ends_with('\n')) << result.out;
    return parsed;
}

// The single-bundle line for a bundle, with the "path" a folder scan adds.
json singleLine(const std::string& bundle) {
    const ProcessResult result = scan({"--path", bundle});
    json line = json::parse(result.out, nullptr, false);
    line["path"] = bundle;
    return line;
}

json summary(std::size_t bundles, std::size_t cached, std::size_t failed, std::size_t plugins) {
    return {{"ok", true},
            {"summary", {{"bundles", bundles}, {"cached", cached}, {"failed", failed}, {"plugins", plugins}}}};
}

// The zam folder, with and without a trailing slash: one line per bundle in
// path order, each the bundle's own scan, then the summary.
TEST(FolderScan, ListsEveryZamBundleAsItsOwnScanDoes) {
    std::vector<json> expected;
    for (const std::string& name : zamBundleNames()) expected.push_back(singleLine(zamBundlePath(name)));
    std::sort(expected.begin(), expected.end(),
              [](const json& a, const json& b) { return a["path"] < b["path"]; });
    expected.push_back(summary(expected.size(), 0, 0, expected.size()));
    for (const std::string folder : {"/usr/lib/vst3", "/usr/lib/vst3/"}) {
        SCOPED_TRACE(folder);
        const ProcessResult result = scan({"--path", folder});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(lines(result), expected);
    }
}

// A folder of misbehaving modules: each is reported for itself, the others
// are scanned, and the hanging ones are scanned side by side.
class FaultyFolder : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(dir.path()).string();
        makeBundle(root, "Good", fakeModule("fake_module_complete"));
        makeBundle(root, "Crash", fakeModule("fake_module_crash_on_entry"));
        makeBundle(root + "/sub", "ExitCrash", fakeModule("fake_module_crash_on_exit"));
        makeBundle(root, "Controllers", fakeModule("fake_module_controllers_only"));
        for (const char* name : {"Hang1", "Hang2", "Hang3"}) {
            makeBundle(root + "/hangs", name, fakeModule("fake_module_hang_on_entry"));
        }
        fs::create_directories(root + "/Broken.vst3");
        // The same bundle again, through a link: listed once.
        fs::create_symlink(root + "/Good.vst3", root + "/sub/Again.vst3");
    }

    std::string bundle(const std::string& relative) const { return root + "/" + relative; }

    TempDir dir;
    std::string root;
};

TEST_F(FaultyFolder, ReportsCrashesAndHangsPerBundleAndScansTheRest) {
    const auto begin = std::chrono::steady_clock::now();
    const ProcessResult result = scan({"--path", root, "--timeout", "2"});
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<json> got = lines(result);
    ASSERT_EQ(got.size(), 9u) << result.out;

    const json broken = singleLine(bundle("Broken.vst3"));
    EXPECT_EQ(broken["code"], "load-failed");
    EXPECT_EQ(got[0], broken);
    EXPECT_EQ(got[1], singleLine(bundle("Controllers.vst3")));
    EXPECT_EQ(got[2], (json{{"code", "crashed"},
                            {"message", "the scan of \"" + bundle("Crash.vst3") +
                                            "\" ended with signal 4 (Illegal instruction)"},
                            {"ok", false},
                            {"path", bundle("Crash.vst3")},
                            {"signal", SIGILL}}));
    const json good = singleLine(bundle("Good.vst3"));
    ASSERT_EQ(good["plugins"].size(), 2u);
    EXPECT_EQ(got[3], good);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string hang = bundle("hangs/Hang" + std::to_string(i + 1) + ".vst3");
        EXPECT_EQ(got[4 + i], (json{{"code", "timeout"},
                                    {"message", "the scan of \"" + hang + "\" did not finish within 2 s"},
                                    {"ok", false},
                                    {"path", hang},
                                    {"timeoutSeconds", 2.0}}));
    }
    // Its line was out before the module's exit crashed.
    json exitCrash = good;
    exitCrash["path"] = bundle("sub/ExitCrash.vst3");
    for (json& plugin : exitCrash["plugins"]) plugin["path"] = exitCrash["path"];
    EXPECT_EQ(got[7], exitCrash);
    EXPECT_EQ(got[8], summary(8, 0, 5, 4));
    if (usableCores() >= 3) {
        // One after another they would take 6 s.
        EXPECT_LT(elapsed, 4500ms) << "the three hanging bundles were not scanned side by side";
    }
}

// The command line of a process; empty for one that has ended, even while it
// is being read (where a stream would throw).
std::string commandLineOf(const fs::path& process) {
    const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// The processes that have `text` in their command line.
int processesMentioning(const std::string& text) {
    int count = 0;
    std::error_code ended;
    for (const auto& entry : fs::directory_iterator("/proc", ended)) {
        count += commandLineOf(entry.path()).find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

// A scan that is killed takes its hanging children with it.
TEST_F(FaultyFolder, ChildrenEndWithAKilledScan) {
    const std::string hangs = bundle("hangs");
    // Three hanging bundles, as many at a time as there are cores.
    const int running = std::min(3, usableCores());
    {
        ChildProcess::Options options;
        options.argv = {hostExecutable(), "scan", "--format", "vst3", "--path", hangs, "--timeout", "60"};
        ChildProcess scanner(options);
        ASSERT_TRUE(scanner.started());
        // On a loaded machine starting them may take seconds.
        waitUntil([&] { return processesMentioning(hangs + "/Hang") >= running; }, 20s);
        ASSERT_EQ(processesMentioning(hangs + "/Hang"), running);
    }  // killed with SIGKILL here
    waitUntil([&] { return processesMentioning(hangs + "/Hang") == 0; }, 20s);
    EXPECT_EQ(processesMentioning(hangs + "/Hang"), 0);
}

// A single-bundle scan of a module that crashes in its exit function still
// delivers its whole line; the process then dies of the plug-in's fault.
TEST_F(FaultyFolder, SingleScanWritesItsLineBeforeTheModuleExits) {
    const std::string exitCrash = bundle("sub/ExitCrash.vst3");
    const ProcessResult result = scan({"--path", exitCrash});
    EXPECT_EQ(result.exitStatus, -1) << "the module's exit function did not run";
    json expected = singleLine(bundle("Good.vst3"));
    expected.erase("path");
    for (json& plugin : expected["plugins"]) plugin["path"] = exitCrash;
    EXPECT_EQ(json::parse(result.out, nullptr, false), expected) << result.out;
}

// Copies a module into a bundle of its own, so that its time stamp can change.
std::string copyBundle(const std::string& dir, const std::string& name, const std::string& library) {
    const std::string bundle = makeBundle(dir, name, library);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_symlink()) continue;
        const fs::path target = fs::read_symlink(entry.path());
        fs::remove(entry.path());
        fs::copy_file(target, entry.path());
    }
    return bundle;
}

TEST(FolderScanCache, SkipsUnchangedBundlesAndRescansChangedOrFailedOnes) {
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    const std::string cacheFile = root + "/cache.json";
    fs::create_directories(root + "/plugins");
    const std::string first = copyBundle(root + "/plugins", "First", fakeModule("fake_module_complete"));
    copyBundle(root + "/plugins", "Second", fakeModule("fake_module_controllers_only"));
    makeBundle(root + "/plugins", "Crash", fakeModule("fake_module_crash_on_entry"));
    const std::vector<std::string> arguments = {"--path", root + "/plugins", "--cache", cacheFile};

    const ProcessResult fresh = scan(arguments);
    std::vector<json> expected = lines(fresh);
    ASSERT_EQ(expected.size(), 4u) << fresh.out;
    EXPECT_EQ(expected.back(), summary(3, 0, 1, 2));

    // Only the crash, which is never stored, is scanned again.
    expected.back() = summary(3, 2, 1, 2);
    EXPECT_EQ(lines(scan(arguments)), expected);

    // A rebuilt module (same size, new time) is scanned again.
    fs::path library;
    for (const auto& entry : fs::recursive_directory_iterator(first)) {
        if (entry.path().filename() == "First.so") library = entry.path();
    }
    fs::last_write_time(library, fs::last_write_time(library) + std::chrono::seconds(5));
    expected.back() = summary(3, 1, 1, 2);
    EXPECT_EQ(lines(scan(arguments)), expected);

    // A details scan is not answered from plain lines.
    const std::vector<json> detailed = lines(scan({"--path", root + "/plugins", "--cache", cacheFile, "--details"}));
    ASSERT_EQ(detailed.size(), 4u);
    EXPECT_TRUE(detailed[1]["plugins"][0].contains("detailsError")) << detailed[1];
    EXPECT_EQ(detailed.back(), summary(3, 0, 1, 2));

    // A cache that is not one, or holds what no scan wrote, is ignored and replaced.
    // With the module's real stamp, so that only their content can keep them out.
    struct stat info {};
    ASSERT_EQ(::stat(library.c_str(), &info), 0);
    const std::string stamp = R"("details":false,"modifiedNs":)" +
                              std::to_string(info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec) +
                              R"(,"size":)" + std::to_string(info.st_size);
    const std::string firstKey = "\"" + first + "\"";
    for (const std::string& text :
         {std::string("{not json"), std::string("[]"), std::string(R"({"format":"1","bundles":{}})"),
          std::string(R"({"format":1,"bundles":[]})"),
          R"({"format":1,"bundles":{)" + firstKey + R"(:{)" + stamp + R"(,"line":{"ok":"yes"}}}})",
          R"({"format":1,"bundles":{)" + firstKey + R"(:{)" + stamp + R"(,"line":{"ok":true,"plugins":3}}}})",
          R"({"format":1,"bundles":{)" + firstKey + R"(:{)" + stamp + R"(,"line":{"ok":false,"code":"x","message":"y"}}}})"}) {
        SCOPED_TRACE(text);
        std::ofstream(cacheFile) << text;
        expected.back() = summary(3, 0, 1, 2);
        EXPECT_EQ(lines(scan(arguments)), expected);
        expected.back() = summary(3, 2, 1, 2);
        EXPECT_EQ(lines(scan(arguments)), expected);
    }

    // A cache that cannot be written is reported in the summary; the lines stand.
    const ProcessResult unwritable = scan({"--path", root + "/plugins", "--cache", root + "/none/cache.json"});
    const std::vector<json> got = lines(unwritable);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_NE(got[3]["summary"].value("cacheError", "").find("/none/cache.json"), std::string::npos) << got[3];
}

// Without a path: ~/.vst3, the system folders and VST3_PATH, each bundle once.
TEST(FolderScan, WithoutAPathSearchesTheStandardFoldersAndVst3Path) {
    TempDir home;
    TempDir extra;
    const std::string homeBundle =
        makeBundle(home.path() + "/.vst3", "Home", fakeModule("fake_module_complete"));
    const std::string extraBundle =
        makeBundle(extra.path() + "/deeper", "Extra", fakeModule("fake_module_controllers_only"));
    const ProcessResult result =
        scan({}, {"HOME=" + home.path(), "VST3_PATH=" + extra.path() + "/::/usr/lib/vst3"});
    EXPECT_EQ(result.exitStatus, 0);
    const std::vector<json> got = lines(result);
    ASSERT_GE(got.size(), 1u);
    // Whatever else the machine has in /usr/local/lib/vst3 may be listed too.
    std::vector<std::string> paths;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) paths.push_back(got[i]["path"]);
    std::vector<std::string> wanted = {fs::canonical(homeBundle).string(), fs::canonical(extraBundle).string()};
    for (const std::string& name : zamBundleNames()) wanted.push_back(zamBundlePath(name));
    for (const std::string& path : wanted) {
        EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
    }
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(got.back()["summary"]["bundles"], paths.size());
}

struct OptionCase {
    std::vector<std::string> arguments;
    std::string message;
};

TEST(FolderScan, RefusesBadOptionsBeforeScanning) {
    const std::vector<OptionCase> cases = {
        {{"--path", "/usr/lib/vst3", "--timeout", "0"}, "--timeout must be a number of seconds above 0 and at most 86400"},
        {{"--path", "/usr/lib/vst3", "--timeout", "-1"}, "--timeout must be a number of seconds above 0 and at most 86400"},
        {{"--path", "/usr/lib/vst3", "--timeout", "2s"}, "--timeout must be a number of seconds above 0 and at most 86400"},
        {{"--path", "/usr/lib/vst3", "--timeout", "nan"}, "--timeout must be a number of seconds above 0 and at most 86400"},
        {{"--path", "/usr/lib/vst3", "--timeout", "86401"}, "--timeout must be a number of seconds above 0 and at most 86400"},
        {{"--path", "/usr/lib/vst3", "--timeout"}, "--timeout must be a number of seconds above 0 and at most 86400"},
        {{"--path", "/usr/lib/vst3", "--cache"}, "--cache needs a file"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const ProcessResult result = scan(c.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.out, json({{"code", "invalid"}, {"message", c.message}, {"ok", false}}).dump() + "\n");
    }
}

// What a details scan adds to each class is what a loaded instance reports.
TEST(ScanDetails, AddsPortsParametersAndEditorAsALoadedInstanceReportsThem) {
    // As the program itself does before any plug-in loads.
    static Steinberg::Vst::HostApplication host;
    vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
    for (const std::string& bundle : std::vector<std::string>
         {testplugins::bundlePath(testplugins::kEffectBundle), testplugins::bundlePath(testplugins::kEditorBundle),
          testplugins::bundlePath(testplugins::kMultiBundle), zamBundlePath("ZamComp")}) {
        SCOPED_TRACE(bundle);
        const ProcessResult plain = scan({"--path", bundle});
        const ProcessResult result = scan({"--path", bundle, "--details"});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        json expected = json::parse(plain.out);
        for (json& plugin : expected["plugins"]) {
            PluginDescriptor descriptor;
            std::string error;
            ASSERT_TRUE(descriptorFromJson(plugin, descriptor, error)) << error;
            const auto instance = createPluginInstance(descriptor, error);
            ASSERT_TRUE(instance) << error;
            const json description = pluginDescriptionToJson(instance->describe());
            plugin["hasEditor"] = instance->hasEditor();
            plugin["parameters"] = description["parameters"];
            plugin["ports"] = description["ports"];
        }
        EXPECT_EQ(json::parse(result.out), expected);
    }
}

}  // namespace
}  // namespace vell::test
