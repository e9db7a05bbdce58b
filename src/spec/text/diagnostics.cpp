/*
 * Splits the leading "!tag > " trail from a message and moves it behind the text for display.
 */
#include "spec/text/diagnostics.hpp"

namespace kavora::spec::diagnostics {

namespace {

bool tag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

Trail split_trail(std::string_view text) {
  constexpr std::string_view kSep = " > ";
  Trail t;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == '!') {
    // Searching from pos + 1 puts the separator right after the mark when the name is empty, which
    // the next line rejects.
    const std::size_t sep = text.find(kSep, pos + 1);
    if (sep == std::string_view::npos || sep == pos + 1) break;
    bool ok = true;
    for (std::size_t i = pos + 1; i < sep && ok; ++i) ok = tag_char(text[i]);
    // A separator further on in ordinary prose does not count: "!not a tag > x" stays whole
    // because of its spaces.
    if (!ok) break;
    t.segments.push_back(text.substr(pos, sep - pos));
    pos = sep + kSep.size();
  }
  t.rest = text.substr(pos);
  return t;
}

std::string report(std::string_view text) {
  Trail t = split_trail(text);
  if (t.segments.empty()) return std::string(text);
  // "!sma > !ema > bad" becomes "bad", then a new line with "  at: !sma > !ema".
  std::string out(t.rest);
  out += "\n  at: ";
  for (std::size_t i = 0; i < t.segments.size(); ++i) {
    if (i) out += " > ";
    out += t.segments[i];
  }
  return out;
}

}  // namespace kavora::spec::diagnostics
