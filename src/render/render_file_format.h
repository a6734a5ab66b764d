#pragma once

namespace vell {

// What a render writes at "outPath": headerless floats, or a RIFF/WAVE file
// of 32-bit float or dithered 16- or 24-bit integer samples.
enum class RenderFileFormat { raw, wavFloat, wav16, wav24 };

}  // namespace vell
