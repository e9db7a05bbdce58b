#pragma once
// Near spellings: the edit distance of two texts and the candidates closest
// to a name that was not found, for the "did you mean" of a refusal.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavora::util {

// Levenshtein distance over bytes: insertions, deletions and substitutions.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates equal to `name` up to ASCII case or within a third of its
// letters (at least one) of it, the nearest ones only, at most `limit`, in
// the candidates' order.
std::vector<std::string_view> closest_spellings(std::string_view name, std::span<const std::string> candidates,
                                                std::size_t limit = 3);

// "; did you mean `A`?", "; did you mean `A` or `B`?", "; did you mean `A`,
// `B` or `C`?"; empty without a candidate.
std::string did_you_mean(std::span<const std::string_view> near);

}  // namespace kavora::util
