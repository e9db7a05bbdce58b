/*
 * Parses the smoothing kernel and the per-axis scales from text, and checks the settings against a
 * grid. Parsing knows nothing of the grid: it bounds the kernel's size and collects scale pins by
 * name, and only the validate_against methods compare those pins with the axes the subgrids carry.
 * A parsed kernel then answers reach, weight and full_weight from its kind and its one number.
 * Refusals come back as messages ready to show.
 */
#include "research/smoothing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "spec/text/scalars.hpp"
#include "util/sat.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace kavora::research {
namespace {

// An unsigned decimal radius: an optional single "+", then digits only,
// within 64 bits.
std::optional<std::uint64_t> radius_digits(std::string_view s) {
  // Only one sign is removed, so "+" is refused as empty and "++3" fails the digit test.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t r = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so the test itself cannot overflow. Were the limit
    // 255, then after 25 a digit 5 passes because 25 <= 250 / 10, and a digit 6 fails because 25 >
    // 249 / 10 = 24.
    if (r > (kCountMax - d) / 10) return std::nullopt;
    r = r * 10 + d;
  }
  return r;
}

std::string reach_refusal(std::string_view kernel, std::string_view reach) {
  return fmt::format("`{}` reaches {} grid steps, over the {} an axis may hold", kernel, reach, kReachLimit);
}

// Every axis name of the grid, sorted and de-duplicated.
std::vector<std::string> all_axis_names(std::span<const Subgrid> subgrids) {
  std::vector<std::string> names;
  for (const auto& g : subgrids)
    for (const auto& a : g.axes) names.push_back(a.name);
  // The same axis may occur in several subgrids, and unique only drops adjacent repeats, so
  // sorting has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

Result<SmoothKernel> SmoothKernel::from_str(std::string_view text) {
  std::string_view name = text;
  std::optional<std::string_view> arg;
  // A colon with nothing after it still sets arg, so "box:" is refused instead of taking the
  // default radius. "box:1:2" splits at the first colon and fails on "1:2".
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    arg = unicode::trim(text.substr(colon + 1));
  }
  name = unicode::trim(name);
  if (name == "box" || name == "triangle") {
    std::uint64_t r = 1;
    if (arg) {
      auto parsed = radius_digits(*arg);
      if (!parsed) return fail(fmt::format("`{}` takes a whole-number radius in grid steps, got `{}`", name, *arg));
      r = *parsed;
    }
    if (r > kReachLimit) return fail(reach_refusal(name, std::to_string(r)));
    return name == "box" ? box(r) : triangle(r);
  }
  if (name == "gaussian") {
    double s = 1.0;
    if (arg) {
      auto parsed = spec::scalars::read_float(*arg);
      if (!parsed) return fail(fmt::format("`gaussian` takes a bandwidth in grid steps, got `{}`", *arg));
      s = *parsed;
    }
    // Negating the whole condition makes NaN and infinity fail here too, before the limit test and
    // before reach() rounds the value.
    if (!(std::isfinite(s) && s > 0.0))
      return fail(fmt::format("`gaussian` bandwidth must be > 0 (got {})", text::plain_float(s)));
    if (s > static_cast<double>(kReachLimit)) return fail(reach_refusal(name, text::plain_float(s)));
    return gaussian(s);
  }
  return fail(fmt::format(
      "unknown smoothing kernel `{}` — expected `box:R`, `triangle:R` or `gaussian:S` (R a radius in grid steps, S a "
      "bandwidth in grid steps)",
      name));
}

std::uint64_t SmoothKernel::reach() const {
  // A bandwidth of 0.5 reaches ceil(1.5) = 2 steps. The cast saturates because the gaussian
  // factory itself takes any double.
  if (kind_ == Kind::Gaussian) return sat_cast<std::uint64_t>(std::ceil(3.0 * bandwidth_));
  return radius_;
}

double SmoothKernel::weight(double d) const {
  switch (kind_) {
    case Kind::Box: return 1.0;
    // The line would meet zero at radius + 1, so points at the radius still count: radius 2 gives
    // 1, 2/3 and 1/3. The added 1 also keeps a radius of 0 from dividing by zero.
    case Kind::Triangle: return 1.0 - d / (static_cast<double>(radius_) + 1.0);
    case Kind::Gaussian:
      // At the point itself the weight is 1 even when S^2 underflows.
      if (d == 0.0) return 1.0;
      // Away from the point itself, a squared bandwidth that underflows to 0 gives the exponential
      // of minus infinity, which is 0.
      return std::exp(-(d * d) / (2.0 * (bandwidth_ * bandwidth_)));
  }
  return 0.0;
}

double SmoothKernel::full_weight() const {
  switch (kind_) {
    case Kind::Box: return 2.0 * static_cast<double>(radius_) + 1.0;
    // Closed form of the centre plus both sides: for radius 2, 1 + 2 * (2/3 + 1/3) = 3.
    case Kind::Triangle: return static_cast<double>(radius_) + 1.0;
    case Kind::Gaussian: {
      const std::uint64_t w = reach();
      double side = 0.0;
      for (std::uint64_t d = 1; d <= w; ++d) {
        const double t = weight(static_cast<double>(d));
        // Weights only fall with distance, so after the first zero the rest add nothing. This
        // matters for cost, as a parsed bandwidth can reach 3,000,000 steps.
        if (t == 0.0) break;
        side += t;
      }
      return 1.0 + 2.0 * side;
    }
  }
  return 0.0;
}

