#pragma once
// Breadcrumb trails: the "!tag > " prefixes that nested expression nodes put
// before a message, outermost first.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavora::spec::diagnostics {

struct Trail {
  std::vector<std::string_view> segments;  // "!sma", "!ema": mark and tag name, no " > "
  std::string_view rest;                   // the message after the last segment
};

// Peels the leading segments off a message; both results borrow from it. A
// segment is "!", a non-empty run of ASCII letters, digits and underscores,
// then " > ". Peeling stops at the first text that is not one.
Trail split_trail(std::string_view text);

// A message as reported to users: the rest, then "\n  at: " and the segments
// joined by " > "; a message without a trail unchanged.
std::string report(std::string_view text);

}  // namespace kavora::spec::diagnostics
