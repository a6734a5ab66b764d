// The request reader over arbitrary standard input: every non-empty line is
// either one request object or one invalid line (not an object, or holding a
// NUL, or nested past the limit), in order, and each request
// survives the trip through the line writer with its identifier.
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "protocol/json_depth.h"
#include "protocol/protocol_writer.h"
#include "protocol/request_reader.h"

namespace {

using vell::fuzz::check;
using Json = nlohmann::json;

// The identifier rule written out: a JSON integer "id", unsigned values
// above the signed range wrapping; anything else is -1.
std::int64_t expectedId(const Json& request) {
    const auto it = request.find("id");
    if (it == request.end() || !it->is_number_integer()) return -1;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return it->get<std::int64_t>();
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = vell::fuzz::asText(data, size);
    const std::vector<std::string> lines = nonEmptyLines(text);
    std::size_t seen = 0;

    std::istringstream input(text);
    vell::readRequests(
        input,
        [&](const Json& request) {
            check(seen < lines.size(), "no more callbacks than non-empty lines");
            check(request.is_object(), "requests are objects");
            check(request == Json::parse(lines[seen], nullptr, false),
                  "a request is its own line, parsed");
            ++seen;
            const std::int64_t id = vell::requestId(request);
            check(id == expectedId(request), "requestId follows the identifier rule");

            const std::string written = vell::serializeLine(request);
            check(written.find('\n') == std::string::npos, "a written request stays one line");
            const Json back = Json::parse(written, nullptr, false);
            check(back.is_object() && vell::requestId(back) == id,
                  "a written request reads back as an object with the same identifier");
        },
        [&](const std::string& line) {
            check(seen < lines.size() && line == lines[seen], "an invalid line is passed as read");
            ++seen;
            // A NUL or nesting past the limit makes a line invalid whatever
            // the parser would make of it; inputs stay far below the length limit.
            if (line.find('\0') != std::string::npos || !vell::jsonDepthWithin(line)) return;
            const Json parsed = Json::parse(line, nullptr, false);
            check(!parsed.is_object(), "only lines that are not objects are invalid");
        });
    check(seen == lines.size(), "every non-empty line reaches exactly one callback");
    return 0;
}
