#include <gtest/gtest.h>

#include <string>
#include <vector>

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
                      CommandCase{{"--help"}, 2, "", kUsage}));

TEST(CommandLineUsage, IsExactly116Bytes) { EXPECT_EQ(kUsage.size(), 116u); }

}  // namespace
}  // namespace vell::test
