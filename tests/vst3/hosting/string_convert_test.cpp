#include <gtest/gtest.h>

#include "vst3/hosting/string_convert.h"

namespace vell::test {
namespace {

namespace convert = vell::vst3::StringConvert;

struct Utf16Case {
    std::u16string utf16;
    std::string utf8;
};

TEST(StringConvert, Utf16ToUtf8CombinesPairsAndReplacesLoneSurrogates) {
    const std::vector<Utf16Case> cases = {
        {u"", ""},
        {u"Comp", "Comp"},
        {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
        {u"\U0001F3B9 keys", "\xf0\x9f\x8e\xb9 keys"},          // pair outside the BMP
        {std::u16string{0xD83C}, "\xef\xbf\xbd"},                // high half alone at the end
        {std::u16string{0xDFB9, u'a'}, "\xef\xbf\xbd" "a"},      // low half alone
        {std::u16string{0xD83C, u'a', 0xD83C, 0xDFB9},
         "\xef\xbf\xbd" "a\xf0\x9f\x8e\xb9"},                    // high half before a plain unit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert::convert(std::u16string_view(c.utf16)), c.utf8) << c.utf8;
    }
}

TEST(StringConvert, Utf8ToUtf16ReplacesEachMalformedSequence) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Case> cases = {
        {"\xf0\x9f\x8e\xb9", u"\U0001F3B9"},
        {"a\xffz", u"a\uFFFDz"},                         // invalid byte
        {"\xc0\xaf", u"\uFFFD\uFFFD"},                   // overlong '/'
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},         // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xe2\x82", u"\uFFFD"},                          // truncated at the end
        {"\xe2\x82z", u"\uFFFDz"},                        // truncated before a good byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert::convert(std::string_view(c.utf8)), c.utf16);
    }
}

TEST(StringConvert, FixedFieldsStopAtNulOrAtTheirSize) {
    const Steinberg::char16 field[4] = {u'a', 0xD83C, 0xDFB9, u'b'};  // no NUL
    EXPECT_EQ(convert::convert(field, 4), "a\xf0\x9f\x8e\xb9" "b");
    EXPECT_EQ(convert::convert(field, 2), "a\xef\xbf\xbd");  // the pair is cut in half
    const Steinberg::char16 terminated[4] = {u'x', 0, u'y', 0};
    EXPECT_EQ(convert::convert(terminated, 4), "x");
    EXPECT_EQ(convert::fromField("vendor\0junk", 11), "vendor");
    EXPECT_EQ(convert::fromField("abc", 2), "ab");
}

TEST(StringConvert, String128HoldsAtMost127UnitsAndANul) {
    Steinberg::Vst::String128 out;
    ASSERT_TRUE(convert::convert(std::string(127, 'x'), out));
    EXPECT_EQ(out[126], u'x');
    EXPECT_EQ(out[127], 0);
    // 126 ASCII characters plus one character that needs a pair: 128 units.
    EXPECT_FALSE(convert::convert(std::string(126, 'x') + "\xf0\x9f\x8e\xb9", out));
    EXPECT_EQ(out[0], 0);
}

}  // namespace
}  // namespace vell::test
