/*
 * Turns a merged parameter map into the grid points of a sweep. Strings are tried as ranges and
 * arrays are checked for duplicates; what reads as an axis is swept and the rest stays fixed,
 * after which the axes are multiplied out into combinations. Sizes are worked out as 128-bit
 * counts and tested against the limits before the values or combinations are allocated.
 * Combinations, strides and row cells all rely on the position of an axis in the list, so the axes
 * must keep their order once expanded. The remaining functions build parameter maps, columns,
 * labels and cells from finished subgrids.
 */
#include "research/grid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "spec/text/scalars.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace kavora::research {
namespace {

// All bits set, 2^128 - 1. It marks a saturated count, so adding one to it would wrap to 0 and
// slip under the limits.
constexpr Count128 kCount128Max = ~Count128{0};

// Non-negative integers are held unsigned, negative ones signed, as the
// document's tree form holds them.
Json grid_integer(__int128 v) {
  if (v < 0) return Json(static_cast<std::int64_t>(v));
  return Json(static_cast<std::uint64_t>(v));
}

// A range whose bounds read as numbers but that yields no values: refused
// as a range rather than kept as a text.
Result<std::optional<std::vector<Json>>> malformed(std::string_view text, std::string_view why) {
  return fail(fmt::format("range `{}` {}", text, why));
}

std::string backwards(std::string_view text) {
  return fmt::format(
      "range `{}` runs backwards: its upper bound is below its lower one (write LO..HI[:STEP] with LO "
      "<= HI)",
      text);
}

// The refusal of a range whose bounds run backwards or whose step is not
// above zero; nothing when it reads.
template <class T>
std::optional<std::string> range_shape_error(std::string_view text, T lo, T hi, T step,
                                             std::optional<std::string_view> step_text) {
  if (hi < lo) return backwards(text);
  // Written as a negation so that a NaN step would fail too. A range without a step runs with 1,
  // which passes, so the empty fallback text is not reached.
  if (!(step > T{0})) return fmt::format("range `{}`: step must be > 0 (got `{}`)", text, step_text ? *step_text : "");
  return std::nullopt;
}

// An integer range LO..HI:STEP.
Result<std::optional<std::vector<Json>>> integer_range(std::string_view text, std::int64_t lo, std::int64_t hi,
                                                       std::optional<std::string_view> step_text) {
  // Tested ahead of the step, so a range that is both backwards and has an unreadable step is
  // refused for its direction.
  if (hi < lo) return fail(backwards(text));
  std::int64_t step = 1;
  if (step_text) {
    auto s = spec::scalars::decimal_i64(*step_text);
    if (!s) {
      // The step did not read as a 64-bit integer, so it is read again as a float only to choose
      // the refusal: not finite, not above zero, fractional, or no number at all. None of these
      // paths yields values.
      const auto x = spec::scalars::read_float(*step_text);
      if (x && !std::isfinite(*x)) return malformed(text, "has a bound or a step that is not a finite number");
      // The bounds are passed as 0.0 and 0.0 so that only the step can fail; that is what makes
      // the dereference of the returned optional valid.
      if (x && !(*x > 0.0)) return fail(*range_shape_error(text, 0.0, 0.0, *x, step_text));
      if (x)
        return malformed(text, fmt::format("has whole-number bounds and the step `{}`, which is not a whole number; "
                                           "write a bound with a decimal point for a float axis (`{}.0..{}:{}`)",
                                           *step_text, lo, hi, *step_text));
      return malformed(text, fmt::format("has the step `{}`, which is not a number", *step_text));
    }
    step = *s;
  }
  if (auto e = range_shape_error(text, lo, hi, step, step_text)) return fail(std::move(*e));
  // Widened before subtracting, since the distance between two 64-bit bounds can exceed 64 bits.
  const __int128 span = static_cast<__int128>(hi) - lo;
  // Division drops the remainder, so an upper bound the steps do not hit is left out: 1..10:4 has
  // span 9, 9 / 4 = 2, plus one gives 3 values, 1, 5 and 9.
  const auto count = static_cast<Count128>(span / step) + 1;
  if (auto e = range_count_error(count, text)) return fail(std::move(*e));
  std::vector<Json> values;
  values.reserve(static_cast<std::size_t>(count));
  for (Count128 i = 0; i < count; ++i) values.push_back(grid_integer(lo + static_cast<__int128>(i) * step));
  return std::optional<std::vector<Json>>(std::move(values));
}

// The decimals a number written as `text` carries ("0.25" 2, "1e-3" 3,
// "1.5e2" 0); nothing past 17, where no float holds them.
std::optional<int> written_decimals(std::string_view text) {
  const auto e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const auto dot = mantissa.find('.');
  long decimals = dot == std::string_view::npos ? 0 : static_cast<long>(mantissa.size() - dot - 1);
  if (e != std::string_view::npos) {
    const auto exponent = spec::scalars::decimal_i64(text.substr(e + 1));
    // The bound keeps an extreme exponent from overflowing the subtraction below.
    if (!exponent || *exponent < -1000 || *exponent > 1000) return std::nullopt;
    decimals -= static_cast<long>(*exponent);
  }
  if (decimals > 17) return std::nullopt;
  return decimals < 0 ? 0 : static_cast<int>(decimals);
}

// floor(x) as a 128-bit count, saturating; x is never NaN here.
Count128 floor_count(double x) {
  if (!(x > 0.0)) return 0;
  constexpr double kTwo128 = 340282366920938463463374607431768211456.0;
  const double f = std::floor(x);
  // Converting a double that does not fit the target integer is undefined, so the size is tested
  // before the cast. Infinity, which hi - lo can reach with huge finite bounds, saturates here
  // too.
  if (f >= kTwo128) return kCount128Max;
  return static_cast<Count128>(f);
}

// A float range. The values come by repeated addition, at most count + 1 of
// them (the tolerance admits one value that rounding put just above HI), each
// rounded to the decimals its bounds and step are written with, so that
// 0.1..0.7:0.1 gives 0.3 where the sum gives 0.30000000000000004.
Result<std::optional<std::vector<Json>>> float_range(std::string_view text, std::string_view lo_text, double lo,
                                                     double hi, std::optional<std::string_view> step_text) {
  double step = 1.0;
  if (step_text) {
    auto s = spec::scalars::read_float(*step_text);
    if (!s) return malformed(text, fmt::format("has the step `{}`, which is not a number", *step_text));
    step = *s;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(step))
    return malformed(text, "has a bound or a step that is not a finite number");
  if (auto e = range_shape_error(text, lo, hi, step, step_text)) return fail(std::move(*e));
  // The quotient can fall just short of a whole number: 0.1..0.7:0.1 divides to slightly under 6,
  // floors to 5 and gives a count of 6, although seven values belong to the range. The spare place
  // in `cap` makes room for the seventh.
  Count128 count = floor_count((hi - lo) / step);
  // A saturated count is left alone, since the increment would wrap it to 0 and pass the limit
  // test.
  if (count != kCount128Max) ++count;
  if (auto e = range_count_error(count, text)) return fail(std::move(*e));
  // -1: a bound or step written with more decimals than a float holds, no rounding.
  const int lo_decimals = written_decimals(lo_text).value_or(-1);
  const int step_decimals = step_text ? written_decimals(*step_text).value_or(-1) : 0;
  // The upper bound's decimals play no part, because the values are the lower bound plus steps. If
  // either text has no usable decimal count, rounding is switched off for the whole range.
  const int decimals = lo_decimals < 0 || step_decimals < 0 ? -1 : std::max(lo_decimals, step_decimals);
  const auto cap = static_cast<std::size_t>(count) + 1;
  // The tolerance scales with the step, so a last value that summing pushed slightly over the
  // bound is kept while a full extra step is not.
  const double limit = hi + 1e-9 * step;
  std::vector<Json> values;
  values.reserve(cap);
  double x = lo;
  while (x <= limit && std::isfinite(x) && values.size() < cap) {
    // Rounding goes through decimal text and back, giving the same double that reading the written
    // number would. Only the stored value is rounded; `x` itself carries on unrounded.
    const auto rounded = decimals >= 0 ? spec::scalars::read_float(text::fixed_float(x, decimals)) : std::nullopt;
    values.emplace_back(rounded ? *rounded : x);
    const double next = x + step;
    // Far from zero a small step can vanish in the addition: 1e16 + 1 is 1e16 again. Without this
    // test the loop would fill up with copies of one value.
    if (next == x)
      return fail(fmt::format("`{}` steps by {} from {}, too small a step to move the value — widen the step", text,
                              text::plain_float(step), text::plain_float(x)));
    x = next;
  }
  return std::optional<std::vector<Json>>(std::move(values));
}

// The key under which two list elements count as one value: numbers up to
// 2^53 in magnitude by their float value (3, 3.0 and 3e0 share one; 0.0 and
// -0.0 do not), larger numbers by their own text, anything else by its
// compact JSON text. The magnitude of an integer is compared exactly, so
// 2^53 + 1 is keyed by its own digits rather than by the float it rounds to.
std::string identity_key(const Json& v) {
  constexpr std::uint64_t kTwo53 = std::uint64_t{1} << 53;
  // The unsigned test comes first, so a value above the signed 64-bit range is not read as a
  // signed one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= kTwo53 ? text::debug_float(static_cast<double>(u)) : std::to_string(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Negating in unsigned arithmetic gives 2^63 for the lowest 64-bit integer, whose signed
    // negation would overflow.
    const std::uint64_t mag = i < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return mag <= kTwo53 ? text::debug_float(static_cast<double>(i)) : std::to_string(i);
  }
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (!std::isfinite(x)) return text::debug_float(x);  // never a JSON text: "NaN", "inf", "-inf"
    return std::fabs(x) <= static_cast<double>(kTwo53) ? text::debug_float(x) : text::json_float(x);
  }
  return json::compact(v);
}

