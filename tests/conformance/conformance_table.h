#pragma once

#include <string>
#include <vector>

#include "conformance/class_sweep.h"

namespace vell::test {

// The sweep's results as a Markdown page: what each step checks, one row per
// class, and a summary line.
std::string conformanceTable(const std::vector<ClassReport>& reports);

// How many classes pass every step, which steps the others do not pass, and
// the number of host faults: the page's summary line.
std::string conformanceSummary(const std::vector<ClassReport>& reports);

}  // namespace vell::test
