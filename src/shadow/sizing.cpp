/*
 * Builds the nodes that size a position from market bars or from a strategy's own Book. Each
 * builder checks its parameters first and hands a failure to stop; the recipes then chain
 * type-erased nodes into two operands, while the drawdown and Kelly nodes compute their value
 * directly. The nodes over a Book see it as last marked, so their results depend on the book being
 * updated before they are read. Saved states hold the running values beside the parameters.
 */
#include "shadow/sizing.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/operators/lookback.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/bar/true_range.hpp"
#include "runtime/state.hpp"
#include "util/stop.hpp"

namespace kavora::shadow {

using indicators::Value;
using runtime::erase;
using Snap = snapshot::Snapshot;

namespace {

// For builders and constructors, which return a node and have no Status to hand back.
void or_stop(const Status& s) {
  if (!s) stop(s.error());
}

SnapReal constant(double x) { return erase(Value<Snap>(x)); }

}  // namespace

// ---- checks (strict > 0 comparisons: NaN fails them)

Status atr_risk_check(double risk_frac, Count period, double atr_multiple) {
  if (!(risk_frac > 0.0)) return fail("risk_frac must be > 0");
  if (!(atr_multiple > 0.0)) return fail("atr_multiple must be > 0");
  return indicators::wilder_check(period);
}

Status vol_target_check(Count window, double target, double bars_per_year) {
  if (!(target > 0.0)) return fail("target_annualized_vol must be > 0");
  if (!(bars_per_year > 0.0)) return fail("bars_per_year must be > 0");
  return indicators::stddev_check(window);
}

Status drawdown_throttle_check(double max_drawdown) {
  if (!(max_drawdown > 0.0)) return fail("max_drawdown must be > 0");
  return {};
}

Status equity_vol_target_check(Count window, double target, double bars_per_year) {
  return vol_target_check(window, target, bars_per_year);
}

Status fractional_kelly_check(Count window, double kelly_fraction) {
  if (!(kelly_fraction > 0.0)) return fail("kelly_fraction must be > 0");
  // A single sample equals its own mean, so its variance would be zero and the fraction stuck at
  // 0.
  if (window < 2) return fail("window must be >= 2 (variance needs 2+ samples)");
  return indicators::stddev_check(window);
}

// ---- market-bar recipes

AtrRisk atr_risk_of(indicators::SnapAtomChain source, double risk_frac, Count period, double atr_multiple) {
  // Comes before the division, so atr_multiple is above zero there. With risk_frac 0.01 and
  // atr_multiple 2, k is 0.005, and a close of 100 makes the first operand 0.5; the ATR is the
  // second.
  or_stop(atr_risk_check(risk_frac, period, atr_multiple));
  const double k = risk_frac / atr_multiple;
  // Two branches read the source, and the close branch moves it away, so the bar branch needs its
  // copy made first.
  indicators::SnapAtomChain copy = source;
  SnapReal close = indicators::field_chain(indicators::CandleFieldId::Close, std::move(source));
  SnapReal scaled = erase(indicators::Combine<SnapReal, SnapReal, indicators::MulOp>(std::move(close), constant(k)));
  auto bar = erase(indicators::CurrentBar<indicators::SnapAtomChain>(std::move(copy)));
  SnapReal atr = erase(indicators::Atr<Snap>(std::move(bar), period));
  return AtrRisk(std::move(scaled), std::move(atr));
}

VolTarget vol_target_of(indicators::SnapAtomChain source, Count window, double target, double bars_per_year) {
  or_stop(vol_target_check(window, target, bars_per_year));
  SnapReal close = indicators::field_chain(indicators::CandleFieldId::Close, std::move(source));
  SnapReal log = erase(indicators::Log<Snap>(std::move(close)));
  // The difference of logs is the one-bar log return: a close going from 100 to 110 gives ln 1.1,
  // about 0.0953.
  SnapReal ret = erase(indicators::diff(std::move(log), 1));
  SnapReal sigma = erase(indicators::StdDev<Snap>(std::move(ret), window));
  // Deviation grows with the square root of the number of bars when returns are uncorrelated: 0.01
  // per bar at 252 bars per year becomes about 0.159.
  SnapReal annual = erase(
      indicators::Combine<SnapReal, SnapReal, indicators::MulOp>(std::move(sigma), constant(std::sqrt(bars_per_year))));
  return VolTarget(constant(target), std::move(annual));
}

// ---- drawdown throttle

DrawdownThrottle::DrawdownThrottle(Book book, double max_drawdown)
    : book_(std::move(book)), max_drawdown_(max_drawdown) {
  or_stop(drawdown_throttle_check(max_drawdown));
}

std::optional<double> DrawdownThrottle::value() const {
  const double equity = *book_.read(BookProjection::Equity);
  const double peak = *book_.read(BookProjection::EquityPeak);
  // A peak this close to zero gives no usable ratio, so the node has no value on such a bar.
  if (std::fabs(peak) < std::numeric_limits<double>::epsilon()) return std::nullopt;
  // Falls in a straight line from 1 at the peak to 0 at the full drawdown. With peak 100, equity
  // 95 and max_drawdown 0.2 it is -0.05 / 0.2 + 1 = 0.75; equity 70 gives -0.5, which is raised to
  // 0.
  const double d = ((equity - peak) / peak) / max_drawdown_ + 1.0;
  double x = d < 0.0 ? 0.0 : d;  // a NaN passes through both
  x = x > 1.0 ? 1.0 : x;
  return x;
}

DrawdownThrottle drawdown_throttle(const Book& book, double max_drawdown) {
  return DrawdownThrottle(book, max_drawdown);
}

// ---- fractional Kelly

FractionalKelly::FractionalKelly(Book book, Count window, double kelly_fraction)
    : source_(book.trade_return()),
      stats_((or_stop(fractional_kelly_check(window, kelly_fraction)), static_cast<std::size_t>(window))),
      kelly_fraction_(kelly_fraction) {}

// Feeds the window only when the book has a trade return to read, so the window counts trades and
// not bars. On other bars the last fraction stands, and there is none until stats_.update first
// returns true.
std::optional<double> FractionalKelly::update(const Input& in) {
  const std::optional<double> r = source_.update(in);
  if (r && stats_.update(*r)) {
    const double n = static_cast<double>(stats_.period());
    const double m = stats_.sum() / n;
    const double v = stats_.centred_sum_sq(m) / n;
    double k = 0.0;
    // Mean over variance, scaled by kelly_fraction_: returns of 0.1 and -0.05 have mean 0.025 and
    // variance 0.005625, so a fraction of 0.5 gives about 2.22. No upper limit is applied here.
    // Zero variance, a losing mean or a NaN gives 0, so the result is never negative.
    if (v > 0.0) {
      k = (m * kelly_fraction_) / v;
      if (!(k > 0.0)) k = 0.0;
    }
    value_ = k;
  }
  return value_;
}

Json FractionalKelly::save_state() const {
  Json j = Json::object();
  // The source keeps no state of its own, as it reads the Book, which has its own snapshot;
  // load_state does not read this member.
  j["source"] = nullptr;
  j["stats"] = stats_.save_state();
  j["kelly_fraction"] = json::from_f64(kelly_fraction_);
  j["value"] = runtime::state::save(value_);
  return j;
}

Status FractionalKelly::load_state(const Json& state) {
  auto doc = runtime::state::Loader::open(state);
  if (!doc) return fail(std::move(doc).error());
  KAVORA_TRY(doc->kernel("stats", stats_));
  // The fraction goes in by value, so loading cannot change the one set at construction.
  KAVORA_TRY(doc->param("kelly_fraction", json::from_f64(kelly_fraction_)));
  return doc->field("value", value_);
}

SeededKelly fractional_kelly(const Book& book, Count window, double kelly_fraction, double seed) {
  return SeededKelly(FractionalKelly(book, window, kelly_fraction), seed);
}

// ---- equity volatility target

SeededEquityVol equity_vol_target(const Book& book, Count window, double target, double bars_per_year, double seed) {
  or_stop(equity_vol_target_check(window, target, bars_per_year));
  // Uses the book's simple per-bar returns, not log returns: equity going from 100 to 110 counts
  // as 0.1. The first bar after a fresh start has no return.
  SnapReal sigma = erase(indicators::StdDev<Snap>(erase(book.return_per_bar()), window));
  SnapReal annual = erase(
      indicators::Combine<SnapReal, SnapReal, indicators::MulOp>(std::move(sigma), constant(std::sqrt(bars_per_year))));
  return SeededEquityVol(EquityVolChain(constant(target), std::move(annual)), seed);
}

// ---- Seeded

template <runtime::Indicator T>
Json Seeded<T>::save_state() const {
  Json j = Json::object();
  j["source"] = runtime::save_state_of(inner_);
  j["seed"] = json::from_f64(seed_);
  return j;
}

template <runtime::Indicator T>
Status Seeded<T>::load_state(const Json& state) {
  auto doc = runtime::state::Loader::open(state);
  if (!doc) return fail(std::move(doc).error());
  KAVORA_TRY(doc->child("source", inner_));
  return doc->param("seed", json::from_f64(seed_));
}

}  // namespace kavora::shadow

// Seeded's save_state and load_state are defined in this source file, so a Seeded over another
// node type needs its own line here to link.
template class ::kavora::shadow::Seeded<::kavora::shadow::FractionalKelly>;
template class ::kavora::shadow::Seeded<::kavora::shadow::EquityVolChain>;
KAVORA_INSTANTIATE_NODE(::kavora::shadow::DrawdownThrottle)
KAVORA_INSTANTIATE_NODE(::kavora::shadow::FractionalKelly)
KAVORA_INSTANTIATE_NODE(::kavora::shadow::SeededKelly)
KAVORA_INSTANTIATE_NODE(::kavora::shadow::SeededEquityVol)
