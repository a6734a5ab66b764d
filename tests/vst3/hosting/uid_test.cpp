/*
 * Pins down how UID turns its 16 bytes into 32 hex digits and back. The plain form follows memory
 * order, while the COM form reorders the first three GUID fields. The two parsers differ in
 * strictness: fromString refuses a bad digit, fromDescriptorText refuses only a wrong length.
 */
#include <gtest/gtest.h>

#include <string>

#include <pluginterfaces/vst/ivstcomponent.h>

#include "vst3/hosting/uid.h"

namespace vell::test {
namespace {

using vell::vst3::UID;

TEST(Uid, TextIsTheBytesInMemoryOrderUpperCase) {
    // IComponent's id words E831FF31 F2D54301 928EBBEE 25697802, stored
    // big-endian word by word on this platform.
    EXPECT_EQ(UID(Steinberg::Vst::IComponent::iid.toTUID()).toString(false),
              "E831FF31F2D54301928EBBEE25697802");
    // Bytes from 0x80 up are negative where char is signed, and printed without a detour through
    // unsigned char 0x80 would come out as FFFFFF80. The last byte, 0x0a, needs its leading zero.
    const Steinberg::TUID bytes = {'\x00', '\x01', '\x7f', '\x80', '\xab', '\xcd', '\xef', '\xff',
                                   '\x10', '\x20', '\x30', '\x40', '\x50', '\x60', '\x70', '\x0a'};
    EXPECT_EQ(UID(bytes).toString(false), "00017F80ABCDEFFF102030405060700A");
    EXPECT_EQ(UID().toString(false), std::string(32, '0'));
}

TEST(Uid, ParsesEitherCaseAndRoundTrips) {
    const auto upper = UID::fromString("00017F80ABCDEFFF102030405060700A");
    const auto lower = UID::fromString("00017f80abcdefff102030405060700a");
    ASSERT_TRUE(upper && lower);
    EXPECT_EQ(*upper, *lower);
    EXPECT_EQ(lower->toString(false), "00017F80ABCDEFFF102030405060700A");
    EXPECT_EQ(static_cast<unsigned char>(upper->data()[3]), 0x80);
}

TEST(Uid, ComFormatSwapsTheFirstThreeGuidFields) {
    const auto uid = UID::fromString("00112233445566778899AABBCCDDEEFF");
    ASSERT_TRUE(uid);
    // 00112233 becomes 33221100, 4455 becomes 5544 and 6677 becomes 7766; the last eight bytes
    // stay put. Swapping twice restores the order, so parsing with the same flag gives back the
    // original.
    EXPECT_EQ(uid->toString(true), "33221100554477668899AABBCCDDEEFF");
    EXPECT_EQ(UID::fromString(uid->toString(true), true), uid);
}

TEST(Uid, RejectsWrongLengthsAndNonHexDigits) {
    // The text with a blank and the one ending in G are both exactly 32 characters long, so a
    // length check alone would let them through.
    for (const char* text : {"", "00112233445566778899AABBCCDDEEF", "00112233445566778899AABBCCDDEEFF0",
                             "0011223344556677 899AABBCCDDEEFF", "00112233445566778899AABBCCDDEEFG",
                             "{0112233-4455-6677-8899-AABBCCDD}"}) {
        EXPECT_FALSE(UID::fromString(text)) << text;
    }
}


// A descriptor's uid is read pair by pair as "%2x" reads it, so a malformed
// pair becomes a byte (that names no class) instead of a refusal.
TEST(Uid, DescriptorTextReadsMalformedPairsLikeScanf) {
    struct Case {
        std::string text;
        const char* bytes;  // as toString prints them; null for no uid
    };
    // "ZZ" holds no digit and gives 00, while in "7Z" the read stops at the Z and keeps the 7,
    // giving 07. Texts of 31 or 33 characters give no uid at all.
    const Case cases[] = {
        {"00017f80ABCDEFFF102030405060700A", "00017F80ABCDEFFF102030405060700A"},
        {"ZZ" + std::string(30, '1'), "00111111111111111111111111111111"},
        {"7Z" + std::string(30, 'f'), "07FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {" 1" + std::string(30, '0'), "00000000000000000000000000000000"},
        {std::string(32, 'Z'), "00000000000000000000000000000000"},
        {std::string(31, '0'), nullptr},
        {std::string(33, '0'), nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto uid = UID::fromDescriptorText(c.text);
        if (c.bytes == nullptr) {
            EXPECT_FALSE(uid);
        } else {
            ASSERT_TRUE(uid);
            EXPECT_EQ(uid->toString(false), c.bytes);
        }
    }
}

}  // namespace
}  // namespace vell::test