Result<AxisScale> axis_scale_from_str(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  if (t == "linear") return AxisScale::Linear;
  if (t == "log") return AxisScale::Log;
  if (t == "index") return AxisScale::Index;
  return fail(fmt::format("unknown smoothing scale `{}` — expected `linear`, `log` or `index`", t));
}

std::string_view to_string(AxisScale scale) {
  switch (scale) {
    case AxisScale::Linear: return "linear";
    case AxisScale::Log: return "log";
    case AxisScale::Index: return "index";
  }
  return "linear";
}

Result<SmoothScales> SmoothScales::from_str(std::string_view text) {
  SmoothScales out;
  std::size_t start = 0;
  // The bound includes text.size() so that the piece after a final comma is visited as well; start
  // then moves past the end and stops the loop. Empty pieces are skipped, so "log,,fast:linear,"
  // holds two terms.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view piece = unicode::trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    // The last colon divides the term, since an axis name may contain colons but no scale name
    // does.
    if (const auto colon = piece.rfind(':'); colon != std::string_view::npos) {
      const std::string_view name = unicode::trim(piece.substr(0, colon));
      if (name.empty()) return fail(fmt::format("`{}` names no axis — write `NAME:SCALE`", piece));
      auto scale = axis_scale_from_str(piece.substr(colon + 1));
      if (!scale) return fail(std::move(scale).error());
      // A repeated pin replaces the earlier one: "fast:log, fast:linear" leaves the axis linear.
      out.pins.insert_or_assign(std::string(name), *scale);
      continue;
    }
    auto scale = axis_scale_from_str(piece);
    if (!scale) return fail(std::move(scale).error());
    if (!out.grid_scale) {
      out.grid_scale = *scale;
    } else if (*out.grid_scale != *scale) {
      // Unlike pins, bare scales do not override each other; only a repeat of the same one, as in
      // "log, log", gets past this.
      return fail(fmt::format(
          "conflicting grid-wide scales in `{}` — pass at most one bare scale name, and use `NAME:SCALE` for per-axis "
          "overrides",
          text));
    }
  }
  if (!out.grid_scale && out.pins.empty())
    return fail(fmt::format("`{}` sets no scale — expected `linear`, `log`, `index`, or `NAME:SCALE` terms", text));
  return out;
}

std::optional<AxisScale> SmoothScales::pinned(std::string_view axis) const {
  // The map's transparent comparator lets the view be looked up without building a string.
  if (auto it = pins.find(axis); it != pins.end()) return it->second;
  return grid_scale;
}

Status SmoothScales::validate_against(std::span<const Subgrid> subgrids) const {
  // All unmatched pins are gathered so that one message can name them together. The views borrow
  // the keys of pins, which do not change here.
  std::vector<std::string_view> unknown;
  for (const auto& [name, scale] : pins) {
    bool carried = false;
    for (const auto& g : subgrids)
      for (const auto& a : g.axes) carried = carried || a.name == name;
    // One subgrid carrying the axis is enough; a pin need not match in all of them.
    if (!carried) unknown.push_back(name);
  }
  if (unknown.empty()) return {};
  const auto names = all_axis_names(subgrids);
  const std::string swept = names.empty() ? std::string("the grid sweeps no axes")
                                          : fmt::format("swept axes are: {}", fmt::join(names, ", "));
  const bool one = unknown.size() == 1;
  return fail(fmt::format("--smooth-scale pins {} that {} no swept axis: {} — {}", one ? "a name" : "names",
                          one ? "matches" : "match", fmt::join(unknown, ", "), swept));
}

Status check_min_support(double value) {
  if (value >= 0.0 && value <= 1.0) return {};
  return fail(fmt::format("--smooth-min-support must be in 0..=1 (got {})", text::plain_float(value)));
}

Status Smoothing::validate_against(std::span<const Subgrid> subgrids) const {
  KAVORA_TRY(scales.validate_against(subgrids));
  return check_smoothable(subgrids);
}

bool is_swept_numeric(const Axis& axis) {
  // The size test also shuts out an empty axis, for which all_of would be true.
  return axis.values.size() >= 2 &&
         std::all_of(axis.values.begin(), axis.values.end(), [](const Json& v) { return v.is_number(); });
}

Status check_smoothable(std::span<const Subgrid> subgrids) {
  // A single suitable subgrid lets the whole grid pass, even if the others sweep only categorical
  // axes.
  for (const auto& g : subgrids)
    if (std::any_of(g.axes.begin(), g.axes.end(), is_swept_numeric)) return {};
  const auto names = all_axis_names(subgrids);
  const std::string axes =
      names.empty()
          ? std::string("the grid sweeps no axes at all")
          : fmt::format("the only axes are: {} — each is categorical or pinned to one value", fmt::join(names, ", "));
  return fail(fmt::format(
      "--smooth has no lattice to average over: no subgrid sweeps a numeric axis of two or more values, so every point "
      "would be its own neighbourhood and keep the raw key it already has — and --smooth-min-support could not catch "
      "that, since a point with no neighbourhood has no support to compare a floor against. {}. Smoothing reads a "
      "neighbourhood per subgrid, and an enumerated point list is one one-point subgrid per point: pass the swept axes "
      "as a block (`FAST=[3..12],SLOW=[20..60:5]`) instead",
      axes));
}

}  // namespace kavora::research
