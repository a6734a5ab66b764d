/*
 * Runs the host executable's scan command in a child process and checks its exit status, its
 * single line of JSON and, in most tests, its standard error. The expected list comes from a
 * different source for each kind of bundle: the bundle's own factory loaded into the test process,
 * literal values for the fake modules, or the catalogue of the project's test plug-ins. Wrong
 * arguments and unloadable bundles are covered as well. For the unloadable ones the in-process
 * loader supplies the message that the child has to repeat.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pluginterfaces/base/ipluginbase.h>

#include "vst3/hosting/fake_modules.h"
#include "vst3/hosting/module.h"
#include "vst3/zam_bundles.h"
#include "plugins/test_plugins.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

// Each argument stays a separate element behind the executable and "scan", so a case can hold an
// empty string or a trailing space without any quoting.
ProcessResult scan(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{hostExecutable(), "scan"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProcess(argv);
}

// The one line the scan wrote, parsed; fails the test unless standard output
// holds exactly one newline-terminated JSON line.
nlohmann::json onlyLine(const ProcessResult& result) {
    // The two checks work as a pair: a final newline and a newline count of one leave no room for
    // a second line or for unterminated text after the first.
    EXPECT_TRUE(result.out.ends_with('\n')) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so
    // the caller's comparison fails and the test run goes on.
    return nlohmann::json::parse(result.out, nullptr, false);
}

// Writes the 16 bytes in memory order as 32 upper-case digits.
std::string hex(const Steinberg::TUID id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // A plain char may be signed, and a negative value would index outside the digit table.
        // Through the cast a stored -85 becomes 171: 171 >> 4 is 10, giving 'A', and 171 & 15 is
        // 11, giving 'B'.
        const auto byte = static_cast<unsigned char>(id[i]);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// What the bundle's own factory lists, read straight through its
// interfaces rather than through the program's hosting helpers.
nlohmann::json listedByFactory(const std::string& bundle, const std::string& library) {
    // RTLD_NOW resolves every function symbol at load time, so an unresolved one shows up as a
    // null handle here and not as a crash in a later call.
    void* handle = dlopen(library.c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    // The result is then a null JSON value, which does not compare equal to any array of plug-ins.
    if (handle == nullptr) return {};
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
    auto exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
    // The last operand calls the module's entry function, and the && chain reaches it only once
    // all three symbols are found. The module has to be initialised this way before its factory is
    // requested.
    EXPECT_TRUE(entry && exit && getFactory && entry(handle));
    Steinberg::IPluginFactory* factory = getFactory();
    Steinberg::IPluginFactory2* factory2 = nullptr;
    // The second factory interface is needed because the basic class record carries no
    // sub-categories, vendor or version. A successful query adds a reference, which is released
    // separately below.
    factory->queryInterface(Steinberg::IPluginFactory2::iid, reinterpret_cast<void**>(&factory2));
    EXPECT_NE(factory2, nullptr);
    Steinberg::PFactoryInfo factoryInfo;
    // Read up front for its vendor, which stands in for any class that leaves its own vendor
    // empty.
    factory->getFactoryInfo(&factoryInfo);

    nlohmann::json plugins = nlohmann::json::array();
    for (Steinberg::int32 i = 0; factory2 != nullptr && i < factory->countClasses(); ++i) {
        Steinberg::PClassInfo2 info;
        EXPECT_EQ(factory2->getClassInfo2(i, &info), Steinberg::kResultOk);
        if (std::string(info.category) != "Audio Module Class") continue;
        // Bars at both ends let one search match whole entries only: "Fx|Instrument" becomes
        // "|Fx|Instrument|" and matches, while "InstrumentFx" becomes "|InstrumentFx|" and does
        // not.
        const std::string subCategories = "|" + std::string(info.subCategories) + "|";
        plugins.push_back({{"format", "vst3"},
                           {"isInstrument", subCategories.find("|Instrument|") != std::string::npos},
                           {"name", std::string(info.name)},
                           {"path", bundle},
                           {"uid", hex(info.cid)},
                           {"vendor", std::string(info.vendor[0] != 0 ? info.vendor : factoryInfo.vendor)},
                           {"version", std::string(info.version)}});
    }
    // The order of the teardown matters. Both references go first, because their release code
    // lives in the library, then the module's exit function runs, and only then is the library
    // closed. The list stays valid afterwards because it holds copies of the strings.
    if (factory2 != nullptr) factory2->release();
    factory->release();
    exit();
    dlclose(handle);
    return plugins;
}

class ScanZamBundle : public ::testing::TestWithParam<std::string> {};

TEST_P(ScanZamBundle, ListsTheAudioClassesTheFactoryLists) {
    const std::string bundle = zamBundlePath(GetParam());
    const ProcessResult result = scan({"--format", "vst3", "--path", bundle});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const nlohmann::json line = onlyLine(result);
    // A line that failed to parse is not an object either; stopping here keeps the key lookups
    // below from throwing.
    ASSERT_TRUE(line.is_object()) << result.out;
    EXPECT_EQ(line["ok"], true);

    std::string error;
    // The hosting helper serves only to locate the library inside the bundle; the classes
    // themselves are read by listedByFactory.
    const auto module = vell::vst3::Module::create(bundle, error);
    ASSERT_TRUE(module) << error;
    const nlohmann::json expected = listedByFactory(bundle, module->getLibraryPath());
    // Arrays compare element by element, so this also checks the number of classes and their
    // order.
    EXPECT_EQ(line["plugins"], expected);
    // Has to be fatal, since the next lines index the first element.
    ASSERT_EQ(line["plugins"].size(), 1u);
    EXPECT_EQ(line["plugins"][0]["vendor"], "Damien Zammit");
    EXPECT_EQ(line["plugins"][0]["name"], GetParam());
    // The plug-ins may print to standard error themselves; the scan does not.
    EXPECT_EQ(result.err.find("[vell-plugin-host]"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Bundles, ScanZamBundle, ::testing::ValuesIn(zamBundleNames()),
                         [](const auto& testInfo) { return testInfo.param; });

// The expected line is stored without its newline, which the test appends.
struct MisuseCase {
    std::vector<std::string> arguments;
    std::string line;
    int exitStatus;
};

// GoogleTest calls this to describe a parameter. The quotes make an empty argument or a trailing
// space visible in the output.
void PrintTo(const MisuseCase& c, std::ostream* out) {
    *out << "scan";
    for (const auto& argument : c.arguments) *out << " '" << argument << "'";
}

class ScanMisuse : public ::testing::TestWithParam<MisuseCase> {};

// Compares the raw text and not parsed JSON, so key order and spacing count too.
TEST_P(ScanMisuse, WritesTheFailureLineAndStatus) {
    const ProcessResult result = scan(GetParam().arguments);
    EXPECT_EQ(result.out, GetParam().line + "\n");
    EXPECT_EQ(result.exitStatus, GetParam().exitStatus);
    EXPECT_EQ(result.err, "");
}

// The two failures differ in status as well as in text: a bad format ends with 2, a missing path
// with 1.
const std::string kUnknownFormat = R"({"code":"invalid","message":"unknown --format","ok":false})";
const std::string kPathRequired =
    R"({"code":"load-failed","message":"--path is required","ok":false})";
const std::string kZamComp = zamBundlePath("ZamComp");

// With no arguments both flags are missing, yet the format is the one reported, so it is judged
// before the path. The match is exact: "VST3" and "vst3 " are both refused. A flag in last place
// has no value and counts as missing, and an empty path is treated the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanMisuse,
    ::testing::Values(
        MisuseCase{{}, kUnknownFormat, 2},
        MisuseCase{{"--path", kZamComp}, kUnknownFormat, 2},
        MisuseCase{{"--format"}, kUnknownFormat, 2},
        MisuseCase{{"--format", "", "--path", kZamComp}, kUnknownFormat, 2},
        MisuseCase{{"--format", "VST3", "--path", kZamComp}, kUnknownFormat, 2},
        MisuseCase{{"--format", "vst3 ", "--path", kZamComp}, kUnknownFormat, 2},
        MisuseCase{{"--path", kZamComp, "--format"}, kUnknownFormat, 2},
        // The value of a flag is the next argument, whatever it looks like.
        MisuseCase{{"--format", "--path", "vst3"}, kUnknownFormat, 2},
        MisuseCase{{"--format", "vst3", "--path"}, kPathRequired, 1},
        MisuseCase{{"--format", "vst3", "--path", ""}, kPathRequired, 1},
        MisuseCase{{"--format", "vst3", "--details", "--path", ""}, kPathRequired, 1},
        // Only the first occurrence of a flag counts.
        MisuseCase{{"--format", "vst3", "--path", "", "--path", kZamComp}, kPathRequired, 1},
        MisuseCase{{"--format", "vst3", "--format", "au", "--path", ""}, kPathRequired, 1}));

// Bundles that cannot be loaded end in the loader's own text, with status 1
// and no crash.
TEST(ScanBadBundle, ReportsTheLoadersTextAsLoadFailed) {
    TempDir dir;
    // Opening and closing the stream leaves a file of zero bytes, which exists but is too short to
    // be a library.
    std::ofstream(dir / "empty.so").close();
    std::filesystem::create_directories(dir / "NoContents.vst3");
    // This one has a Contents folder but no library folder in it, so it gets past the check that
    // stops NoContents.vst3.
    std::filesystem::create_directories(dir / "NoLibrary.vst3/Contents/Resources");
    struct Case {
        std::string path;
        std::string fragment;  // part of the reason, as the loader words it
    };
    const std::vector<Case> cases = {
        {dir / "missing.vst3", "No such file or directory"},
        {dir / "empty.so", "file too short"},
        {dir / "NoContents.vst3", "without a Contents folder"},
        {dir / "NoLibrary.vst3", "no Contents/"},
        {fakeModule("fake_module_without_factory"), "undefined symbol: GetPluginFactory"},
        {makeBundle(dir.path(), "Plain", fakeModule("fake_module_plain")),
         "undefined symbol: ModuleEntry"},
        {fakeModule("fake_module_entry_fails"), "ModuleEntry returned false"},
        {fakeModule("fake_module_null_factory"), "GetPluginFactory returned no factory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string loaderText;
        // The same loader runs in the test process first to obtain its text. The path and the
        // fragment pin down what that text says, and the comparison below then requires the scan
        // to pass it on unchanged.
        EXPECT_FALSE(vell::vst3::Module::create(c.path, loaderText));
        EXPECT_NE(loaderText.find(c.path), std::string::npos) << loaderText;
        EXPECT_NE(loaderText.find(c.fragment), std::string::npos) << loaderText;

        const ProcessResult result = scan({"--format", "vst3", "--path", c.path});
        EXPECT_EQ(result.exitStatus, 1);
        const nlohmann::json expected = {
            {"code", "load-failed"}, {"message", loaderText}, {"ok", false}};
        EXPECT_EQ(onlyLine(result), expected);
        EXPECT_EQ(result.err, "");
    }
}

// Audio classes in factory order, all with the path as given, the factory's
// vendor where a class has none, the instrument flag only for an exact
// "Instrument" sub-category; the controller class is not listed.
TEST(ScanFakeBundle, ListsAudioClassesInFactoryOrder) {
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Fake", fakeModule("fake_module_complete"));
    const ProcessResult result = scan({"--format", "vst3", "--path", bundle});
    EXPECT_EQ(result.exitStatus, 0);
    // A braced list of key and value pairs becomes an object, and a list of such objects becomes
    // an array, hence the extra braces around the two plug-ins.
    const nlohmann::json expected = {
        {"ok", true},
        {"plugins",
         {{{"format", "vst3"}, {"isInstrument", true}, {"name", "Fake Synth"}, {"path", bundle},
           {"uid", "00112233445566778899AABBCCDDEEFF"}, {"vendor", "Fake Module Maker"},
           {"version", "1.2.3"}},
          {{"format", "vst3"}, {"isInstrument", false}, {"name", "Fake Effect"}, {"path", bundle},
           {"uid", "FFEEDDCCBBAA99887766554433221100"}, {"vendor", "Other Maker"},
           {"version", "0.9"}}}}};
    EXPECT_EQ(onlyLine(result), expected);
}

// A bundle whose factory has no audio class is scanned successfully.
TEST(ScanFakeBundle, ModuleWithoutAudioClassesGivesAnEmptyList) {
    TempDir dir;
    const std::string bundle =
        makeBundle(dir.path(), "Controllers", fakeModule("fake_module_controllers_only"));
    const ProcessResult result = scan({"--format", "vst3", "--path", bundle});
    EXPECT_EQ(result.exitStatus, 0);
    // Checked as raw text, so the empty list must be written as [] and not as null or left out.
    EXPECT_EQ(result.out, "{\"ok\":true,\"plugins\":[]}\n");
}

// The project's own bundles, scanned by the real executable, list exactly the
// audio classes of their catalogue in factory order.
class ScanTestBundle : public ::testing::TestWithParam<testplugins::BundleContents> {};

TEST_P(ScanTestBundle, ListsTheCataloguedAudioClasses) {
    const std::string bundle = testplugins::bundlePath(GetParam().bundle);
    const ProcessResult result = scan({"--format", "vst3", "--path", bundle});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // Starts as an explicit array because a default JSON value is null, which would not match the
    // empty list of a bundle without audio classes.
    nlohmann::json expected = nlohmann::json::array();
    for (const testplugins::ClassInfo* c : GetParam().classes) {
        if (std::string(c->category) != testplugins::kAudioModuleClass) continue;
        const std::string subCategories = "|" + std::string(c->subCategories) + "|";
        expected.push_back({{"format", "vst3"},
                            {"isInstrument", subCategories.find("|Instrument|") != std::string::npos},
                            {"name", c->name},
                            {"path", bundle},
                            {"uid", c->uid()},
                            {"vendor", *c->vendor != 0 ? c->vendor : testplugins::kFactoryVendor},
                            {"version", c->version}});
    }
    // Compares the whole object, so an additional key in the line fails the test as well.
    EXPECT_EQ(onlyLine(result), (nlohmann::json{{"ok", true}, {"plugins", expected}}));
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Bundles, ScanTestBundle, ::testing::ValuesIn(testplugins::kBundleContents),
                         [](const auto& testInfo) { return std::string(testInfo.param.bundle); });

// The instrument built with another framework: one object that is both halves.
TEST(ScanDpfBundle, IsOneInstrumentClass) {
    const std::string bundle = testplugins::bundlePath(testplugins::kDpfSynthBundle);
    const ProcessResult result = scan({"--format", "vst3", "--path", bundle});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const nlohmann::json line = onlyLine(result);
    // A separate entry for the controller half would make this two. The check is fatal because the
    // lines below index the first entry.
    ASSERT_EQ(line["plugins"].size(), 1u) << result.out;
    EXPECT_EQ(line["plugins"][0]["uid"], testplugins::kDpfSynthUid);
    EXPECT_EQ(line["plugins"][0]["name"], testplugins::kDpfSynthName);
    EXPECT_EQ(line["plugins"][0]["isInstrument"], true);
}

}  // namespace
}  // namespace vell::test
