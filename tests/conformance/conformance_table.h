#pragma once

#include <string>
#include <vector>

#include "conformance/class_sweep.h"

namespace vell::test {

// The sweep's results as a Markdown page: what each step checks, one row per
// class, and a summary line.
std::string conformanceTable(const std::vector<ClassReport>& reports);

// "17 of 26 classes pass every step", the line the page ends its summary with.
std::string conformanceSummary(const std::vector<ClassReport>& reports);

}  // namespace vell::test
