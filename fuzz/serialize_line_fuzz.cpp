// Strings a plug-in hands back (names, vendors, versions, parameter titles)
// are arbitrary bytes. Whatever they hold, the line writer must produce one
// line of valid UTF-8 that reads back as the same document wherever the
// bytes were valid UTF-8 already.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "plugin/plugin_descriptor.h"
#include "plugin/plugin_descriptor_json.h"
#include "protocol/protocol_writer.h"
#include "valid_utf8.h"

namespace {

using vell::fuzz::check;
using vell::fuzz::validUtf8;
using Json = nlohmann::json;

// The input cut at zero bytes into the fields of a descriptor and a few
// extra strings; missing fields are empty.
std::vector<std::string> fields(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < 8) {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    out.resize(8);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> f = fields(data, size);
    vell::PluginDescriptor descriptor;
    descriptor.path = f[0];
    descriptor.uid = f[1];
    descriptor.name = f[2];
    descriptor.vendor = f[3];
    descriptor.version = f[4];
    descriptor.isInstrument = !f[5].empty();

    // The shapes the program writes: a scan result, an event whose payload
    // key is foreign too, and the raw bytes as one string.
    Json document = {{"ok", true}, {"plugins", Json::array({vell::descriptorToJson(descriptor)})}};
    document["extra"] = Json{{f[6], f[7]}, {"all", vell::fuzz::asText(data, size)}};

    std::string line;
    try {
        line = vell::serializeLine(document);
    } catch (...) {
        check(false, "serialising never throws");
    }
    check(validUtf8(line), "a written line is valid UTF-8");
    for (const char c : line) {
        check(static_cast<unsigned char>(c) >= 0x20, "control characters are escaped");
    }
    const Json back = Json::parse(line, nullptr, false);
    check(back.is_object(), "a written line reads back");

    bool allValid = true;
    for (const std::string& field : f) allValid = allValid && validUtf8(field);
    if (!allValid) return 0;
    check(back == document, "valid UTF-8 comes back unchanged");
    vell::PluginDescriptor read;
    std::string error;
    const bool parsed = vell::descriptorFromJson(back["plugins"][0], read, error);
    check(parsed == (!descriptor.uid.empty() && !descriptor.path.empty()),
          "a descriptor with uid and path reads back");
    if (parsed) {
        check(read.path == descriptor.path && read.uid == descriptor.uid &&
                  read.name == descriptor.name && read.vendor == descriptor.vendor &&
                  read.version == descriptor.version,
              "a descriptor survives the trip through its JSON form");
    }
    return 0;
}
