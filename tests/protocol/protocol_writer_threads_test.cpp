/*
 * Lets several threads share one ProtocolWriter and then takes the captured output apart line by
 * line. Each line carries its thread and its running number, so a torn, lost or reordered line
 * shows up.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol_writer.h"

namespace vell {
namespace {

// Lines written at once from several threads come out whole, one per line.
TEST(ProtocolWriterThreads, LinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string filler(3000, 'x');  // longer than a pipe's atomic write
    ProtocolWriter writer;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing t while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) writer.event("line", {{"t", t}, {"i", i}, {"f", filler}});
        });
    }
    // Every thread must have finished before the capture ends, or late lines would be missed.
    for (auto& thread : threads) thread.join();
    std::istringstream lines(::testing::internal::GetCapturedStdout());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // With exceptions turned off, a torn line parses to a discarded value and fails the next
        // assertion.
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line.substr(0, 80);
        const auto t = parsed["t"].get<std::size_t>();
        EXPECT_EQ(parsed["i"].get<int>(), next[t]++) << "lines of one thread stay in order";
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vell
