#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include <nlohmann/json.hpp>

namespace vell {

// The longest request line: room for the largest plug-in state (64 MiB) in
// Base64 with its request around it. A longer line is skipped to its end
// without being held, and reported as invalid by its first kilobyte.
inline constexpr std::size_t kMaxRequestLineBytes = 96u * 1024u * 1024u;

using RequestCallback = std::function<void(const nlohmann::json& request)>;
using InvalidLineCallback = std::function<void(const std::string& line)>;

// The request identifier: the "id" member when it is a JSON integer (an
// unsigned value above the signed range wraps), else -1.
std::int64_t requestId(const nlohmann::json& request);

// Reads one request per line until the stream ends. Empty lines are skipped;
// a line that is not a JSON object, holds a NUL byte, nests deeper than
// kMaxJsonDepth or is longer than kMaxRequestLineBytes goes to onInvalid. The callbacks run on
// the calling thread, one at a time, in input order.
void readRequests(std::istream& input, const RequestCallback& onRequest,
                  const InvalidLineCallback& onInvalid);

// readRequests on standard input; blocks in the read.
void readRequestsFromStdin(const RequestCallback& onRequest, const InvalidLineCallback& onInvalid);

}  // namespace vell
