#include "protocol/request_reader.h"

#include <algorithm>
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

namespace {

// What an overlong line leaves for the log: its start.
constexpr std::size_t kOverlongLinePrefix = 1024;

// Reads one line without its newline, keeping at most kMaxRequestLineBytes
// of it; `overlong` tells that the rest was skipped. False at the end of the
// stream when nothing was read; a last line without a newline still counts.
bool readLine(std::istream& input, std::string& line, bool& overlong) {
    line.clear();
    overlong = false;
    bool any = false;
    char chunk[65536];
    for (;;) {
        input.getline(chunk, sizeof chunk);
        auto got = static_cast<std::size_t>(input.gcount());
        const bool ended = input.eof();
        const bool full = !ended && input.fail();  // no newline within the chunk
        const bool newline = !ended && !full;
        if (newline) --got;  // the count includes the newline
        any = any || got > 0;
        const std::size_t room = kMaxRequestLineBytes - line.size();
        line.append(chunk, std::min(got, room));
        overlong = overlong || got > room;
        if (newline) return true;
        if (ended) return any;
        input.clear();  // a full chunk: the line goes on
    }
}

}  // namespace

void readRequests(std::istream& input, const RequestCallback& onRequest,
                  const InvalidLineCallback& onInvalid) {
    std::string line;
    bool overlong = false;
    while (readLine(input, line, overlong)) {
        if (overlong) {
            onInvalid(line.substr(0, kOverlongLinePrefix) + "... (longer than " +
                      std::to_string(kMaxRequestLineBytes) + " bytes)");
            continue;
        }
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
