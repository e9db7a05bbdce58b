/*
 * Evaluates an N-way switch for string and Real selectors, with its bar accounting and state. A
 * bar goes through the selector, then the case branches into the scratch outputs, then the
 * default; only after that is one result picked and stored. Saved case states are matched by
 * position, so a resumed switch needs its cases in the same order.
 */
#include "indicators/control/match.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "runtime/state.hpp"

namespace kavora::indicators {

template <class Key>
bool Match<Key>::matches(const Key& label, const Key& reading) noexcept {
  if constexpr (std::is_same_v<Key, double>) {
    return label == reading;
  } else {
    // A null label or reading matches nothing, not even another null; the check also guards the
    // dereferences.
    return label && reading && *label == *reading;
  }
}

template <class Key>
std::optional<double> Match<Key>::update(const snapshot::Snapshot& in) {
  const std::optional<Key> o = on_.update(in);
  for (std::size_t i = 0; i < cases_.size(); ++i) outputs_[i] = cases_[i].value.update(in);
  const std::optional<double> d = default_.update(in);
  if (!o) {
    value_.reset();
    return value_;
  }
  for (std::size_t i = 0; i < cases_.size(); ++i) {
    if (matches(cases_[i].label, *o)) {
      // The first match wins, even if its output is missing: with labels 1, 2, 2 and reading 2,
      // outputs_[1] is the result, and an empty one is not replaced by the default.
      value_ = outputs_[i];
      return value_;
    }
  }
  value_ = d;
  return value_;
}

template <class Key>
Count Match<Key>::warm_up_bars() const {
  Count w = max_count(on_.warm_up_bars(), default_.warm_up_bars());
  for (const auto& c : cases_) w = max_count(w, c.value.warm_up_bars());
  return w;
}

template <class Key>
Count Match<Key>::unstable_bars() const {
  Count s = max_count(on_.stable_bars(), default_.stable_bars());
  for (const auto& c : cases_) s = max_count(s, c.value.stable_bars());
  // Each maximum may come from a different child: warm-ups 5 and 20 with stable counts 50 and 30
  // give 50 - 20 = 30.
  return sat_sub(s, warm_up_bars());
}

template <class Key>
void Match<Key>::reset() {
  on_.reset();
  for (auto& c : cases_) c.value.reset();
  default_.reset();
  value_.reset();
}

template <class Key>
Json Match<Key>::save_state() const {
  Json j = Json::object();
  j["on"] = on_.save_state();
  Json cases = Json::array();
  for (const auto& c : cases_) cases.push_back(c.value.save_state());
  j["cases"] = std::move(cases);
  j["default"] = default_.save_state();
  return j;
}

template <class Key>
Status Match<Key>::load_state(const Json& state) {
  if (!state.is_object()) return fail(fmt::format("match: expected a state object, got {}", json::compact(state)));
  const auto entry = [&](const char* key) -> const Json& {
    auto it = state.find(key);
    return it == state.end() ? runtime::state::null_json() : *it;
  };
  if (auto r = on_.load_state(entry("on")); !r) return fail(fmt::format("on > {}", r.error()));
  if (auto r = default_.load_state(entry("default")); !r) return fail(fmt::format("default > {}", r.error()));
  const Json& saved = entry("cases");
  if (saved.is_array()) {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
      // A saved list shorter than the cases gives null to the remaining ones; surplus entries are
      // ignored.
      const Json& s = i < saved.size() ? saved[i] : runtime::state::null_json();
      if (auto r = cases_[i].value.load_state(s); !r) return fail(fmt::format("case[{}] > {}", i, r.error()));
    }
  }
  return {};
}

template class Match<market::SharedStr>;
template class Match<double>;

}  // namespace kavora::indicators

template class ::kavora::runtime::Erased<::kavora::indicators::Match<::kavora::market::SharedStr>>;
template class ::kavora::runtime::Erased<::kavora::indicators::Match<double>>;
