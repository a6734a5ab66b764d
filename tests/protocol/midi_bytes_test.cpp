/*
 * Runs parseMidiBytes over a table of JSON texts. An accepted list must fill the message
 * completely, and a refused one must leave it exactly as it was, so each case starts from a
 * message with recognisable old content.
 */
#include <gtest/gtest.h>

#include "protocol/midi_bytes.h"

namespace vell {
namespace {

struct MidiCase {
    const char* json;
    bool ok;
    std::uint8_t size;  // expected count when accepted
};

class MidiBytesCases : public ::testing::TestWithParam<MidiCase> {};

TEST_P(MidiBytesCases, AcceptsOnlyWholeChannelVoiceMessages) {
    const MidiCase& c = GetParam();
    MidiMessage message;
    // None of these values is what a successful parse may leave by accident: a size of 7 and an
    // offset of 99 must both be replaced.
    message.bytes = {1, 2, 3};
    message.size = 7;
    message.sampleOffset = 99;
    const MidiMessage before = message;
    ASSERT_EQ(parseMidiBytes(nlohmann::json::parse(c.json), message), c.ok) << c.json;
    if (!c.ok) {
        EXPECT_EQ(message.bytes, before.bytes);
        EXPECT_EQ(message.size, before.size);
        EXPECT_EQ(message.sampleOffset, before.sampleOffset);
        return;
    }
    const auto list = nlohmann::json::parse(c.json);
    EXPECT_EQ(message.size, c.size);
    EXPECT_EQ(message.sampleOffset, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        // Bytes past the end of the list must be zeroed: [192, 5] has to overwrite the old third
        // byte 3 with 0.
        EXPECT_EQ(message.bytes[i], i < list.size() ? list[i].get<int>() : 0) << i;
    }
}

// The status byte decides the length: 192 to 223 take one data byte, the other accepted ones from
// 128 to 239 take two. Data bytes end at 127. Numbers must be JSON integers, so 144.0 is refused,
// and 18446744073709551615 must not wrap into range.
INSTANTIATE_TEST_SUITE_P(
    Lists, MidiBytesCases,
    ::testing::Values(MidiCase{"[144, 60, 100]", true, 3}, MidiCase{"[128, 60, 0]", true, 3},
                      MidiCase{"[176, 7, 127]", true, 3}, MidiCase{"[239, 127, 127]", true, 3},
                      MidiCase{"[192, 5]", true, 2}, MidiCase{"[223, 64]", true, 2},
                      MidiCase{"[192, 5, 0]", false, 0}, MidiCase{"[144, 60]", false, 0},
                      MidiCase{"[144]", false, 0}, MidiCase{"[240, 1, 2]", false, 0},
                      MidiCase{"[255]", false, 0}, MidiCase{"[60, 100, 1]", false, 0},
                      MidiCase{"[144, 128, 0]", false, 0}, MidiCase{"[144, 60, 128]", false, 0},
                      MidiCase{"[144.0, 60, 100]", false, 0}, MidiCase{"[144, -1, 100]", false, 0},
                      MidiCase{"[144, 60, 256]", false, 0},
                      MidiCase{"[144, 60, 18446744073709551615]", false, 0},
                      MidiCase{"[144, \"60\", 100]", false, 0}, MidiCase{"[]", false, 0},
                      MidiCase{"[144, 60, 100, 1]", false, 0}, MidiCase{"144", false, 0},
                      MidiCase{"{\"bytes\": [144, 60, 100]}", false, 0}));

}  // namespace
}  // namespace vell
