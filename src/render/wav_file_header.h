#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/render_file_format.h"

namespace vell {

// The bytes in front of the samples of a stereo WAV file: "RIFF", "fmt ",
// for float samples a "fact" chunk, then the "data" chunk's header. The
// sizes describe `dataBytes` bytes of samples. Empty for raw output.
std::vector<std::uint8_t> wavFileHeader(RenderFileFormat format, std::uint32_t sampleRate,
                                        std::uint32_t dataBytes);

// Bytes per sample a format writes: 4 (raw and float), 2 or 3.
std::size_t renderSampleBytes(RenderFileFormat format);

// The largest sample payload a WAV header can describe in its 32-bit sizes.
std::uint64_t maxWavDataBytes(RenderFileFormat format);

}  // namespace vell
