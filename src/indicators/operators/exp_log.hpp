#pragma once
// Exp<In> and Log<In>: base raised to the source's value, and the logarithm
// of the source's value in the base (e when none is given). Exp yields
// nothing where the power is not finite (an overflow, a NaN); Log yields
// nothing for a value that is not greater than 0. A base of exactly e (the
// float 2.718281828459045) uses exp and ln; any other base uses pow and the
// ratio ln x / ln base. Neither keeps any history.
#include <cmath>
#include <numbers>
#include <optional>

#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

inline constexpr double kEulerE = 2.718281828459045;
static_assert(kEulerE == std::numbers::e);

// exp(source, base=e) and log(source, base=e).
inline constexpr ParamDescription kExpParams[] = {
    describe::child("source", "close", "the exponents"),
    describe::number("base", kEulerE,
                     describe::log_base("exp base must be a finite positive number distinct from 1.0, got "),
                     "the base raised"),
};
inline constexpr NodeDescription kExpNode{"exp", "arithmetic operators", kExpParams,
                                          "Exponential of `source` in `base`."};
inline constexpr ParamDescription kLogParams[] = {
    describe::child("source", "close", "the values whose logarithm is taken"),
    describe::number("base", kEulerE,
                     describe::log_base("log base must be a finite positive number distinct from 1.0, got "),
                     "the logarithm's base"),
};
inline constexpr NodeDescription kLogNode{"log", "arithmetic operators", kLogParams,
                                          "Logarithm of `source` in `base`."};

// What the constructors would stop with: "exp base must be a finite
// positive number distinct from 1.0, got {base}" ("log base ..." for Log)
// unless the base is finite, greater than 0 (subnormals included) and not 1.
Status exp_check(double base);
Status log_check(double base);

struct ExpOp {
  static constexpr const char* kName = "exp";
  // The factor kept beside the base (unused by exp).
  static double prepare(double) noexcept { return 0.0; }
  static std::optional<double> apply(double x, double base, double) noexcept {
    const double y = base == kEulerE ? std::exp(x) : std::pow(base, x);
    if (!std::isfinite(y)) return std::nullopt;
    return y;
  }
};
struct LogOp {
  static constexpr const char* kName = "log";
  // ln base, computed once.
  static double prepare(double base) noexcept { return std::log(base); }
  static std::optional<double> apply(double x, double base, double ln_base) noexcept {
    if (!(x > 0.0)) return std::nullopt;
    const double y = std::log(x);
    return base == kEulerE ? y : y / ln_base;
  }
};

template <class In, class Op>
class ExpLog {
 public:
  using Input = In;
  using Output = double;
  using Source = runtime::Chain<In, double>;

  // Stops as exp_check / log_check says.
  ExpLog(Source source, double base = kEulerE);
  static Result<ExpLog> create(Source source, double base = kEulerE);

  std::optional<double> update(const In& in) {
    const std::optional<double> x = source_.update(in);
    value_ = x ? Op::apply(*x, base_, factor_) : std::nullopt;
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  // The source's warm-up and unstable counts, and their saturating sum.
  Count warm_up_bars() const { return source_.warm_up_bars(); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  void reset() {
    source_.reset();
    value_.reset();
  }
  // {"base", "source", "value"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  double base() const noexcept { return base_; }

 private:
  Source source_;
  double base_;
  double factor_;
  std::optional<double> value_;
};

template <class In>
using Exp = ExpLog<In, ExpOp>;
template <class In>
using Log = ExpLog<In, LogOp>;

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(ExpLog, ExpOp)
KAVORA_EXTERN_NODES(ExpLog, LogOp)
