#pragma once
// RunState: a persisted run, from which a document built afresh continues
// over new bars: the format version, the document's kind word, the time of
// the last bar driven, the bars driven over the run's life, the strategy's
// saved state and the paper account's snapshot; and, for a run that was
// ruined, the bar of its ruin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

inline constexpr std::uint32_t kRunStateVersion = 2;

struct RunState {
  std::uint32_t format_version = kRunStateVersion;
  std::string kind;
  std::optional<std::int64_t> last_bar;  // bar time, Unix milliseconds
  std::uint64_t bars_seen = 0;
  Json strategy;
  Json wallet;
  // The bar the run was ruined on, counted over the run's life from 0 (the
  // chunk's bar plus the bars seen before it); none while it trades.
  std::optional<std::uint64_t> ruin_bar;
  // The symbols the document trades (its roots, pairs legs and strict
  // universes), sorted; written only when there are any. A state without
  // them (saved before they were kept, or by a document naming none) is
  // not checked against the document resuming it.
  std::vector<std::string> symbols;

  // One JSON object without whitespace, its six keys in the fixed order
  // format_version, kind, last_bar, bars_seen, strategy, wallet, then
  // symbols when there are any and ruin_bar for a ruined run only.
  std::string to_text() const;
  // From a JSON object (keys in any order, unknown keys skipped, `last_bar`
  // and `ruin_bar` optional, a null `ruin_bar` none) or a six-element array
  // in key order (not ruined).
  static Result<RunState> from_json(const Json& j);
  // From JSON text; a key given twice, or nesting deeper than 1024 levels,
  // is refused.
  static Result<RunState> from_text(std::string_view text);

  friend bool operator==(const RunState& a, const RunState& b);
};

// Whether a state may resume a document of kind word `kind`: its version
// first, then its kind.
Status check_resumable(const RunState& state, std::string_view kind);
// Whether a state may resume a document trading `symbols` (sorted): the
// same symbols as the state's, when the state names any.
Status check_same_symbols(const RunState& state, const std::vector<std::string>& symbols);

}  // namespace kavora::spec
