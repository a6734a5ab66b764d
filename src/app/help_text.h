#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The help text of the program (mode "") or of one mode ("session", "scan",
// "render"); empty for any other word. The man page is made from these texts
// at build time, so their layout is simple: a heading is a line that starts
// in the first column and ends with ':', everything under it is indented.
std::string_view helpText(std::string_view mode);

// Whether a mode's arguments ask for its help: "--help" or "-h" anywhere
// except as the value of an option that takes one.
bool asksForHelp(const std::vector<std::string>& args);

}  // namespace vell
