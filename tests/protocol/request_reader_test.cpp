/*
 * Drives the request reader with whole input texts held in string streams. Each line ends up in
 * one of three ways: handed on as a request, reported as invalid, or skipped because it is empty.
 * Most tests put a good request after the bad line, since one refused line must not stop the
 * reading or swallow its successor. The identifier rules are tested apart from the stream, on
 * parsed requests.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "protocol/json_depth.h"

#include "protocol/request_reader.h"

namespace vell {
namespace {

struct IdCase {
    const char* request;
    std::int64_t id;
};

class RequestIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(RequestIds, FollowTheIdentifierRules) {
    EXPECT_EQ(requestId(nlohmann::json::parse(GetParam().request)), GetParam().id)
        << GetParam().request;
}

// Anything but a JSON integer gives -1, even 7.0, which parses as floating point. Unsigned values
// beyond the signed range wrap: 2^63 becomes the smallest integer, and 2^64 - 1 becomes -1, the
// same as a missing id.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestIds,
    ::testing::Values(IdCase{R"({"id":7})", 7}, IdCase{R"({"id":0})", 0},
                      IdCase{R"({"id":-5})", -5}, IdCase{R"({})", -1},
                      IdCase{R"({"id":"7"})", -1}, IdCase{R"({"id":7.5})", -1},
                      IdCase{R"({"id":7.0})", -1}, IdCase{R"({"id":null})", -1},
                      IdCase{R"({"id":true})", -1},
                      IdCase{R"({"id":9223372036854775807})", 9223372036854775807},
                      IdCase{R"({"id":9223372036854775808})", -9223372036854775807 - 1},
                      IdCase{R"({"id":18446744073709551615})", -1}));

struct Collected {
    std::vector<nlohmann::json> requests;
    std::vector<std::string> invalid;
};

// Sorts the outcome of a whole input into two lists. Order is kept within each list, but not
// between them.
Collected readAll(const std::string& input) {
    Collected c;
    std::istringstream stream(input);
    readRequests(
        stream, [&](const nlohmann::json& r) { c.requests.push_back(r); },
        [&](const std::string& line) { c.invalid.push_back(line); });
    return c;
}

TEST(ReadRequests, SkipsEmptyLinesAndHandsOnNonObjects) {
    // Only the line with no characters at all is skipped; one of three spaces is reported. The
    // carriage return before the last newline is JSON white space and does no harm.
    const Collected c = readAll("{\"op\":\"a\"}\n\n   \n[1,2]\n{bad\n\"text\"\n{\"op\":\"b\"}\r\n");
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(c.requests[0]["op"], "a");
    EXPECT_EQ(c.requests[1]["op"], "b");
    EXPECT_EQ(c.invalid, (std::vector<std::string>{"   ", "[1,2]", "{bad", "\"text\""}));
}

TEST(ReadRequests, ProcessesALastLineWithoutNewline) {
    const Collected c = readAll("{\"op\":\"a\"}\n{\"op\":\"last\"}");
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(c.requests[1]["op"], "last");
}

TEST(ReadRequests, DoesNotAcceptComments) {
    // The object before the comment is not rescued: the line counts as a whole.
    const Collected c = readAll("{\"op\":\"a\"} // note\n");
    EXPECT_TRUE(c.requests.empty());
    EXPECT_EQ(c.invalid.size(), 1u);
}

// `depth` arrays around a value inside an object: the object adds a level.
std::string nested(std::size_t depth, const std::string& inner = "0") {
    // The result nests depth + 1 levels, so kMaxJsonDepth - 1 arrays reach the limit exactly and
    // are the deepest accepted.
    return "{\"op\":\"a\",\"x\":" + std::string(depth, '[') + inner + std::string(depth, ']') + "}";
}

// A line the parser would cut short at a NUL, or that nests past the limit,
// is refused whole; brackets inside strings are text, not nesting.
TEST(ReadRequests, RefusesLinesWithANulOrNestedPastTheLimit) {
    using namespace std::string_literals;
    struct Case {
        std::string line;
        bool accepted;
    };
    // The s suffix keeps the text after the NUL, where a plain literal would end. In the nested
    // string case the escaped quote must not close the string, or the brace after it would count
    // as nesting.
    const Case cases[] = {
        {"{\"op\":\"a\"}\0{\"op\":\"b\"}"s, false},
        {"{\"op\":\"a\0b\"}"s, false},
        {nested(kMaxJsonDepth - 1), true},
        {nested(kMaxJsonDepth), false},
        {nested(300000), false},
        {nested(2, "\"" + std::string(5000, '[') + "\\\"{\""), true},
        {"{\"op\":\"a\",\"x\":\"" + std::string(5000, '{') + "\"}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        // The extra request shows that reading resumes at the next line, whichever way the case
        // went.
        const Collected collected = readAll(c.line + "\n{\"op\":\"next\"}\n");
        ASSERT_EQ(collected.requests.size(), c.accepted ? 2u : 1u);
        EXPECT_EQ(collected.requests.back()["op"], "next");
        EXPECT_EQ(collected.invalid.size(), c.accepted ? 0u : 1u);
        if (!c.accepted) {
            // The report must hold the full line, including what follows a NUL.
            EXPECT_EQ(collected.invalid.front(), c.line);
        }
    }
}

// A line past the limit is skipped to its end, reported by its start, and
// the next line is read as usual.
TEST(ReadRequests, SkipsLinesLongerThanTheLimit) {
    // The padding alone fills the limit, so the text around it pushes the line over.
    const std::string overLimit = "{\"op\":\"a\",\"pad\":\"" + std::string(kMaxRequestLineBytes, 'x') + "\"}";
    const Collected c = readAll("{\"op\":\"first\"}\n" + overLimit + "\n{\"op\":\"next\"}");
    ASSERT_EQ(c.requests.size(), 2u);
    EXPECT_EQ(c.requests[0]["op"], "first");
    EXPECT_EQ(c.requests[1]["op"], "next");
    ASSERT_EQ(c.invalid.size(), 1u);
    // The report quotes the first 1024 bytes only, so a huge line does not come back at full
    // length.
    EXPECT_EQ(c.invalid[0], overLimit.substr(0, 1024) + "... (longer than " +
                                std::to_string(kMaxRequestLineBytes) + " bytes)");
}

}  // namespace
}  // namespace vell
