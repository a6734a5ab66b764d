#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "render/render_file_format.h"
#include "render/tpdf_dither.h"

namespace vell {

// The render's output file, appended block by block with interleaved stereo
// floats: headerless 32-bit floats in the machine's byte order, or a WAV file
// whose header is written first and its sizes fixed up on closing. Whatever
// was written stays on disk when the render fails, a WAV file's header then
// describing what reached it; the destructor closes a file that is still
// open.
class RenderOutput {
public:
    RenderOutput() = default;
    ~RenderOutput();
    RenderOutput(const RenderOutput&) = delete;
    RenderOutput& operator=(const RenderOutput&) = delete;

    // Creates or truncates the file and writes a WAV format's header.
    bool open(const std::string& path, RenderFileFormat format = RenderFileFormat::raw,
              std::uint32_t sampleRate = 48000);
    // False when fewer than `count` samples were accepted, or when a WAV file
    // would grow beyond what its header can describe. Integer formats round
    // with dither and clip; a NaN is written as silence. Allocates nothing.
    bool write(const float* samples, std::size_t count);
    // Fixes up a WAV header, flushes and closes; false when the header or the
    // last buffered samples did not reach the file.
    bool close();

private:
    bool writeEncoded(const float* samples, std::size_t count);
    bool fixUpHeader();

    std::FILE* file = nullptr;
    RenderFileFormat format = RenderFileFormat::raw;
    std::uint32_t sampleRate = 48000;
    std::uint64_t dataBytes = 0;
    TpdfDither dither;
    // Encoded samples on their way to the file, a chunk at a time.
    std::array<std::uint8_t, 4096 * 4> encoded{};
};

}  // namespace vell
