#pragma once

#include <cstddef>
#include <string_view>

namespace vell {

// The deepest nesting of arrays and objects a request line or a render file
// may hold. Real requests nest fewer than ten levels; the limit leaves room
// for deep data in keys the program ignores, and keeps every recursive walk
// of a parsed value (copy, comparison, serialisation) far from the stack's end.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Whether the brackets of `text` nest at most `limit` deep, counting only
// those outside strings. Text that is not JSON passes when it stays within
// the limit: the parser rejects it afterwards. Any thread; O(size), no
// allocation.
bool jsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);

}  // namespace vell
