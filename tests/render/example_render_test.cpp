#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "render/render_requests.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vell::test {
namespace {

// The bundled example as the README's command renders it, twice over.
TEST(ExampleArrangement, RendersTheSameBytesEveryTime) {
    std::vector<std::vector<float>> renders;
    TempDir first;
    TempDir second;
    for (const TempDir* dir : {&first, &second}) {
        // Leak checks are the other render tests' business: here they would
        // need ZamVerb's FFTW preloaded, which the script's own programs
        // (sox, coreutils) must not get.
        const ProcessResult result = runProcess(
            {"/bin/bash", VELL_SOURCE_DIR "/examples/arrangement/render_example.sh", VELL_BUILD_DIR, dir->path()}, {},
            240s, {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(json::parse(result.out), (json{{"frames", 1017600}, {"ok", true}}));
        renders.push_back(readFloats(*dir / "example.raw"));
    }
    ASSERT_EQ(renders[0].size(), 2u * 1017600);
    EXPECT_TRUE(renders[0] == renders[1]);

    // Loud enough to hear, and nowhere near clipping.
    float peak = 0;
    for (float sample : renders[0]) peak = std::max(peak, std::abs(sample));
    EXPECT_GT(peak, 0.3f);
    EXPECT_LT(peak, 0.9f);
}

}  // namespace
}  // namespace vell::test
