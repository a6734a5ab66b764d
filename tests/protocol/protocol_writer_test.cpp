/*
 * Compares the exact text that ProtocolWriter prints to standard output, and that serializeLine
 * returns, with the expected lines. Members come out sorted by name whatever order they were given
 * in, so whole lines can be compared as strings.
 */
#include <gtest/gtest.h>

#include "protocol/protocol_writer.h"

namespace vell {
namespace {

using nlohmann::json;

// The writer has no return value to inspect, so standard output is redirected around the one call.
// The result includes the closing newline.
std::string captureLine(const std::function<void(ProtocolWriter&)>& write) {
    ProtocolWriter writer;
    ::testing::internal::CaptureStdout();
    write(writer);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ProtocolWriter, SuccessLineHasIdOkResult) {
    EXPECT_EQ(captureLine([](ProtocolWriter& w) { w.ok(7, {{"b", 1}, {"a", 2}}); }),
              "{\"id\":7,\"ok\":true,\"result\":{\"a\":2,\"b\":1}}\n");
    EXPECT_EQ(captureLine([](ProtocolWriter& w) { w.ok(-1, json::object()); }),
              "{\"id\":-1,\"ok\":true,\"result\":{}}\n");
}

TEST(ProtocolWriter, FailureLineIsFlatWithFourMembersInOrder) {
    EXPECT_EQ(captureLine([](ProtocolWriter& w) { w.fail(7, "invalid", "op must be a string"); }),
              "{\"code\":\"invalid\",\"id\":7,\"message\":\"op must be a string\",\"ok\":false}\n");
}

TEST(ProtocolWriter, EventNameReplacesPayloadEventAndNonObjectsAreDropped) {
    EXPECT_EQ(captureLine([](ProtocolWriter& w) { w.event("editorClosed", {{"slot", "a"}}); }),
              "{\"event\":\"editorClosed\",\"slot\":\"a\"}\n");
    // The payload's own "event" must lose to the name passed as the argument, or a reader would
    // take the line for another event.
    EXPECT_EQ(captureLine([](ProtocolWriter& w) {
                  w.event("audio", {{"event", "other"}, {"x", 1}});
              }),
              "{\"event\":\"audio\",\"x\":1}\n");
    // Only the array payload is dropped; the event itself is still announced.
    EXPECT_EQ(captureLine([](ProtocolWriter& w) { w.event("tick", json::array({1, 2})); }),
              "{\"event\":\"tick\"}\n");
}

TEST(SerializeLine, IsCompactSortedRawUtf8) {
    json value = {{"z", 1}, {"a", "\xC3\xA9/"}, {"m", json::array({true, nullptr})}};
    EXPECT_EQ(serializeLine(value), "{\"a\":\"\xC3\xA9/\",\"m\":[true,null],\"z\":1}");
}

TEST(SerializeLine, ReplacesInvalidUtf8) {
    // The literal is split because \xFFb would be read as one hex escape, b being a hex digit.
    EXPECT_EQ(serializeLine(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(SerializeLine, WritesNumbersAndEscapesAsTheWireExpects) {
    // The .0 stays, so the number still reads back as floating point.
    EXPECT_EQ(serializeLine(json(48000.0)), "48000.0");
    EXPECT_EQ(serializeLine(json(0.1)), "0.1");
    EXPECT_EQ(serializeLine(json(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(serializeLine(json(std::string("q\"b\\\n\t\x01", 7))), "\"q\\\"b\\\\\\n\\t\\u0001\"");
}

}  // namespace
}  // namespace vell
