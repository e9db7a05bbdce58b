#pragma once
// LinReg<In>: a least-squares line through the last `period` values of a
// Real source against the bar index. The index counts every update, so a
// bar without a source value leaves a gap on the x axis (and yields
// nothing). Yields the slope per bar, the line at the window's oldest bar
// (intercept) and newest bar (value), and the coefficient of determination.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "indicators/node/description.hpp"
#include "indicators/node/flat.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_covariance.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct LinRegValue {
  double slope = 0.0;
  double intercept = 0.0;
  double value = 0.0;
  double r2 = 0.0;
  // The lines by name, in record order.
  static constexpr std::array<std::string_view, 4> kLines = {"slope", "intercept", "value", "r2"};
  std::array<double, 4> lines() const noexcept { return {slope, intercept, value, r2}; }
  friend bool operator==(const LinRegValue&, const LinRegValue&) = default;
};

// linreg(source, period).
inline constexpr ParamDescription kLinRegParams[] = {
    describe::child("source", "close", "the values fitted"),
    describe::at_least(describe::count("period",
                                       describe::window(2 * sizeof(double), "window period must be greater than zero"),
                                       "the number of values fitted"),
                       2),
};
inline constexpr NodeDescription kLinRegNode{"linreg", "linear regression", kLinRegParams,
                                             "Least-squares line through the last `period` values of `source`.",
                                             LinRegValue::kLines};

// Below this a variance counts as zero: a flat window or a flat source.
inline constexpr double kLinRegFlat = 1e-12;

// The four lines of a full window with moments m, whose oldest pair is at
// x_first and newest at x.
inline LinRegValue linreg_lines(const PairMoments& m, double x_first, double x) noexcept {
  const double slope = m.var_x < kLinRegFlat ? 0.0 : m.cov / m.var_x;
  double r2 = 0.0;
  if (!(m.var_x < kLinRegFlat || variance_is_flat(m.var_y, m.mean_y))) {
    const double r = (m.cov * m.cov) / (m.var_x * m.var_y);
    r2 = 1.0 < r ? 1.0 : r;
  }
  return LinRegValue{slope, (x_first - m.mean_x) * slope + m.mean_y, (x - m.mean_x) * slope + m.mean_y, r2};
}

// What LinReg's constructor would stop with: a period of 0 gives "window
// period must be greater than zero". (The builders refuse periods below 2
// with their own messages; a period of 1 fits a flat line.)
Status linreg_check(Count period);

template <class In>
class LinReg {
 public:
  using Input = In;
  using Output = LinRegValue;
  using Source = runtime::Chain<In, double>;

  // Stops as linreg_check says.
  LinReg(Source source, Count period);
  static Result<LinReg> create(Source source, Count period);

  std::optional<LinRegValue> update(const In& in);
  // update over a column of inputs, each row's result into `sink`.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    if (in.empty()) return;
    bool have = false;
    LinRegValue v;
    double bar = bar_;
    runtime::with_source_rows(source_, in, [&](const auto& rows_in, std::size_t b0, std::size_t n0) {
      // The x coordinates a piece at a time: every row advances the bar.
      constexpr std::size_t kPiece = 128;
      double xs[kPiece];
      for (std::size_t c = 0; c < n0; c += kPiece) {
        const std::size_t n = n0 - c < kPiece ? n0 - c : kPiece;
        const std::size_t b = b0 + c;
        for (std::size_t i = 0; i < n; ++i) {
          xs[i] = bar;
          bar = bar + 1.0;
        }
        const auto rows = rows_in;
        const auto ys = [&] {
          struct Shifted {
            decltype(rows) r;
            std::size_t c;
            double get(std::size_t i) const noexcept { return r.get(c + i); }
          };
          return Shifted{rows, c};
        }();
        const struct {
          const double* p;
          double get(std::size_t i) const noexcept { return p[i]; }
        } xr{xs};
        cov_.update_each([&](std::size_t i) { return rows.has(c + i); }, xr, ys, n,
                         [&](std::size_t i, bool full, const PairMoments& m, double x_first) {
                           have = full;
                           if (full) {
                             v = linreg_lines(m, x_first, xs[i]);
                             sink.put(b + i, v);
                           } else {
                             sink.none(b + i);
                           }
                         });
      }
    });
    bar_ = bar;
    if (have) {
      set_lines(v);
    } else {
      clear_lines();
    }
  }
  // Present while the four lines are (they come and go together).
  std::optional<LinRegValue> value() const noexcept;
  bool is_ready() const noexcept { return slope_.has_value(); }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"bar", "cov", "intercept", "r2", "slope", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  Count period() const noexcept { return cov_.period(); }
  // The x coordinate the next update gives its value.
  double bar() const noexcept { return bar_; }
  const Source& source() const noexcept { return source_; }

 private:
  void clear_lines() noexcept;
  // The four lines of the full window whose newest pair is at `x`.
  LinRegValue lines_at(double x) const noexcept;
  void set_lines(const LinRegValue& v) noexcept {
    slope_ = v.slope;
    intercept_ = v.intercept;
    value_ = v.value;
    r2_ = v.r2;
  }

  Source source_;
  WindowCovariance cov_;
  double bar_ = 0.0;
  std::optional<double> slope_;
  std::optional<double> intercept_;
  std::optional<double> value_;
  std::optional<double> r2_;
};

}  // namespace kavora::indicators

// The node and its erased form, for every root. The node's members are
// instantiated as well, since the composite nodes call them directly.
KAVORA_EXTERN_NODES(LinReg)
