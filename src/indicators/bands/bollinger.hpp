#pragma once
// Bollinger<In>: the mean of the last `period` source values and the bands
// `k` population standard deviations above and below it. The mean comes
// from the running sum, the deviation from the window's centred sum of
// squares about it (in slot order); a bar without a source value gives no record and leaves
// the window untouched. A NaN value stays in the running sum: every later
// record holds NaN lines until reset.
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "indicators/node/band_lines.hpp"
#include "indicators/node/description.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators {

using kavora::Count;

struct BollingerTag {};
using BollingerValue = BandLines<BollingerTag>;

// bollinger(source, period=20, k=2.0).
inline constexpr ParamDescription kBollingerParams[] = {
    describe::child("source", "close", "the values measured"),
    describe::count("period", 20, describe::window(sizeof(double), "window period must be greater than zero"),
                    "the window of the mean and deviation"),
    describe::number("k", 2.0, {}, "the bands' distance in standard deviations"),
};
inline constexpr NodeDescription kBollingerNode{
    "bollinger", "bands", kBollingerParams, "Bollinger bands of `source`: {upper, middle, lower}, `k` stddevs wide.",
    BandLines<BollingerTag>::kLineNames};

// What Bollinger's constructor would stop with (k is not restricted).
Status bollinger_check(Count period);

template <class In>
class Bollinger {
 public:
  using Input = In;
  using Output = BollingerValue;
  using Source = runtime::Chain<In, double>;

  // Stops as bollinger_check says.
  Bollinger(Source source, Count period, double k);
  static Result<Bollinger> create(Source source, Count period, double k);

  std::optional<BollingerValue> update(const In& in);
  // update over a column of inputs, each row's record into `sink`, the
  // window position and sum in locals.
  template <class Sink>
  void column(std::span<const In> in, const Sink& sink) {
    if (in.empty()) return;
    const double k = k_;
    bool have = false;
    double mean = 0.0, width = 0.0;
    runtime::with_source_rows(source_, in, [&](const auto& rows, std::size_t b, std::size_t c) {
      // What the rows read, in locals of this run: the window's stores (and
      // the sink's) could alias whatever is reached by reference.
      const Sink out = sink;
      const double kk = k;
      bool hv = have;
      double lmean = mean, lwidth = width;
      // The means and variances in slot order, several rows a pass.
      stats_.update_each_centred(rows, c, [&](std::size_t i, bool full, double m, double var) {
        hv = full;
        if (!full) {
          out.none(b + i);
          return;
        }
        lmean = m;
        lwidth = std::sqrt(var) * kk;
        out.put(b + i, BollingerValue{lmean + lwidth, lmean, lmean - lwidth});
      });
      have = hv;
      mean = lmean;
      width = lwidth;
    });
    // The stored lines are the last row's.
    if (have) {
      upper_ = mean + width;
      middle_ = mean;
      lower_ = mean - width;
    } else {
      clear_lines();
    }
  }
  // The record of the last update: present when all three lines are.
  std::optional<BollingerValue> value() const noexcept { return band_record<BollingerTag>(upper_, middle_, lower_); }
  bool is_ready() const noexcept { return upper_ && middle_ && lower_; }
  // max(w, 1) + period - 1, u, and their saturating sum.
  Count warm_up_bars() const;
  Count unstable_bars() const;
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset();
  // {"k", "lower", "middle", "source", "stats", "upper"}.
  Json save_state() const;
  Status load_state(const Json& doc);

  std::optional<double> upper() const noexcept { return upper_; }
  std::optional<double> middle() const noexcept { return middle_; }
  std::optional<double> lower() const noexcept { return lower_; }
  Count period() const noexcept { return stats_.period(); }
  double k() const noexcept { return k_; }

 private:
  void clear_lines() noexcept {
    upper_.reset();
    middle_.reset();
    lower_.reset();
  }

  std::optional<double> upper_;
  std::optional<double> middle_;
  std::optional<double> lower_;
  Source source_;
  WindowStats stats_;
  double k_;
};

}  // namespace kavora::indicators

KAVORA_EXTERN_NODES(Bollinger)
