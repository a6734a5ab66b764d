#pragma once

#include <string>
#include <vector>

namespace vell {

// The session mode's entry point: the long-running engine driven by JSON-lines
// requests on standard input, with live audio and the PCM stream on
// descriptor 3. "--headless" runs it without the main-thread event loop (and
// so without editor windows). Takes the arguments after the mode word; always
// 0.
int runSessionMode(const std::vector<std::string>& args);

}  // namespace vell
