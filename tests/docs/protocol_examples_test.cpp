// Runs every example of the protocol reference (docs/protocol.md), of the
// README and of the example request files (examples/session) against the
// program, and compares
// what it answers with what they say, so that neither can drift from it.
//
// The reference marks its examples as fenced blocks:
//   ```session [windowed] [audio] [pcm] [no-descriptor-3]
//                                         requests to one fresh session (pcm:
//                                         half a second of PCM on descriptor 3)
//   ```render                             a render request file and its output
//   ```command                            one command line and its output
// Inside them "> " starts a line sent to the session, "< " a line it writes
// to standard output (in order), "! " a line it writes to standard error (in
// any order), "$ " the command run, "(wait N ms)" a pause before the next
// request and "(exit status N)" the expected status (0 otherwise). In an
// expected line the string "…" stands for any value: the reference marks
// the fields that vary between runs that way; everything else must match
// exactly. An example file NAME.jsonl is a session's requests; NAME.expected
// beside it holds the "< " and "! " lines and the block options.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/test_plugins.h"
#include "support/child_process.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace vell::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kAnyValue = "\xE2\x80\xA6";  // "…"

struct Example {
    std::string name;     // a test name: file and line
    std::string where;    // file:line, for failure messages
    std::string kind;     // "session", "render" or "command"
    bool windowed = false;
    bool audio = false;
    bool pcm = false;
    bool fd3Closed = false;
    std::vector<std::string> input;     // requests, request file lines, or the command
    std::vector<std::string> expected;  // standard-output lines
    std::vector<std::string> logged;    // standard-error lines
    int exitStatus = 0;
};

// gtest prints a parameter this way in test lists and failures.
void PrintTo(const Example& example, std::ostream* out) { *out << example.where; }

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string testName(const std::string& file, std::size_t line) {
    std::string name = file + "_line_" + std::to_string(line);
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// One line of a block body; false when it is none of the marked kinds.
bool readMarkedLine(const std::string& line, Example& example) {
    if (startsWith(line, "> ") || startsWith(line, "$ ")) {
        example.input.push_back(line.substr(2));
    } else if (startsWith(line, "< ")) {
        example.expected.push_back(line.substr(2));
    } else if (startsWith(line, "! ")) {
        example.logged.push_back(line.substr(2));
    } else if (startsWith(line, "(wait ") || line.empty()) {
        if (!line.empty()) example.input.push_back(line);
    } else if (startsWith(line, "(exit status ")) {
        example.exitStatus = std::stoi(line.substr(13));
    } else {
        return false;
    }
    return true;
}

void readOptions(std::istringstream options, Example& example) {
    for (std::string word; options >> word;) {
        example.windowed = example.windowed || word == "windowed";
        example.audio = example.audio || word == "audio";
        example.pcm = example.pcm || word == "pcm";
        example.fd3Closed = example.fd3Closed || word == "no-descriptor-3";
    }
}

// The marked blocks of one Markdown file of the source tree.
std::vector<Example> markdownExamples(const std::string& file) {
    std::vector<Example> examples;
    const std::vector<std::string> lines = splitLines(readFile(fs::path(VELL_SOURCE_DIR) / file));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream info(lines[i].substr(std::min<std::size_t>(3, lines[i].size())));
        std::string kind;
        info >> kind;
        if (!startsWith(lines[i], "```") || (kind != "session" && kind != "render" && kind != "command")) continue;
        Example example;
        example.kind = kind;
        example.name = testName(fs::path(file).filename().string(), i + 1);
        example.where = file + ":" + std::to_string(i + 1);
        readOptions(std::move(info), example);
        for (++i; i < lines.size() && !startsWith(lines[i], "```"); ++i) {
            // A render block's request file is the lines that carry no mark.
            if (!readMarkedLine(lines[i], example)) {
                if (kind == "render") {
                    example.input.push_back(lines[i]);
                } else {
                    example.input.push_back("(unmarked line) " + lines[i]);
                }
            }
        }
        examples.push_back(std::move(example));
    }
    return examples;
}

