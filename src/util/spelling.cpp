/*
 * Ranks candidate names by their byte edit distance to a name and words the nearest ones as a
 * question. closest_spellings lowers both sides before it calls edit_distance, so ASCII case costs
 * nothing. It returns views into the candidates, which must outlive the list handed to
 * did_you_mean.
 */
#include "util/spelling.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kavora::util {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row stands for the whole table: diag keeps the previous row's value at j - 1, which
    // row[j - 1] no longer holds.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::vector<std::string_view> closest_spellings(std::string_view name, std::span<const std::string> candidates,
                                                std::size_t limit) {
  const std::string asked = lower(name);
  // Integer division: 5 letters allow 1 edit, 9 allow 3.
  const std::size_t allowed = std::max<std::size_t>(1, asked.size() / 3);
  std::size_t best = allowed + 1;
  std::vector<std::string_view> out;
  for (const std::string& c : candidates) {
    const std::size_t d = edit_distance(asked, lower(c));
    if (d > allowed || d > best) continue;
    // A strictly nearer candidate discards those kept so far; ties are appended until the limit.
    if (d < best) {
      best = d;
      out.clear();
    }
    if (out.size() < limit) out.push_back(c);
  }
  return out;
}

std::string did_you_mean(std::span<const std::string_view> near) {
  std::string text;
  for (std::size_t i = 0; i < near.size(); ++i)
    text += fmt::format("{}`{}`", i == 0 ? "; did you mean " : i + 1 == near.size() ? " or " : ", ", near[i]);
  if (!near.empty()) text += "?";
  return text;
}

}  // namespace kavora::util
