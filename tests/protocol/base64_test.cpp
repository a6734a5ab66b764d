/*
 * Checks base64 encoding and decoding against fixed texts, then feeds generated blobs through
 * both. The decode table pins down the lenient cases as well: white space and missing padding
 * pass, while a bad character fails but leaves the bytes decoded before it in the output.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/base64.h"

namespace vell {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64Encode, PadsTheLastGroup) {
    EXPECT_EQ(base64Encode(bytesOf("abc")), "YWJj");
    EXPECT_EQ(base64Encode(bytesOf("ab")), "YWI=");
    EXPECT_EQ(base64Encode(bytesOf("a")), "YQ==");
    EXPECT_EQ(base64Encode({}), "");
    // The bits 111110 111111 1111 are filled up with 00 to the values 62, 63 and 60, so this
    // covers both non-alphanumeric characters.
    EXPECT_EQ(base64Encode({0xFB, 0xFF}), "+/8=");
}

struct DecodeCase {
    std::string text;
    bool ok;
    std::vector<std::uint8_t> bytes;  // what the output holds afterwards, also on failure
};

class Base64DecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeCases, DecodesAsSpecified) {
    const DecodeCase& c = GetParam();
    std::vector<std::uint8_t> out{9, 9, 9};  // stale content must be cleared
    EXPECT_EQ(base64Decode(c.text, out), c.ok);
    EXPECT_EQ(out, c.bytes);
}

// YQ==YQ== carries the values 24, 16, 24, 16, whose 24 bits read on without a break are 61 06 10.
// A lone Q holds six bits, too few for a byte, yet still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64DecodeCases,
    ::testing::Values(
        DecodeCase{"YWJj", true, {'a', 'b', 'c'}},
        DecodeCase{"YW Jj\r\n", true, {'a', 'b', 'c'}},
        // Padding in the middle neither ends decoding nor resets the accumulator.
        DecodeCase{"YQ==YQ==", true, {0x61, 0x06, 0x10}},
        DecodeCase{"YQ\t==", false, {0x61}},
        DecodeCase{"QQ", true, {0x41}},
        DecodeCase{"Q", true, {}},
        DecodeCase{"", true, {}},
        DecodeCase{"YWJj-", false, {'a', 'b', 'c'}},
        DecodeCase{"YW\xC3\xA9", false, {0x61}},
        DecodeCase{"+/8=", true, {0xFB, 0xFF}}));

TEST(Base64, RoundTripsAnyBlob) {
    std::mt19937 random(7);
    // Sizes 0 to 69 pass through every remainder modulo 3, so each padding length occurs.
    for (std::size_t size = 0; size < 70; ++size) {
        std::vector<std::uint8_t> blob(size);
        for (auto& b : blob) b = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> decoded;
        ASSERT_TRUE(base64Decode(base64Encode(blob), decoded));
        EXPECT_EQ(decoded, blob) << "size " << size;
    }
}

}  // namespace
}  // namespace vell