std::vector<Example> exampleFiles() {
    std::vector<Example> examples;
    const fs::path folder = fs::path(VELL_SOURCE_DIR) / "examples/session";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        Example example;
        example.kind = "session";
        example.name = testName(file.stem().string(), 1);
        example.where = "examples/session/" + file.filename().string();
        for (const std::string& line : splitLines(readFile(file))) {
            if (!line.empty()) example.input.push_back(line);
        }
        fs::path expected = file;
        expected.replace_extension(".expected");
        const std::vector<std::string> lines = splitLines(readFile(expected));
        if (lines.empty()) {
            example.input.push_back("(unmarked line) no " + expected.filename().string() + " beside it");
        } else if (startsWith(lines.front(), "options:")) {
            readOptions(std::istringstream(lines.front().substr(8)), example);
        }
        for (std::size_t i = startsWith(lines.empty() ? "" : lines.front(), "options:") ? 1 : 0; i < lines.size(); ++i) {
            if (!readMarkedLine(lines[i], example)) example.expected.push_back("(unmarked line) " + lines[i]);
        }
        examples.push_back(std::move(example));
    }
    return examples;
}

std::vector<Example> referenceExamples() { return markdownExamples("docs/protocol.md"); }

std::vector<Example> allExamples() {
    std::vector<Example> examples = referenceExamples();
    for (Example& example : markdownExamples("README.md")) examples.push_back(std::move(example));
    for (Example& example : exampleFiles()) examples.push_back(std::move(example));
    return examples;
}

// The paths the examples name, filled in for this build.
std::string fillIn(const std::string& text, const std::string& outDir) {
    return replaceAll(replaceAll(text, "@PLUGIN_DIR@", testplugins::pluginDirectory()), "@OUT_DIR@", outDir);
}

// Whether `actual` is what `expected` describes: equal, with "…" matching
// any value (but the key must be there).
bool matches(const json& expected, const json& actual) {
    if (expected.is_string() && expected.get_ref<const std::string&>() == kAnyValue) return true;
    if (expected.is_object()) {
        if (!actual.is_object() || expected.size() != actual.size()) return false;
        for (const auto& [key, value] : expected.items()) {
            const auto found = actual.find(key);
            if (found == actual.end() || !matches(value, *found)) return false;
        }
        return true;
    }
    if (expected.is_array()) {
        if (!actual.is_array() || expected.size() != actual.size()) return false;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (!matches(expected[i], actual[i])) return false;
        }
        return true;
    }
    return expected == actual;
}

// A line matches as JSON when the expected line is JSON, else as text.
bool lineMatches(const std::string& expected, const std::string& actual) {
    const json wanted = json::parse(expected, nullptr, false);
    if (wanted.is_discarded()) return expected == actual;
    const json got = json::parse(actual, nullptr, false);
    return !got.is_discarded() && matches(wanted, got);
}

void compareOutput(const Example& example, const std::string& out, const std::string& err,
                   const std::string& outDir) {
    const std::vector<std::string> lines = splitLines(out);
    std::ostringstream report;
    bool same = lines.size() == example.expected.size();
    for (std::size_t i = 0; i < std::max(lines.size(), example.expected.size()); ++i) {
        const std::string wanted = i < example.expected.size() ? fillIn(example.expected[i], outDir) : "(nothing)";
        const std::string got = i < lines.size() ? lines[i] : "(nothing)";
        const bool ok = i < lines.size() && i < example.expected.size() && lineMatches(wanted, got);
        same = same && ok;
        if (!ok) report << "line " << i + 1 << "\n  documented: " << wanted << "\n  program:    " << got << "\n";
    }
    EXPECT_TRUE(same) << example.where << ": the output differs\n" << report.str() << "standard error:\n" << err;
    const std::vector<std::string> errLines = splitLines(err);
    for (const std::string& logged : example.logged) {
        const std::string wanted = fillIn(logged, outDir);
        const bool found = std::any_of(errLines.begin(), errLines.end(),
                                       [&](const std::string& line) { return lineMatches(wanted, line); });
        EXPECT_TRUE(found) << example.where << ": no log line " << wanted << "\nstandard error:\n" << err;
    }
}

class ProtocolExamples : public ::testing::TestWithParam<Example> {};

