/*
 * Exercises the helpers that pull typed values out of request JSON and the one that shortens a
 * value for the log. The member readers report a wrong type through their return value and treat
 * an absent member as its default. Integer conversion clamps at the 64-bit limits, so an oversized
 * number cannot turn into a plausible small one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/json_fields.h"

namespace vell {
namespace {

TEST(JsonFields, SaturatedIntegerNeverWrapsIntoRange) {
    using nlohmann::json;
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturatedInteger(json(4.7)), 4);
    // Truncation goes toward zero; rounding down would give -5.
    EXPECT_EQ(saturatedInteger(json(-4.7)), -4);
    // This is 2^64 - 1, which a plain cast to a signed integer would turn into -1.
    EXPECT_EQ(saturatedInteger(json(18446744073709551615ull)), max);
    EXPECT_EQ(saturatedInteger(json(1e300)), max);
    EXPECT_EQ(saturatedInteger(json(-1e300)), min);
    // The minimum is built by subtraction because 9223372036854775808 without its sign does not
    // fit a long long.
    EXPECT_EQ(saturatedInteger(json(-9223372036854775807ll - 1)), min);
    EXPECT_EQ(saturatedInteger(json("5")), 0);
}

TEST(JsonFields, ReadersDefaultWhenAbsentAndRefuseOtherTypes) {
    const auto object = nlohmann::json::parse(R"({"n": 2.5, "s": "x", "b": true, "z": null})");
    double number = 0;
    EXPECT_TRUE(numberMember(object, "n", 1, number));
    EXPECT_EQ(number, 2.5);
    // The variable still holds 2.5 here, so reading 1 afterwards proves that the default is
    // written.
    EXPECT_TRUE(numberMember(object, "missing", 1, number));
    EXPECT_EQ(number, 1);
    EXPECT_FALSE(numberMember(object, "s", 1, number));
    // A null member counts as present with the wrong type, not as absent.
    EXPECT_FALSE(numberMember(object, "z", 1, number));

    std::int64_t integer = 0;
    EXPECT_TRUE(integerMember(object, "n", 0, integer));
    EXPECT_EQ(integer, 2);
    EXPECT_FALSE(integerMember(object, "b", 0, integer));

    bool flag = false;
    EXPECT_TRUE(boolMember(object, "b", false, flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(boolMember(object, "n", false, flag));

    std::string text;
    EXPECT_TRUE(stringMember(object, "s", "", text));
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(stringMember(object, "n", "", text));

    EXPECT_EQ(findMember(nlohmann::json::array({1}), "n"), nullptr);
}

// Log lines quote request elements; a huge or broken one must not flood the
// log or throw.
TEST(JsonExcerpt, CutsLongValuesWithoutSplittingACharacterAndReplacesBadBytes) {
    struct Case {
        nlohmann::json value;
        std::size_t limit;
        std::string text;
    };
    // The limit counts bytes including the dots: 10 leaves room for the quote, six letters and
    // "...". With 7, four bytes remain, and the quote and one two-byte character take three of
    // them. A limit of 0 still yields the three dots.
    const std::vector<Case> cases = {
        {{{"b", 1}, {"a", "x"}}, 120, R"({"a":"x","b":1})"},
        {std::string(200, 'z'), 10, "\"zzzzzz..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 7, "\"\xC3\xA9..."},  // the second character would be cut: dropped whole
        {"a\xFF", 120, "\"a\xEF\xBF\xBD\""},
        {nlohmann::json::array(), 0, "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(jsonExcerpt(c.value, c.limit), c.text);
    }
}

}  // namespace
}  // namespace vell
