/*
 * Chooses parameter changes from a plug-in's description and later finds out which of them were
 * not kept. The ids in the list from chooseEdits tie the steps together: compareEdits looks each
 * one up in two later descriptions, and describeLost turns the mismatches into one line of text.
 * Nothing is stored between the calls, so the caller must carry the list along.
 */
#include "conformance/edited_parameters.h"

#include <cmath>
#include <cstdio>
#include <set>

namespace vell::test {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxEdits = 4;
constexpr double kTolerance = 1e-6;

// The normalized value `description` reports for `id`, or -1.
double valueOf(const json& description, std::uint32_t id) {
    for (const json& parameter : description.value("parameters", json::array())) {
        // A negative result tells compareEdits that the id, or its value, is absent.
        if (parameter.value("id", 0xFFFFFFFFu) == id) return parameter.value("value", -1.0);
    }
    return -1;
}

std::string formatValue(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::vector<EditedParameter> chooseEdits(const json& description) {
    // Collected before the parameters are walked, because a program change would move these and
    // overwrite the edit.
    std::set<std::uint32_t> programParameters;
    for (const json& channel : description.value("programMapping", json::array())) {
        for (const json& id : channel) programParameters.insert(id.get<std::uint32_t>());
    }
    std::vector<EditedParameter> edits;
    for (const json& parameter : description.value("parameters", json::array())) {
        if (edits.size() == kMaxEdits) break;
        const auto id = parameter.value("id", 0u);
        // A field that is absent rules the parameter out: readOnly then reads as true and steps as
        // 1.
        if (parameter.value("readOnly", true) || parameter.value("steps", 1) != 0 ||
            programParameters.contains(id)) {
            continue;
        }
        // 0.3, 0.45, 0.6, 0.75: apart from each other, and moved on by 0.1
        // where that is where the parameter already stands.
        double value = 0.3 + 0.15 * static_cast<double>(edits.size());
        // For the second edit, 0.45, a parameter standing at 0.47 gets 0.55 instead.
        if (std::fabs(parameter.value("value", 0.0) - value) < 0.05) value += 0.1;
        edits.push_back({id, parameter.value("name", ""), value});
    }
    return edits;
}

std::vector<LostEdit> compareEdits(const std::vector<EditedParameter>& edits, const json& reported,
                                   const json& restored) {
    std::vector<LostEdit> lost;
    for (const EditedParameter& edit : edits) {
        const double expected = valueOf(reported, edit.id);
        const double actual = valueOf(restored, edit.id);
        // An id absent from `restored` is lost even when `reported` lacks it too, since two -1
        // values would otherwise compare as equal.
        if (actual < 0 || std::fabs(actual - expected) > kTolerance) {
            lost.push_back({edit.id, edit.name, expected, actual});
        }
    }
    return lost;
}

std::string describeLost(const std::vector<LostEdit>& lost) {
    std::string text;
    for (const LostEdit& edit : lost) {
        if (!text.empty()) text += "; ";
        text += edit.name + " " + formatValue(edit.reported) + " came back as " +
                (edit.restored < 0 ? std::string("nothing") : formatValue(edit.restored));
    }
    return text;
}

}  // namespace vell::test
