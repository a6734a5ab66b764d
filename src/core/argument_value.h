#pragma once

#include <string>
#include <vector>

namespace vell {

// The argument after the first one that equals `flag` exactly; empty when
// the flag is absent or is the last argument. Later repetitions are ignored.
std::string argumentValue(const std::vector<std::string>& args, const std::string& flag);

// True when some argument equals `flag` exactly, wherever it stands.
bool hasArgument(const std::vector<std::string>& args, const std::string& flag);

}  // namespace vell
