#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/help_text.h"
#include "support/child_process.h"

namespace vell::test {
namespace {

const std::string kUsage =
    "usage: vell-plugin-host <session | scan --format <vst3> [--path <bundle>] | "
    "render --request <file.json> | version>\n";

struct CommandCase {
    std::vector<std::string> arguments;
    int exitStatus;
    std::string out;
    std::string err;
};

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, ExitStatusAndStreams) {
    const CommandCase& c = GetParam();
    std::vector<std::string> argv{hostExecutable()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = runProcess(argv);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLine,
    ::testing::Values(CommandCase{{}, 2, "", kUsage},
                      CommandCase{{"version"}, 0, "1.0.0\n", ""},
                      CommandCase{{"version", "--anything", "else"}, 0, "1.0.0\n", ""},
                      CommandCase{{"Version"}, 2, "", kUsage},
                      CommandCase{{"versions"}, 2, "", kUsage},
                      CommandCase{{""}, 2, "", kUsage},
                      CommandCase{{"--version"}, 0, "1.0.0\n", ""},
                      CommandCase{{"--Help"}, 2, "", kUsage},
                      CommandCase{{"help", "bogus"}, 2, "", kUsage},
                      CommandCase{{"help", "version"}, 2, "", kUsage},
                      // --jobs is refused before the request file is read.
                      CommandCase{{"render", "--jobs", "0"}, 2, "", kUsage},
                      CommandCase{{"render", "--request", "x.json", "--jobs", "257"}, 2, "", kUsage},
                      CommandCase{{"render", "--jobs", "-1"}, 2, "", kUsage},
                      CommandCase{{"render", "--jobs", "+4"}, 2, "", kUsage},
                      CommandCase{{"render", "--jobs", "2.5"}, 2, "", kUsage},
                      CommandCase{{"render", "--jobs", "four"}, 2, "", kUsage},
                      CommandCase{{"render", "--jobs", ""}, 2, "", kUsage},
                      CommandCase{{"render", "--jobs", "99999999999999999999999"}, 2, "", kUsage},
                      CommandCase{{"render", "--request", "x.json", "--jobs"}, 2, "", kUsage}));

struct HelpCase {
    std::vector<std::string> arguments;
    std::string mode;  // whose help text is printed
};

class HelpRequest : public ::testing::TestWithParam<HelpCase> {};

// Help goes to standard output with status 0, so that it can be paged or
// piped; the mode's own text when a mode asks for it.
TEST_P(HelpRequest, PrintsTheTextOfTheModeAsked) {
    const HelpCase& c = GetParam();
    std::vector<std::string> argv{hostExecutable()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = runProcess(argv);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, std::string(helpText(c.mode)));
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Words, HelpRequest,
    ::testing::Values(HelpCase{{"--help"}, ""}, HelpCase{{"-h"}, ""}, HelpCase{{"help"}, ""},
                      HelpCase{{"help", "session"}, "session"}, HelpCase{{"session", "--help"}, "session"},
                      HelpCase{{"session", "--headless", "-h"}, "session"}, HelpCase{{"scan", "-h"}, "scan"},
                      HelpCase{{"scan", "--format", "vst3", "--path", "x", "--help"}, "scan"},
                      HelpCase{{"render", "--help"}, "render"}, HelpCase{{"help", "render"}, "render"}));

// An option's value is never taken for a help request.
TEST(HelpRequestValue, AnOptionValueSpelledLikeHelpIsAValue) {
    const ProcessResult result = runProcess({hostExecutable(), "render", "--request", "--help"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "{\"code\":\"invalid\",\"message\":\"cannot open request file\",\"ok\":false}\n");
}

// The program's help says where the reference is and names every mode and the log setting.
TEST(HelpText, NamesTheModesTheLogLevelsAndTheReference) {
    const std::string text(helpText(""));
    for (const char* word : {"session", "scan", "render", "version", "VELL_LOG", "docs/protocol.md",
                             "share/doc/vell-plugin-host/protocol.md", "--headless"}) {
        EXPECT_NE(text.find(word), std::string::npos) << word;
    }
    EXPECT_TRUE(helpText("version").empty());
}

TEST(CommandLineUsage, IsExactly116Bytes) { EXPECT_EQ(kUsage.size(), 116u); }

}  // namespace
}  // namespace vell::test
