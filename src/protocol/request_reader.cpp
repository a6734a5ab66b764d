#include "protocol/request_reader.h"

#include <iostream>

#include "protocol/json_depth.h"

namespace vell {

std::int64_t requestId(const nlohmann::json& request) {
    const auto it = request.find("id");
    if (it == request.end()) return -1;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return -1;
}

void readRequests(std::istream& input, const RequestCallback& onRequest,
                  const InvalidLineCallback& onInvalid) {
    std::string line;
    while (std::getline(input, line)) {
        if (line.empty()) continue;
        // The parser would stop at a NUL and take the text before it for the
        // whole request; nesting past the limit is refused before parsing.
        if (line.find('\0') != std::string::npos || !jsonDepthWithin(line)) {
            onInvalid(line);
            continue;
        }
        const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_object()) {
            onRequest(request);
        } else {
            onInvalid(line);
        }
    }
}

void readRequestsFromStdin(const RequestCallback& onRequest, const InvalidLineCallback& onInvalid) {
    readRequests(std::cin, onRequest, onInvalid);
}

}  // namespace vell
