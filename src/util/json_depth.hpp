#pragma once
// How deep JSON text from outside (a reply, a saved state, a caller's text)
// may nest. json::parse and json::parse_unique_keys refuse deeper text
// before any tree is built, and so do the streaming page readers, so no walk
// over a tree that came from outside (a copy, a print, a comparison)
// recurses deeper than the bound; no service sends anything near it.
#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace kavora::json {

inline constexpr std::size_t kMaxDepth = 512;

// A place in a text: line from 1, column the byte count since the line began.
struct TextPos {
  std::size_t line = 1;
  std::size_t column = 0;
};
// Where the text first opens a level deeper than `limit` ("[" or "{"
// outside strings), or nothing. One pass over the bytes, no recursion, no
// allocation; it holds for any text, valid JSON or not.
std::optional<TextPos> too_deep_at(std::string_view text, std::size_t limit = kMaxDepth);
// too_deep_at as an error: "nesting deeper than 512 levels at line 1 column 513".
Status check_depth(std::string_view text, std::size_t limit = kMaxDepth);

// parse_unique_keys with another bound, for texts the system writes deeper
// (saved run states).
Result<Json> parse_unique_keys(std::string_view text, std::size_t max_depth);

}  // namespace kavora::json
