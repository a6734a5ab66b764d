// Renders under conditions a user's machine or plug-ins impose: a disk that
// fills up, plug-ins reporting extreme latencies or channel counts, and the
// floating-point mode plug-ins process in.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <public.sdk/source/vst/hosting/hostclasses.h>

#include "engine/audio_graph.h"
#include "engine/transport_timeline.h"
#include "protocol/graph_description_json.h"
#include "render/render_loop.h"
#include "render/render_requests.h"
#include "render/render_track.h"
#include "support/temp_dir.h"
#include "support/timeline_json.h"
#include "vst3/hosting/plugin_context_factory.h"

namespace vell::test {
namespace {

namespace tp = testplugins;

constexpr std::int64_t kBytesPerFrame = 8;

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A tmpfs of `bytes` capacity mounted at `path` for the object's lifetime.
class SmallDisk {
public:
    SmallDisk(const std::string& path, std::size_t bytes) : path_(path) {
        std::filesystem::create_directory(path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("vell-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

// The disk fills up a third of the way through: the render fails with its
// message, and the file holds what fitted, exactly as rendered.
TEST(RenderFaults, AFullDiskFailsTheRenderAndKeepsWhatFitted) {
    const TempDir dir;
    constexpr std::size_t kCapacity = 64 * 1024;
    const SmallDisk disk(dir / "disk", kCapacity);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    const json events = {midiEvent(0.01, {144, 60, 100}), midiEvent(0.03, {128, 60, 0})};
    const RenderResult whole = render(dir / "whole.json", instrumentRequest(dir / "whole.raw", 24000, events));
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;

    const RenderResult result = render(dir / "request.json", instrumentRequest(disk / "out.raw", 24000, events));
    EXPECT_EQ(result.exitStatus, 1);
    ASSERT_FALSE(result.lines.empty());
    EXPECT_EQ(result.lines.back(),
              (json{{"code", "invalid"}, {"message", "write to outPath failed"}, {"ok", false}}));
    const std::string written = fileBytes(disk / "out.raw");
    const std::string expected = fileBytes(dir / "whole.raw");
    EXPECT_GT(written.size(), kCapacity / 2);
    EXPECT_LE(written.size(), kCapacity);
    EXPECT_EQ(written, expected.substr(0, written.size()));
}

// A latency at the limit of what a graph compensates is rendered through
// and dropped from the file, which keeps its requested length; reports
// beyond it, and buses wider than 64 channels, fail in the failure table.
TEST(RenderFaults, ALatencyAtTheCompensationLimitKeepsTheRequestedLength) {
    const TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 4800);
    request["tracks"][0] = trackJson("synth", tp::kInstrument, {{"latency", "960000"}}, {midiEvent(0, {144, 60, 127})});
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(fileSize(dir / "out.raw"), 4800 * kBytesPerFrame);
}

// A 64-channel instrument plays its first two channels to the output.
TEST(RenderFaults, TheWidestBusPlaysItsFirstChannelsToTheOutput) {
    const TempDir dir;
    json request = instrumentRequest(dir / "out.raw", 4800);
    request["tracks"][0] =
        trackJson("synth", tp::kInstrument, {{"outputChannels", "64"}}, {midiEvent(0.01, {144, 60, 127})});
    const RenderResult result = render(dir / "request.json", request);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<float> samples = readFloats(dir / "out.raw");
    ASSERT_EQ(samples.size(), 2u * 4800u);
    EXPECT_EQ(samples[2 * 479], 0.0f);
    EXPECT_FLOAT_EQ(samples[2 * 480], 1.0f);
    EXPECT_FLOAT_EQ(samples[2 * 480 + 1], 60.0f / 127.0f);
}

void installHostContext() {
    static Steinberg::Vst::HostApplication host;
    vell::vst3::PluginContextFactory::instance().setPluginContext(&host);
}

// The render loop hands every block to the plug-ins with denormals flushed
// and treated as zero, on its own thread and on its workers', and gives the
// calling thread its own mode back.
class RenderFloatMode : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RenderFloatMode, BlocksAreProcessedWithDenormalsOff) {
    installHostContext();
    const TempDir dir;
    constexpr int kBlock = 512;
    std::vector<RenderTrack> tracks(4);
    RenderFailure failure;
    json description = {{"nodes", {{{"id", "master"}, {"kind", "bus"}}}}, {"connections", json::array()}, {"output", "master"}};
    std::map<std::string, PluginInstance*> plugins;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        const std::string slot = "rec" + std::to_string(t);
        ASSERT_TRUE(loadRenderTrack(trackJson(slot, tp::kRecorder), 48000, kBlock, tracks[t], failure))
            << failure.message;
        description["nodes"].push_back({{"id", slot}, {"kind", "plugin"}});
        description["connections"].push_back({{"from", slot}, {"to", "master"}});
        plugins[slot] = tracks[t].instance.get();
    }
    AudioGraph graph;
    std::string error;
    ASSERT_TRUE(graph.compile(readGraphDescription(description), plugins, kBlock, 48000, error, true)) << error;
    TransportTimeline timeline;
    ASSERT_TRUE(test::configureTimeline(timeline, playingTransport(), 0.0, error, false)) << error;
    RenderOutput output;
    ASSERT_TRUE(output.open(dir / "out.raw"));
    ProtocolWriter writer;

    const std::uint32_t before = tp::floatControlBits();
    ASSERT_TRUE(renderBlocks(graph, timeline, tracks, kBlock, 4800, output, writer, failure, GetParam()))
        << failure.message;
    EXPECT_EQ(tp::floatControlBits(), before);
    for (RenderTrack& track : tracks) {
        std::vector<std::uint8_t> blob;
        ASSERT_TRUE(track.instance->getState(blob, error)) << error;
        tp::Recording recorded;
        ASSERT_TRUE(tp::parseRecording(blob, recorded, error)) << error;
        ASSERT_EQ(recorded.blocks.size(), 10u);
        for (const tp::RecordedBlock& block : recorded.blocks) {
            EXPECT_EQ(block.floatControl & tp::kDenormalsOffBits, tp::kDenormalsOffBits) << std::hex << block.floatControl;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, RenderFloatMode, ::testing::Values(std::size_t{1}, std::size_t{4}));

}  // namespace
}  // namespace vell::test
