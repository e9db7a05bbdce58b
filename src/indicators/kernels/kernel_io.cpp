/*
 * Reads saved kernel records and checks them before any state is rebuilt from them. Bad input
 * comes back as a failed result carrying a message, while a zero period passed to the period check
 * stops outright. The converters handle single values, arrays and pairs; the record reader passes
 * fields to a callback that applies them. The head lookup works beside that reader and needs the
 * period and sample count already read.
 */
#include "indicators/kernels/kernel_io.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::indicators::detail {

Status read_record(const Json& saved, std::string_view name, std::initializer_list<std::string_view> fields,
                   std::uint64_t optional_mask, const std::function<Status(std::size_t, const Json*)>& read) {
  auto rec = json::Record::open(saved, name, std::vector<std::string_view>(fields));
  if (!rec) return fail(std::move(rec).error());
  const std::vector<std::string_view> names(fields);
  std::vector<std::size_t> order(names.size());
  // Sorting indices rather than names keeps each callback index tied to the declared field. For
  // period, window, sum_x, sum_y an object is visited as 0, 2, 3, 1, so a bad sum_x is reported
  // before a bad window.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // An object is consumed member by member in its own (byte) key order.
  if (!rec->is_array_form())
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  for (std::size_t i : order) {
    if (const Json* v = rec->get(i)) KAVORA_TRY(read(i, v));
  }
  // Absent fields are handled only after every present one has converted, so a conversion error
  // wins over a missing field.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (rec->get(i) != nullptr) continue;
    // Bit i stands for fields[i]: 0b10 makes only the second field optional. The shift limits a
    // record to 64 fields.
    if ((optional_mask >> i) & 1u) {
      KAVORA_TRY(read(i, nullptr));
      continue;
    }
    return fail(json::missing_field(names[i]));
  }
  return {};
}

std::size_t checked_period(std::size_t period) {
  if (period == 0) stop("window period must be greater than zero");
  return period;
}

Result<std::size_t> to_size(const Json& j) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  auto r = json::to_u64(j);
  if (!r) return fail(std::move(r).error());
  return static_cast<std::size_t>(*r);
}

Result<double> to_sample(const Json& j) { return json::to_f64_or_nan(j); }

Result<const Json::array_t*> to_samples(const Json& j) {
  auto arr = json::to_array(j);
  if (!arr) return arr;
  // Every element is converted once here just to surface its error; the values are discarded.
  for (const Json& e : **arr) {
    auto v = to_sample(e);
    if (!v) return fail(std::move(v).error());
  }
  return arr;
}

Result<std::pair<double, double>> to_sample_pair(const Json& j) {
  auto t = json::to_tuple(j, 2);
  if (!t) return fail(std::move(t).error());
  auto a = to_sample((**t)[0]);
  if (!a) return fail(std::move(a).error());
  auto b = to_sample((**t)[1]);
  if (!b) return fail(std::move(b).error());
  return std::pair<double, double>(*a, *b);
}

std::string too_many_samples(std::size_t n, std::size_t p) {
  return fmt::format("window holds {} samples, more than its period of {}", n, p);
}

std::string saved_period_mismatch(std::size_t saved, std::size_t configured) {
  return fmt::format(
      "state was saved at period {} but this run is configured with period {} — resuming continues the same "
      "strategy, so the document must not have changed",
      saved, configured);
}

Result<std::size_t> saved_head(const Json& saved, std::size_t period, std::size_t n) {
  // The head is looked up by name, so a record in array form has none and starts at 0.
  if (!saved.is_object()) return std::size_t{0};
  auto it = saved.find("head");
  if (it == saved.end() || it->is_null()) return std::size_t{0};
  auto h = to_size(*it);
  if (!h) return fail("field `head`: " + std::move(h).error());
  // Zero is accepted before the full-window test, since a partly filled window may also state it.
  if (*h == 0) return std::size_t{0};
  // With period 5 the valid heads are 0 to 4.
  if (*h >= period)
    return fail("window head " + std::to_string(*h) + " lies outside its period of " + std::to_string(period));
  if (n != period)
    return fail("window head " + std::to_string(*h) + " needs a full window, but it holds " + std::to_string(n) +
                " of " + std::to_string(period) + " samples");
  return *h;
}

}  // namespace kavora::indicators::detail
