/*
 * Saves and restores the sliding-window maximum and minimum kernels. A saved record carries the
 * period, the sample count and the retained entries as [index, value] pairs. Loading parses the
 * record, checks the entries against the count and the period, compares the period with the
 * configured kernel, and only then builds a new kernel, so a refused record leaves the configured
 * one untouched.
 */
#include "indicators/stats/window_extreme.hpp"

#include <fmt/format.h>

#include "indicators/stats/kernel_io.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

namespace {

// Runs inside the constructor's initializer, so a zero period stops before the deque is built.
std::size_t checked_period(std::size_t period) {
  if (period == 0) stop("window period must be greater than zero");
  return period;
}

Result<ExtremeEntry> to_entry(const Json& j) {
  auto t = json::to_tuple(j, 2);
  if (!t) return fail(std::move(t).error());
  auto index = json::to_u64((**t)[0]);
  if (!index) return fail(std::move(index).error());
  auto value = detail::to_sample((**t)[1]);
  if (!value) return fail(std::move(value).error());
  return ExtremeEntry{*index, *value};
}

// Parses each entry only to prove it well formed and returns a pointer to the array, not a
// converted copy. This is what lets load_core dereference to_entry without testing it.
Result<const Json::array_t*> to_entries(const Json& j) {
  auto arr = json::to_array(j);
  if (!arr) return arr;
  for (const Json& e : **arr) {
    auto r = to_entry(e);
    if (!r) return fail(std::move(r).error());
  }
  return arr;
}

}  // namespace

template <class Op>
WindowExtreme<Op>::WindowExtreme(std::size_t period) : deque_(checked_period(period)) {}

template <class Op>
Json WindowExtreme<Op>::save_state() const {
  Json deque = Json::array();
  for (const ExtremeEntry& e : deque_) deque.push_back(Json::array({Json(e.index), json::from_f64(e.value)}));
  Json j = Json::object();
  j["period"] = static_cast<std::uint64_t>(period());
  j["deque"] = std::move(deque);
  j["count"] = count_;
  return j;
}

template <class Op>
Result<WindowExtreme<Op>> WindowExtreme<Op>::load_core(const WindowExtreme& configured, const Json& saved) {
  std::size_t p = 0;
  const Json::array_t* deque = nullptr;
  std::uint64_t c = 0;
  KAVORA_TRY(detail::read_record(saved, "WindowExtremeRepr", {"period", "deque", "count"}, 0,
                                 [&](std::size_t i, const Json* v) -> Status {
                                   switch (i) {
                                     case 0: return detail::put(detail::to_size(*v), p);
                                     case 1: return detail::put(to_entries(*v), deque);
                                     default: return detail::put(json::to_u64(*v), c);
                                   }
                                 }));
  if (p == 0) return fail("window period must be greater than zero");
  // Index 0 is a valid first entry and prev also starts at 0, so without this flag such a window
  // would be refused as not increasing.
  bool first = true;
  std::uint64_t prev = 0;
  for (const Json& e : *deque) {
    const std::uint64_t index = to_entry(e)->index;
    // Must come before the subtraction below, which is unsigned and would wrap for an index beyond
    // the count.
    if (index >= c) return fail(fmt::format("window entry index {} is not behind the sample count {}", index, c));
    // With a period of 3 and a count of 10, indices 7 to 9 pass, while 6 is refused because 10 - 6
    // is 4.
    if (c - index > p)
      return fail(fmt::format("window entry index {} fell out of the {}-sample window ending at {}", index, p, c));
    if (!first && index <= prev) return fail("window entries are not in increasing index order");
    first = false;
    prev = index;
  }
  if (deque->size() > p)
    return fail(fmt::format("window holds {} entries, more than its period of {}", deque->size(), p));
  // Checked before the storage is allocated; building cannot fail.
  if (p != configured.period()) return fail(detail::saved_period_mismatch(p, configured.period()));
  WindowExtreme k(p);
  for (const Json& e : *deque) k.deque_.push(*to_entry(e));
  k.count_ = c;
  return k;
}

template class WindowExtreme<MaxOp>;
template class WindowExtreme<MinOp>;

}  // namespace kavora::indicators