// Checks a written list and copies it in its own order. An empty list is refused, and as an
// accepted range holds at least its lower bound, no axis from split_axes has length zero.
Result<std::vector<Json>, spec::Error> list_axis(const std::string& name, const Json::array_t& list) {
  if (list.empty()) return Err(spec::Error(fmt::format("--params axis `{}` has an empty list", name)));
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // emplace leaves an existing entry untouched, so on a clash the iterator gives the index of
    // the first element with that key, which the refusal quotes.
    auto [it, fresh] = seen.emplace(identity_key(list[i]), i);
    if (fresh) continue;
    const Json& earlier = list[it->second];
    if (json::strict_equal(earlier, list[i]))
      return Err(spec::Error(fmt::format("--params axis `{}` repeats the value `{}` — grid values must be distinct",
                                         name, json::compact(list[i]))));
    return Err(spec::Error(
        fmt::format("--params axis `{}` repeats one value under two spellings, `{}` and `{}` — grid values must be "
                    "distinct",
                    name, json::compact(earlier), json::compact(list[i]))));
  }
  return std::vector<Json>(list.begin(), list.end());
}

// Decimal digits of a product, base 10^9 limbs, least significant first.
void multiply_limbs(std::vector<std::uint32_t>& limbs, std::uint64_t factor) {
  Count128 carry = 0;
  for (auto& limb : limbs) {
    const Count128 v = static_cast<Count128>(limb) * factor + carry;
    limb = static_cast<std::uint32_t>(v % 1'000'000'000u);
    carry = v / 1'000'000'000u;
  }
  // What is left over can need more than one new limb, as a 64-bit factor has up to twenty digits.
  while (carry) {
    limbs.push_back(static_cast<std::uint32_t>(carry % 1'000'000'000u));
    carry /= 1'000'000'000u;
  }
}

}  // namespace

// The limit itself is allowed: 1..1000000 passes, while 0..1000000 holds 1,000,001 values and is
// refused. Both range readers call this before reserving memory.
std::optional<std::string> range_count_error(Count128 count, std::string_view text) {
  if (count <= kAxisLimit) return std::nullopt;
  return fmt::format(
      "`{}` expands to {} grid points, over the {} an axis may hold. Widen the step or narrow the range.", text,
      count128_text(count), kAxisLimit);
}

Result<std::optional<std::vector<Json>>> parse_range(std::string_view text) {
  std::string_view head = text;
  std::optional<std::string_view> step_text;
  // Only the first colon splits, so any later one stays in the step text. A colon with nothing
  // after it still counts as a given step and does not fall back to 1.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    head = text.substr(0, colon);
    step_text = unicode::trim(text.substr(colon + 1));
  }
  const auto dots = head.find("..");
  if (dots == std::string_view::npos) return std::optional<std::vector<Json>>();
  const std::string_view lo_text = unicode::trim(head.substr(0, dots));
  const std::string_view hi_text = unicode::trim(head.substr(dots + 2));
  // Keeps texts such as "../data" as plain strings: they contain the two dots but have no lower
  // bound.
  if (lo_text.empty() || hi_text.empty()) return std::optional<std::vector<Json>>();
  const auto lo_i = spec::scalars::decimal_i64(lo_text);
  const auto hi_i = spec::scalars::decimal_i64(hi_text);
  // Integer reading is tried first and needs both bounds to qualify; one bound with a decimal
  // point, as in 1..5.0, sends the whole range to the float reader.
  if (lo_i && hi_i) return integer_range(text, *lo_i, *hi_i, step_text);
  const auto lo_f = spec::scalars::read_float(lo_text);
  const auto hi_f = spec::scalars::read_float(hi_text);
  if (lo_f && hi_f) return float_range(text, lo_text, *lo_f, *hi_f, step_text);
  return std::optional<std::vector<Json>>();
}

Result<SplitAxes, spec::Error> split_axes(const ParamMap& merged) {
  SplitAxes out;
  for (const auto& [name, value] : merged) {
    if (value.is_string()) {
      auto r = parse_range(value.get_ref<const std::string&>());
      // The result has two layers: an error means a refused range and ends the split, while an
      // empty optional means the string is no range and falls through to the fixed values.
      if (!r)
        return Err(spec::Error::context(fmt::format("--grid axis `{}`", name), spec::Error(std::move(r).error())));
      if (*r) {
        out.axes.push_back(Axis{name, std::move(**r)});
        continue;
      }
    } else if (value.is_array()) {
      auto values = list_axis(name, value.get_ref<const Json::array_t&>());
      if (!values) return Err(std::move(values).error());
      out.axes.push_back(Axis{name, std::move(*values)});
      continue;
    }
    out.fixed.emplace(name, value);
  }
  // The map iterates in byte order of the names, so the axes already are.
  return out;
}

// Starts from the empty product, so no axes count as one point, the run with fixed values only.
Count128 grid_points(std::span<const Axis> axes) {
  Count128 n = 1;
  for (const auto& a : axes) {
    const Count128 len = a.values.size();
    // Returning here keeps the division below from dividing by zero, and also gives 0 when an
    // earlier product had already saturated.
    if (len == 0) return 0;
    // The overflow test divides instead of multiplying, so it is made before anything can wrap.
    n = n > kCount128Max / len ? kCount128Max : n * len;
  }
  return n;
}

// Used for the refusal in cartesian, where grid_points may have saturated and no longer gives the
// true number.
std::string grid_points_text(std::span<const Axis> axes) {
  std::vector<std::uint32_t> limbs{1};
  for (const auto& a : axes) multiply_limbs(limbs, a.values.size());
  while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  std::string out = std::to_string(limbs.back());
  // Each limb after the leading one is padded to nine digits, otherwise inner zeros would vanish:
  // {0, 1000} prints as 1000 followed by 000000000.
  for (std::size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

// Numbers the points from 0 and decodes each number into one coordinate per axis. With lengths 2
// and 3 the strides are 3 and 1, so point 4 takes (4 / 3) mod 2 = 1 and (4 / 1) mod 3 = 1, the
// second value of both. Without axes the single point is an empty combination.
Result<std::vector<Combo>> cartesian(std::span<const Axis> axes) {
  const Count128 n = grid_points(axes);
  if (n > kGridLimit)
    return fail(
        fmt::format("the axes combine to {} grid points, over the {} a search may hold. Narrow an axis or widen "
                    "a step.",
                    grid_points_text(axes), kGridLimit));
  const auto count = static_cast<std::size_t>(n);
  std::vector<std::size_t> strides(axes.size(), 1);
  // Runs from the last axis backwards, since each stride needs the one after it. The test comes
  // before the decrement, so the loop body is skipped for zero or one axis.
  for (std::size_t i = axes.size(); i-- > 1;) strides[i - 1] = strides[i] * axes[i].values.size();
  std::vector<Combo> combos;
  combos.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    Combo c;
    c.reserve(axes.size());
    for (std::size_t i = 0; i < axes.size(); ++i) c.push_back(axes[i].values[(k / strides[i]) % axes[i].values.size()]);
    combos.push_back(std::move(c));
  }
  return combos;
}

Result<Subgrid, spec::Error> make_subgrid(const ParamMap& merged) {
  auto split = split_axes(merged);
  if (!split) return Err(std::move(split).error());
  auto combos = cartesian(split->axes);
  if (!combos) return Err(spec::Error(std::move(combos).error()));
  // The split is moved only now, as cartesian had to read the axes first; the combinations hold
  // their own copies of the values.
  return Subgrid{std::move(split->fixed), std::move(split->axes), std::move(*combos)};
}

// Follows the same recurrence as cartesian, and the two must agree for an index to lead back to
// its combination. Lengths 2, 3 and 4 give 12, 4 and 1, so combination 17 is at coordinates 1, 1,
// 1 (12 + 4 + 1).
std::vector<std::uint64_t> Subgrid::strides() const {
  std::vector<std::uint64_t> out(axes.size(), 1);
  for (std::size_t i = axes.size(); i-- > 1;) out[i - 1] = out[i] * axes[i].values.size();
  return out;
}

ParamMap combine_params(const ParamMap& fixed, std::span<const Axis> axes, std::span<const Json> combo) {
  // Keeps the indexing below in range. A longer combination is accepted and its surplus values are
  // ignored.
  if (combo.size() < axes.size())
    stop(fmt::format("combine_params: a combination of {} values for {} axes", combo.size(), axes.size()));
  ParamMap out = fixed;
  // An axis value replaces a fixed value of the same name.
  for (std::size_t i = 0; i < axes.size(); ++i) out.insert_or_assign(axes[i].name, combo[i]);
  return out;
}

// Strings go through the full parse_range, so a valid range is expanded just to answer the
// question. Arrays are judged by being non-empty alone; repeated elements are left to list_axis.
bool is_axis_value(const Json& value) {
  if (value.is_array()) return !value.empty();
  if (!value.is_string()) return false;
  auto r = parse_range(value.get_ref<const std::string&>());
  return r && r->has_value();
}

// Gathers all offending names before refusing, so the caller sees them in one message.
Status reject_axes_in_params(const ParamMap& params) {
  std::string names;
  for (const auto& [name, value] : params) {
    if (!is_axis_value(value)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (names.empty()) return {};
  return fail("--params only accepts scalar values; move axis-shaped values to `--grid`: " + names);
}

// Comparing every later subgrid with the first is enough: if all equal the first, they equal each
// other. With {A=1, B=2} and {A=1, B=3} only B becomes a column. A single subgrid contributes just
// its axes.
std::vector<std::string> compute_union_columns(std::span<const Subgrid> subgrids) {
  std::vector<std::string> cols;
  for (const auto& g : subgrids)
    for (const auto& a : g.axes) cols.push_back(a.name);
  if (subgrids.size() > 1) {
    const ParamMap& first = subgrids[0].fixed;
    for (const auto& g : subgrids.subspan(1)) {
      for (const auto& [name, value] : first) {
        auto it = g.fixed.find(name);
        if (it == g.fixed.end() || !json::strict_equal(it->second, value)) cols.push_back(name);
      }
      // The loop above walks the first subgrid's names only, so names that appear later are picked
      // up here.
      for (const auto& [name, value] : g.fixed)
        if (!first.contains(name)) cols.push_back(name);
    }
  }
  std::sort(cols.begin(), cols.end());
  // std::unique drops only neighbouring equals, hence the sort before it.
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  return cols;
}

std::string format_value(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json::compact(value);
}

std::string subgrid_label(const Subgrid& subgrid, std::span<const std::string> columns) {
  const auto is_axis = [&](const std::string& name) {
    return std::any_of(subgrid.axes.begin(), subgrid.axes.end(), [&](const Axis& a) { return a.name == name; });
  };
  std::vector<std::string> parts;
  for (const auto& [name, value] : subgrid.fixed) {
    // A fixed value outside the columns is skipped, and a name that is also an axis appears once,
    // in its axis form.
    if (std::find(columns.begin(), columns.end(), name) == columns.end() || is_axis(name)) continue;
    parts.push_back(fmt::format("{}={}", name, format_value(value)));
  }
  for (const auto& a : subgrid.axes) parts.push_back(fmt::format("{}({})", a.name, a.values.size()));
  if (parts.empty()) return "(baseline)";
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<std::optional<Json>> project_row(const Subgrid& subgrid, std::span<const Json> combo,
                                             std::span<const std::string> columns) {
  // A combination may be shorter than the axis list. An axis beyond its end is not matched, so its
  // column falls back to the fixed value or stays absent, where combine_params would stop.
  const std::size_t paired = std::min(subgrid.axes.size(), combo.size());
  std::vector<std::optional<Json>> cells;
  cells.reserve(columns.size());
  for (const auto& col : columns) {
    std::optional<Json> cell;
    const auto end = subgrid.axes.begin() + static_cast<std::ptrdiff_t>(paired);
    const auto axis = std::find_if(subgrid.axes.begin(), end, [&](const Axis& a) { return a.name == col; });
    if (axis != end) {
      cell = combo[static_cast<std::size_t>(axis - subgrid.axes.begin())];
    } else if (auto it = subgrid.fixed.find(col); it != subgrid.fixed.end()) {
      cell = it->second;
    }
    cells.push_back(std::move(cell));
  }
  return cells;
}

// Digits come out lowest first and are reversed at the end: 120 is collected as "021". Zero needs
// its own case, as the loop would leave the text empty.
std::string count128_text(Count128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n) {
    out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kavora::research
