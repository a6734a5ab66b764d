// Whole-stream reads and writes for component and controller states.
#pragma once

#include <string>
#include <string_view>

#include "pluginterfaces/base/ibstream.h"

namespace vell::testplugins {

// Reads the stream to its end (at most 64 MiB); false on a null or failing
// stream.
bool readStream(Steinberg::IBStream* stream, std::string& bytes);

bool writeStream(Steinberg::IBStream* stream, std::string_view bytes);

}  // namespace vell::testplugins
