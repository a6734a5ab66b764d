#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio_graph.h"
#include "engine/fake_plugin.h"
#include "engine/graph_json.h"
#include "protocol/graph_description_json.h"

namespace vell {
namespace {

using nlohmann::json;

// meters() is the one query another thread may make while the graph
// processes; under ThreadSanitizer this shows it touches only what is safe.
TEST(GraphThreads, MetersMayBeReadWhileProcessing) {
    test::FakePlugin source;
    source.signal = test::FakePlugin::Signal::constant;
    source.level = 0.5f;
    const std::map<std::string, PluginInstance*> plugins{{"s", &source}};
    AudioGraph graph;
    std::string error;
    json description = test::graphOf({test::pluginNode("s", "s"), test::busNode("out")}, json::array(), "out");
    test::connectStereo(description, "s", "out");
    ASSERT_TRUE(graph.compile(readGraphDescription(description), plugins, 128, 48000, error, false)) << error;

    // The audio thread keeps processing until the reader has overlapped it
    // for a while, however the two threads happen to be scheduled.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread audio([&] {
        std::vector<float> out(256);
        for (int block = 0; block < 500 || reads.load(std::memory_order_acquire) < 100; ++block) {
            graph.process({}, 128, out.data(), nullptr, 0, 2, nullptr);
        }
        done.store(true, std::memory_order_release);
    });
    bool sawOnlyKnownValues = true;
    while (!done.load(std::memory_order_acquire)) {
        const json meters = graph.meters();
        for (const auto& [id, value] : meters.items()) {
            const double peak = value.get<double>();
            sawOnlyKnownValues = sawOnlyKnownValues && (peak == 0.0 || peak == 0.5);
        }
        reads.fetch_add(1, std::memory_order_release);
    }
    audio.join();
    EXPECT_TRUE(sawOnlyKnownValues);
    EXPECT_GE(reads.load(), 100);
    EXPECT_EQ(graph.meters(), (json{{"out", 0.5}, {"s", 0.5}}));
}

}  // namespace
}  // namespace vell
