#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vell {

// Standard-alphabet Base64 with "=" padding and no line breaks.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

// Decodes Base64 text into `out` (cleared first). Line feeds, carriage
// returns, spaces and "=" are skipped wherever they stand; any other
// character outside the alphabet returns false, leaving the bytes decoded so
// far in `out`. Trailing bits that do not complete a byte are dropped.
bool base64Decode(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace vell
