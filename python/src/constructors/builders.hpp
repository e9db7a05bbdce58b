#pragma once
// The builders of the constructor table's rows (table.cpp), by family: each
// takes the call's arguments, parsed by its row, converts them in signature
// order, checks them before anything is copied or built and returns the new
// object.
#include "bind/ref.hpp"
#include "constructors/table.hpp"

namespace kavora::py::constructors {

using bind::Ref;

namespace leaves {
// The candle field the row names (open ... median), bare or over an AtomSource.
Ref field(const Call& c);
Ref identity();
Ref value(const Call& c);
Ref value_str(const Call& c);
Ref pick(const Call& c);
Ref every(const Call& c);
}  // namespace leaves

namespace calendar {
// The calendar field the row names (year ... unix_millis).
Ref field(const Call& c);
Ref is_weekday(const Call& c);
Ref is_weekend(const Call& c);
}  // namespace calendar

namespace overlay {
Ref get(const Call& c);
Ref get_real(const Call& c);
Ref get_bool(const Call& c);
Ref get_str(const Call& c);
}  // namespace overlay

namespace averages {
Ref sma(const Call& c);
Ref ema(const Call& c);
Ref rma(const Call& c);
Ref wma(const Call& c);
Ref hma(const Call& c);
}  // namespace averages

namespace oscillators {
Ref rsi(const Call& c);
Ref cci(const Call& c);
Ref stochastic(const Call& c);
Ref stoch_rsi(const Call& c);
Ref williams_r(const Call& c);
Ref macd(const Call& c);
}  // namespace oscillators

namespace stats {
Ref stddev(const Call& c);
Ref zscore(const Call& c);
Ref skewness(const Call& c);
Ref kurtosis(const Call& c);
Ref percentile(const Call& c);
Ref percentile_rank(const Call& c);
Ref variance_ratio(const Call& c);
Ref correlation(const Call& c);
Ref covariance(const Call& c);
Ref beta(const Call& c);
}  // namespace stats

namespace operators {
Ref log(const Call& c);
Ref exp(const Call& c);
}  // namespace operators

namespace bar {
Ref atr(const Call& c);
Ref parkinson(const Call& c);
Ref garman_klass(const Call& c);
Ref rogers_satchell(const Call& c);
Ref mfi(const Call& c);
Ref vwap(const Call& c);
Ref obv();
Ref ad();
Ref true_range();
}  // namespace bar

namespace trend {
Ref adx(const Call& c);
Ref dmi(const Call& c);
Ref aroon(const Call& c);
Ref sar(const Call& c);
Ref linreg(const Call& c);
}  // namespace trend

namespace bands {
Ref bollinger(const Call& c);
Ref keltner(const Call& c);
Ref donchian(const Call& c);
}  // namespace bands

namespace control {
Ref if_else(const Call& c);
Ref unstable(const Call& c);
Ref bars_since(const Call& c);
Ref bars_since_high(const Call& c);
Ref bars_since_low(const Call& c);
}  // namespace control

namespace timeframe {
Ref resample(const Call& c);
Ref volume_bars(const Call& c);
Ref dollar_bars(const Call& c);
Ref latch(const Call& c);
}  // namespace timeframe

}  // namespace kavora::py::constructors
