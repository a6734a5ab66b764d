/*
 * Checks how a class description becomes a PluginDescriptor and how a scan reports a module it
 * cannot load. describeClass is fed hand-built class info, so no plug-in is needed, and
 * scanVst3Module is run only on its failure path.
 */
#include <gtest/gtest.h>

#include "vst3/module_scan.h"

namespace vell {
namespace {

vell::vst3::ClassInfo classInfo(const char* category, const char* subCategories,
                                   const char* vendor) {
    // On this platform the words are stored so that the uid text reads as the four of them side by
    // side.
    const Steinberg::TUID id = INLINE_UID(0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210);
    return vell::vst3::ClassInfo(Steinberg::PClassInfo2(
        id, 1, category, "Name", 0, subCategories, vendor, "2.1", "VST 3.7.2"));
}

TEST(DescribeClass, TakesTheClassAsItIsWithThePathAsGiven) {
    const PluginDescriptor d = describeClass("rel/../Bundle.vst3/", classInfo("Audio Module Class", "Fx", ""));
    EXPECT_EQ(d.format, PluginFormat::vst3);
    EXPECT_EQ(d.path, "rel/../Bundle.vst3/");
    EXPECT_EQ(d.uid, "0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(d.name, "Name");
    EXPECT_EQ(d.vendor, "");  // only the scan fills in the factory's vendor
    EXPECT_EQ(d.version, "2.1");
    EXPECT_FALSE(d.isInstrument);
}

TEST(DescribeClass, InstrumentOnlyForAnExactSubCategoryOfAnAudioClass) {
    struct Case {
        const char* category;
        const char* subCategories;
        bool instrument;
    };
    // "Instrumental" would pass a prefix test and "Fx|Instrument Synth" a substring search, so
    // only whole parts between bars may count. The lower-case rows show that both the category and
    // the sub-category are compared with case.
    const Case cases[] = {
        {"Audio Module Class", "Instrument", true},
        {"Audio Module Class", "Instrument|Synth", true},
        {"Audio Module Class", "Fx|Instrument", true},
        {"Audio Module Class", "Instrumental", false},
        {"Audio Module Class", "instrument", false},
        {"Audio Module Class", "Fx|Instrument Synth", false},
        {"Audio Module Class", "", false},
        {"Component Controller Class", "Instrument", false},
        {"audio module class", "Instrument", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.category) + " / " + c.subCategories);
        EXPECT_EQ(describeClass("/b.vst3", classInfo(c.category, c.subCategories, "V")).isInstrument,
                  c.instrument);
    }
}

TEST(ScanVst3Module, ReturnsTheLoadersTextAndAddsNothingWhenTheModuleCannotLoad) {
    // Starts with one entry so that a scan that cleared the list would show up as well as one that
    // added to it.
    std::vector<PluginDescriptor> out(1);
    std::string error;
    EXPECT_FALSE(scanVst3Module("/nonexistent/Thing.vst3", out, error));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_NE(error.find("/nonexistent/Thing.vst3"), std::string::npos) << error;
}

}  // namespace
}  // namespace vell
