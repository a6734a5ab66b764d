/*
 * Flattens a profile into the id list and default configuration that parseConfig and its callers
 * work with.
 */
#include "core/class_profile.h"

namespace vell::testplugins {

ProfileSetup::ProfileSetup(const ClassProfile& profile) {
    for (const ParameterDef& parameter : profile.parameters) {
        if (count == kMaxParameters) break;
        defaults.parameters[count] = parameter.defaultValue;
        ids[count++] = parameter.id;
    }
    // Must follow the loop: param. lines are looked up among the collected ids and override the
    // copied defaults.
    valid = parseConfig(profile.defaults, parameterIds(), defaults);
}

int ProfileSetup::indexOf(std::uint32_t id) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] == id) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace vell::testplugins
