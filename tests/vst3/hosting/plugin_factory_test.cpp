/*
 * Gives PluginFactory a hand-written IPluginFactory3 and checks what the wrapper makes of its
 * answers: class descriptions, factory info, the host context and a refused instance.
 * LevelledFactory keeps one level per class and refuses the info calls above it, so the wrapper
 * has to fall back class by class, and the name it ends up with tells which call was used. Tests
 * keep the fake in a typed pointer beside the wrapper to look into it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vst3/hosting/funknown_impl.h"
#include "vst3/hosting/plugin_factory.h"

namespace vell::test {
namespace {

using namespace Steinberg;
using vell::vst3::ClassInfo;
using vell::vst3::PluginFactory;
using vell::ComPtr;

// A factory whose classes each answer only the class-info calls up to a
// given level (1, 2 or 3), each level with distinguishable names.
class LevelledFactory : public vst3::FUnknownImpl<IPluginFactory3> {
public:
    explicit LevelledFactory(std::vector<int> classLevels) : levels(std::move(classLevels)) {}

    tresult PLUGIN_API queryInterface(const TUID queried, void** obj) override {
        // IPluginFactory3 extends 2 and 1; all three faces are this pointer.
        for (const TUID* id : {&IPluginFactory::iid.toTUID(), &IPluginFactory2::iid.toTUID()}) {
            if (std::memcmp(queried, *id, sizeof(TUID)) == 0) {
                // A successful query hands the caller a reference of its own, which the caller
                // later releases; without this the count would drop too low.
                addRef();
                *obj = static_cast<IPluginFactory3*>(this);
                return kResultOk;
            }
        }
        return FUnknownImpl::queryInterface(queried, obj);
    }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        *info = PFactoryInfo("Maker", "https://maker.example", "info@maker.example", 0x10);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return static_cast<int32>(levels.size()); }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
        *info = PClassInfo(id(index), 1, "Audio Module Class", "level one");
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
        // This refusal is kNotImplemented while the Unicode call below refuses with kResultFalse,
        // so the wrapper cannot rely on one particular failure code.
        if (level(index) < 2) return kNotImplemented;
        *info = PClassInfo2(id(index), 1, "Audio Module Class", "level two", 2, "Fx|Delay", "",
                            "2.0", "VST 3.7.2");
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
        if (level(index) < 3) return kResultFalse;
        // The keyboard character lies outside the BMP and takes two UTF-16 units here; the test
        // below expects it as the four UTF-8 bytes f0 9f 8e b9.
        const char16 name[] = u"level \U0001F3B9";
        *info = PClassInfoW(id(index), 1, "Audio Module Class", name, 3, "Instrument||Synth|",
                            u"Own Vendor", u"3.0", u"VST 3.7.2");
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString, FIDString, void** obj) override {
        *obj = nullptr;
        return kResultFalse;
    }
    tresult PLUGIN_API setHostContext(FUnknown* context) override {
        hostContext = context;
        return kResultOk;
    }

    // Held without a reference. The test passes the factory itself as context, and a counted
    // pointer to itself would keep it alive for good.
    FUnknown* hostContext = nullptr;

private:
    int level(int32 index) const { return levels.at(static_cast<std::size_t>(index)); }
    const char* id(int32 index) const {
        // Three entries, so a factory here can describe at most three classes. Each sets only its
        // first byte, so class 1 prints as 02 followed by thirty zeros. Being static, the array
        // outlives the call that returns a pointer into it.
        static TUID ids[3] = {{1}, {2}, {3}};
        return ids[index];
    }

    std::vector<int> levels;
};

TEST(PluginFactory, TakesTheRichestClassInfoEachClassAnswers) {
    // The levels are out of order on purpose: a wrapper that settled on one level for the whole
    // factory would get at least one class wrong.
    const auto raw = ComPtr<LevelledFactory>::adopt(new LevelledFactory({3, 1, 2}));
    // The braces matter: with parentheses this line would declare a function taking a parameter
    // named raw.
    const PluginFactory factory{ComPtr<IPluginFactory>(raw)};
    const std::vector<ClassInfo> classes = factory.classInfos();
    ASSERT_EQ(classes.size(), 3u);

    EXPECT_EQ(classes[0].name(), "level \xf0\x9f\x8e\xb9");
    EXPECT_EQ(classes[0].vendor(), "Own Vendor");
    EXPECT_EQ(classes[0].version(), "3.0");
    EXPECT_EQ(classes[0].classFlags(), 3u);
    // The fake sent "Instrument||Synth|"; the empty parts between the double bar and after the
    // last one are dropped.
    EXPECT_EQ(classes[0].subCategories(), (std::vector<std::string>{"Instrument", "Synth"}));
    EXPECT_EQ(classes[0].ID().toString(false), "01000000000000000000000000000000");

    EXPECT_EQ(classes[1].name(), "level one");
    // PClassInfo has no sub-category field, so a class that answers only the first call has none
    // to report.
    EXPECT_TRUE(classes[1].subCategories().empty());
    EXPECT_EQ(classes[1].ID().toString(false), "02000000000000000000000000000000");

    EXPECT_EQ(classes[2].name(), "level two");
    EXPECT_EQ(classes[2].sdkVersion(), "VST 3.7.2");
    EXPECT_EQ(classes[2].subCategories(), (std::vector<std::string>{"Fx", "Delay"}));
    EXPECT_EQ(classes[2].category(), "Audio Module Class");
    EXPECT_EQ(classes[2].cardinality(), 1);
}

// Filling in the factory's vendor is the scan's decision, not the class
// description's: instance creation reports the class's own, empty one.
TEST(PluginFactory, EmptyClassVendorStaysEmpty) {
    const auto raw = ComPtr<LevelledFactory>::adopt(new LevelledFactory({2}));
    const PluginFactory factory{ComPtr<IPluginFactory>(raw)};
    EXPECT_EQ(factory.info().vendor(), "Maker");
    EXPECT_EQ(factory.classInfos().at(0).vendor(), "");
}

TEST(PluginFactory, ReadsTheFactoryInfoAndForwardsTheHostContext) {
    const auto raw = ComPtr<LevelledFactory>::adopt(new LevelledFactory({}));
    const PluginFactory factory{ComPtr<IPluginFactory>(raw)};
    const auto info = factory.info();
    EXPECT_EQ(info.url(), "https://maker.example");
    EXPECT_EQ(info.email(), "info@maker.example");
    EXPECT_EQ(info.flags(), 0x10);
    factory.setHostContext(raw.get());
    EXPECT_EQ(raw->hostContext, static_cast<FUnknown*>(static_cast<IPluginFactory3*>(raw.get())));
    // The fake refuses every creation, and the wrapper has to turn that into a null pointer.
    EXPECT_FALSE(factory.createInstance<IPluginFactory>(vell::vst3::UID()));
}

}  // namespace
}  // namespace vell::test
