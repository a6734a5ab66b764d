/*
 * Turns plug-in description structures into JSON values. pluginDescriptionToJson builds the outer
 * object and delegates its two lists to portsToJson and parametersToJson, which keep the order of
 * their input; pluginChangesToJson stands alone. The functions share no state and only read their
 * arguments.
 */
#include "protocol/plugin_description_json.h"

namespace vell {

using nlohmann::json;

json portsToJson(const std::vector<PortDescription>& ports) {
    // Starting from an explicit array makes an empty port list serialise as [] and not as null.
    json list = json::array();
    for (const PortDescription& port : ports) {
        const bool input = port.direction == PortDescription::Direction::input;
        // The JSON library reads a braced list of pairs that each start with a string as an
        // object, so each port becomes one object with five keys.
        list.push_back({{"channels", port.channels},
                        {"direction", input ? "input" : "output"},
                        {"index", port.index},
                        {"name", port.name},
                        {"sidechain", port.sidechain}});
    }
    return list;
}

json parametersToJson(const std::vector<ParameterDescription>& parameters) {
    json list = json::array();
    for (const ParameterDescription& parameter : parameters) {
        json entry = {{"automatable", parameter.automatable},
                      {"default", parameter.defaultValue},
                      {"id", parameter.id},
                      {"isBypass", parameter.isBypass},
                      {"isHidden", parameter.isHidden},
                      {"isList", parameter.isList},
                      {"isProgramChange", parameter.isProgramChange},
                      {"name", parameter.name},
                      {"readOnly", parameter.readOnly},
                      {"steps", parameter.steps},
                      {"unit", parameter.unit},
                      {"value", parameter.value}};
        // Keys a plug-in may leave unanswered are left out rather than faked.
        if (parameter.display) entry["display"] = *parameter.display;
        // "unit" is written even when empty, whereas "units" appears only with text: a unit of
        // "Hz" shows under both keys, an empty one only as "unit".
        if (!parameter.unit.empty()) entry["units"] = parameter.unit;
        list.push_back(std::move(entry));
    }
    return list;
}

json pluginDescriptionToJson(const PluginDescription& description) {
    return {{"latencySamples", description.latencySamples},
            {"midiMapping", description.midiMapping},
            {"parameters", parametersToJson(description.parameters)},
            {"ports", portsToJson(description.ports)},
            {"programMapping", description.programMapping},
            {"sampleSize", description.sampleSize},
            {"tailSamples", description.tailSamples}};
}

json pluginChangesToJson(const PluginChanges& changes) {
    return {{"dirty", changes.dirty}, {"openEditor", changes.openEditor}};
}

}  // namespace vell