void runSession(const Example& example, const std::string& outDir) {
    std::vector<std::string> argv{hostExecutable(), "session"};
    if (!example.windowed) argv.push_back("--headless");
    ChildProcess::Options options;
    options.argv = argv;
    options.pipeFd3 = example.pcm;
    options.fd3Closed = example.fd3Closed;

    std::unique_ptr<Xvfb> display;
    if (example.windowed) {
        display = std::make_unique<Xvfb>();
        ASSERT_TRUE(display->ready()) << display->error();
    }
    std::unique_ptr<JackServer> server;
    std::optional<JackTestLock> lock;
    if (example.audio) {
        server = std::make_unique<JackServer>();
        ASSERT_TRUE(server->start()) << server->output();
        options.env.push_back("JACK_DEFAULT_SERVER=" + server->name());
    } else {
        // A session that opens the device finds no server rather than another test's.
        lock.emplace();
        options.env.push_back("JACK_DEFAULT_SERVER=vell-absent-server");
    }
    ChildProcess child(options);
    ASSERT_TRUE(child.started());
    if (example.pcm) {
        // Half a second of a steady 0.25 on both channels, stamped from the
        // application clock's zero on (the examples anchor the clock there).
        for (int packet = 0; packet < 24; ++packet) {
            std::vector<char> bytes(12 + 1000 * 8);
            const std::uint32_t frames = 1000;
            const double pageMs = packet * 1000.0 / 48.0;
            std::memcpy(bytes.data(), &frames, 4);
            std::memcpy(bytes.data() + 4, &pageMs, 8);
            const float sample = 0.25f;
            for (std::size_t i = 0; i < 2000; ++i) std::memcpy(bytes.data() + 12 + i * 4, &sample, 4);
            ASSERT_TRUE(child.writeFd3(bytes.data(), bytes.size()));
        }
    }
    for (const std::string& line : example.input) {
        ASSERT_FALSE(startsWith(line, "(unmarked line)")) << example.where << ": " << line;
        if (startsWith(line, "(wait ")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
            continue;
        }
        ASSERT_TRUE(child.writeStdin(fillIn(line, outDir) + "\n"));
    }
    child.closeStdin();
    const int status = child.wait(30s);
    const std::string out = child.pendingOut();
    EXPECT_EQ(status, example.exitStatus) << example.where << "\n" << child.errText();
    compareOutput(example, out, child.errText(), outDir);
}

TEST_P(ProtocolExamples, TheProgramAnswersAsDocumented) {
    const Example& example = GetParam();
    SCOPED_TRACE(example.where);
    for (const std::string& line : example.expected) {
        ASSERT_FALSE(startsWith(line, "(unmarked line)")) << example.where << ": " << line;
    }
    TempDir dir;
    const std::string& outDir = dir.path();
    if (example.kind == "session") return runSession(example, outDir);

    std::vector<std::string> argv;
    if (example.kind == "render") {
        std::string request;
        for (const std::string& line : example.input) {
            ASSERT_FALSE(startsWith(line, "(unmarked line)")) << line;
            request += fillIn(line, outDir) + "\n";
        }
        const std::string requestPath = dir / "request.json";
        std::ofstream(requestPath) << request;
        argv = {hostExecutable(), "render", "--request", requestPath};
    } else {
        ASSERT_EQ(example.input.size(), 1u) << "a command block runs one command";
        std::istringstream words(fillIn(example.input.front(), outDir));
        std::string word;
        words >> word;
        ASSERT_EQ(word, "vell-plugin-host");
        argv.push_back(hostExecutable());
        while (words >> word) argv.push_back(word);
    }
    const ProcessResult result = runProcess(argv, {}, 60s);
    EXPECT_EQ(result.exitStatus, example.exitStatus) << result.err;
    compareOutput(example, result.out, result.err, outDir);
}

INSTANTIATE_TEST_SUITE_P(Documented, ProtocolExamples, ::testing::ValuesIn(allExamples()),
                         [](const ::testing::TestParamInfo<Example>& testInfo) { return testInfo.param.name; });

// Every operation and engine action the program knows has an example in the
// reference, so a new one cannot go undocumented.
TEST(ProtocolReference, ShowsEveryOperationAndEngineAction) {
    std::string sent;
    for (const Example& example : referenceExamples()) {
        for (const std::string& line : example.input) sent += line + "\n";
    }
    for (const char* op : {"engine", "hello", "load", "getState", "unload", "setState", "openEditor", "closeEditor",
                           "clock", "transport", "midi", "midiNow", "cancel", "shutdown"}) {
        EXPECT_NE(sent.find("\"op\":\"" + std::string(op) + "\""), std::string::npos) << op;
    }
    for (const char* action : {"graph", "setAudioActive", "poll", "describe", "parameter", "convertParameter"}) {
        EXPECT_NE(sent.find("\"action\":\"" + std::string(action) + "\""), std::string::npos) << action;
    }
    EXPECT_FALSE(exampleFiles().empty());
}

}  // namespace
}  // namespace vell::test
