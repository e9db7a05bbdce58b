#pragma once
// The chain types the strategies own, and the state helpers they share.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::strategies {

using BoolChain = runtime::Chain<snapshot::Snapshot, bool>;
using RealChain = runtime::Chain<snapshot::Snapshot, double>;

BoolChain constant_bool(bool b);
RealChain constant_real(double x);

// The value of a chain that is a constant leaf (constant_bool, constant_real
// and any other such leaf), else nothing: such a chain keeps no state, and
// every update yields that value.
std::optional<bool> constant_of(const BoolChain& c);
std::optional<double> constant_of(const RealChain& c);

// A chain's current value counts only when true.
inline bool fired(const BoolChain& c) {
  const std::optional<bool> v = c.value();
  return v && *v;
}
inline std::optional<double> level_of(const std::optional<RealChain>& c) {
  if (!c) return std::nullopt;
  return c->value();
}

// The largest count of the chains given (absent levels skipped): stable_bars
// or warm_up_bars.
enum class Bars : std::uint8_t { Stable, WarmUp };

template <class Ch>
Count bars_of(const Ch& c, Bars which) {
  return which == Bars::Stable ? c.stable_bars() : c.warm_up_bars();
}
inline Count bars_of(const std::optional<RealChain>& c, Bars which) { return c ? bars_of(*c, which) : 0; }

template <class... C>
Count max_bars(Bars which, const C&... chains) {
  Count m = 0;
  ((m = max_count(m, bars_of(chains, which))), ...);
  return m;
}

// The member `key` of a state object, JSON null when missing.
const Json& member_or_null(const Json& doc, std::string_view key);

// Restores a chain from `key`, prefixing a failure with "key > ".
template <class Ch>
Status restore_chain(Ch& chain, const Json& doc, std::string_view key) {
  auto r = chain.load_state(member_or_null(doc, key));
  if (!r) return fail(std::string(key) + " > " + r.error());
  return {};
}
inline Status restore_level(std::optional<RealChain>& chain, const Json& doc, std::string_view key) {
  if (!chain) return {};
  return restore_chain(*chain, doc, key);
}
inline Json level_state(const std::optional<RealChain>& c) { return c ? c->save_state() : Json(nullptr); }

// The four protective levels of a leg-trading strategy (long stop, long target,
// short stop, short target), reset, saved and restored under their state keys.
inline constexpr std::string_view kLevelKeys[4] = {"long_stop", "long_target", "short_stop", "short_target"};
template <class... L>
void reset_levels(L&... levels) {
  ((levels ? levels->reset() : void()), ...);
}
inline void save_levels(Json& j, const std::optional<RealChain>& long_stop, const std::optional<RealChain>& long_target,
                        const std::optional<RealChain>& short_stop, const std::optional<RealChain>& short_target) {
  const std::optional<RealChain>* levels[4] = {&long_stop, &long_target, &short_stop, &short_target};
  for (int i = 0; i < 4; ++i) j[std::string(kLevelKeys[i])] = level_state(*levels[i]);
}
inline Status restore_levels(const Json& doc, std::optional<RealChain>& long_stop,
                             std::optional<RealChain>& long_target, std::optional<RealChain>& short_stop,
                             std::optional<RealChain>& short_target) {
  std::optional<RealChain>* levels[4] = {&long_stop, &long_target, &short_stop, &short_target};
  for (int i = 0; i < 4; ++i) KAVORA_TRY(restore_level(*levels[i], doc, kLevelKeys[i]));
  return {};
}

// "bars_seen" as an unsigned integer, else "bars_seen: ...".
Result<std::uint64_t> restore_bars_seen(const Json& doc);

}  // namespace kavora::strategies
