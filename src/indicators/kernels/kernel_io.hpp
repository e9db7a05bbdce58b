#pragma once
// Helpers shared by the kernels' saved forms: reading a saved record field by
// field with the reader's messages, sample arrays, and the restore messages
// every window kernel shares.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators::detail {

// Opens `saved` as the record `name` (object or array form), reads every
// present field with read(i, value) in the order a serialised record is
// consumed (object form: key byte order; array form: element order) and then
// reports the first absent field in field order, unless its bit is set in
// optional_mask. read(i, nullptr) is called for an absent optional field.
Status read_record(const Json& saved, std::string_view name, std::initializer_list<std::string_view> fields,
                   std::uint64_t optional_mask, const std::function<Status(std::size_t, const Json*)>& read);

// A window kernel's period: stops unless it is at least 1.
std::size_t checked_period(std::size_t period);

// A saved period, count or index: a non-negative JSON integer.
Result<std::size_t> to_size(const Json& j);

// One saved sample: any number; null (a non-finite sample) reads as NaN.
Result<double> to_sample(const Json& j);

// A saved sample array: an array whose elements are all samples.
Result<const Json::array_t*> to_samples(const Json& j);

// A saved pair [a, b] of samples ("a tuple of size 2").
Result<std::pair<double, double>> to_sample_pair(const Json& j);

// Moves a converted value into out, or passes the conversion's error on.
template <class T, class U>
Status put(Result<T> r, U& out) {
  if (!r) return fail(std::move(r).error());
  out = std::move(*r);
  return {};
}

// The optional slot of the oldest sample of a full window ("head"), saved so
// that a restored window sums its slots in the same order as the saved one.
// Absent reads as 0; it must lie inside the period and needs a full window.
Result<std::size_t> saved_head(const Json& saved, std::size_t period, std::size_t n);

// "window holds {n} samples, more than its period of {p}"
std::string too_many_samples(std::size_t n, std::size_t p);

// "state was saved at period {saved} but this run is configured with period
// {configured} — resuming continues the same strategy, so the document must
// not have changed"
std::string saved_period_mismatch(std::size_t saved, std::size_t configured);

}  // namespace kavora::indicators::detail
