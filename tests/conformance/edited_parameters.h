#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vell::test {

// A parameter the sweep turns and the value it sets.
struct EditedParameter {
    std::uint32_t id = 0;
    std::string name;
    double value = 0;
};

// A turned parameter whose restored value is not the one the plug-in
// reported for the edit (restored -1 when the parameter is gone).
struct LostEdit {
    std::uint32_t id = 0;
    std::string name;
    double reported = 0;
    double restored = 0;
};

// Up to four parameters a user turns continuously (writable, no steps, not
// driven by program changes), each given a value of its own that differs
// from its current one, from a plug-in's describe() answer.
std::vector<EditedParameter> chooseEdits(const nlohmann::json& description);

// The edits whose value in `restored` is not within 1e-6 of `reported`
// (both describe() answers).
std::vector<LostEdit> compareEdits(const std::vector<EditedParameter>& edits,
                                   const nlohmann::json& reported, const nlohmann::json& restored);

// "Attack 0.25 came back as 0.099" for each lost edit, joined by "; ".
std::string describeLost(const std::vector<LostEdit>& lost);

}  // namespace vell::test
