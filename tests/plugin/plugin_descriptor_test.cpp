/*
 * Pins down how a plug-in descriptor is read from and written to JSON, and how the format name is
 * parsed. The parameterised cases cover the error messages, and the plain tests cover field
 * values, key order and exact spelling.
 */
#include <gtest/gtest.h>

#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"

namespace vell {
namespace {

struct DescriptorCase {
    const char* json;
    // Must not be null, since the test builds a std::string from it.
    const char* error;  // empty when the descriptor is valid
};

class DescriptorFromJson : public ::testing::TestWithParam<DescriptorCase> {};

// On success the error must still be empty, because the second comparison runs for valid
// descriptors too.
TEST_P(DescriptorFromJson, ChecksRulesInOrder) {
    PluginDescriptor descriptor;
    std::string error;
    const bool ok = descriptorFromJson(nlohmann::json::parse(GetParam().json), descriptor, error);
    EXPECT_EQ(ok, std::string(GetParam().error).empty()) << GetParam().json;
    EXPECT_EQ(error, GetParam().error) << GetParam().json;
}

// A required field of the wrong type gets the same message as a missing one: uid 5, an empty uid
// and no uid all give "plugin.uid is required". An optional field is more lenient, so the name 5
// in the last case is no error. The prefix makes the suite Objects/DescriptorFromJson, which keeps
// it apart from the plain test suite of the same name below.
INSTANTIATE_TEST_SUITE_P(
    Objects, DescriptorFromJson,
    ::testing::Values(
        DescriptorCase{R"([])", "plugin must be an object"},
        DescriptorCase{R"(null)", "plugin must be an object"},
        DescriptorCase{R"({"uid":"A","path":"/p"})", "plugin.format is invalid"},
        DescriptorCase{R"({"format":"VST3","uid":"A","path":"/p"})", "plugin.format is invalid"},
        DescriptorCase{R"({"format":3,"uid":"A","path":"/p"})", "plugin.format is invalid"},
        DescriptorCase{R"({"format":"vst3 ","uid":"A","path":"/p"})", "plugin.format is invalid"},
        DescriptorCase{R"({"format":"vst3","path":"/p"})", "plugin.uid is required"},
        DescriptorCase{R"({"format":"vst3","uid":"","path":"/p"})", "plugin.uid is required"},
        DescriptorCase{R"({"format":"vst3","uid":5,"path":"/p"})", "plugin.uid is required"},
        DescriptorCase{R"({"format":"vst3","uid":"A"})", "plugin.path is required for vst3"},
        DescriptorCase{R"({"format":"vst3","uid":"A","path":""})", "plugin.path is required for vst3"},
        DescriptorCase{R"({"format":"vst3","uid":"A","path":7})", "plugin.path is required for vst3"},
        DescriptorCase{R"({"format":"vst3","uid":"A","path":"/p","name":5})", ""}));

TEST(DescriptorFromJson, TakesStringsAsGivenAndLeavesIsInstrument) {
    PluginDescriptor descriptor;
    // Set to the opposite of the JSON's false, so that reading the key would show.
    descriptor.isInstrument = true;
    std::string error;
    ASSERT_TRUE(descriptorFromJson(
        nlohmann::json::parse(R"({"format":"vst3","uid":"abc","path":"/b.vst3","name":"N",
                                  "vendor":7,"version":"1.2","isInstrument":false})"),
        descriptor, error));
    EXPECT_EQ(descriptor.uid, "abc");
    EXPECT_EQ(descriptor.path, "/b.vst3");
    EXPECT_EQ(descriptor.name, "N");
    // The vendor in the JSON is the number 7: it is skipped, and the field keeps its empty
    // default.
    EXPECT_EQ(descriptor.vendor, "");
    EXPECT_EQ(descriptor.version, "1.2");
    EXPECT_TRUE(descriptor.isInstrument);
}

TEST(DescriptorToJson, WritesAllSevenKeysInSortedOrder) {
    // The text is compared as a whole, so a renamed, added or missing key fails here as well.
    // nlohmann::json keeps object keys sorted, whatever order they are inserted in.
    EXPECT_EQ(descriptorToJson(PluginDescriptor{}).dump(),
              R"({"format":"vst3","isInstrument":false,"name":"","path":"","uid":"","vendor":"","version":""})");
}

TEST(PluginFormat, ParsesOnlyTheExactName) {
    PluginFormat format = PluginFormat::vst3;
    EXPECT_TRUE(parsePluginFormat("vst3", format));
    // There is no trimming and no case folding: a trailing space or capitals make the name
    // unknown.
    EXPECT_FALSE(parsePluginFormat("vst3 ", format));
    EXPECT_FALSE(parsePluginFormat("", format));
    EXPECT_FALSE(parsePluginFormat("VST3", format));
    EXPECT_STREQ(pluginFormatName(PluginFormat::vst3), "vst3");
}

}  // namespace
}  // namespace vell
