// Runs a few rolling kernels over a CSV of daily bars (time,open,high,low,close,volume)
// and prints the last rows: 20-bar mean and standard deviation of the close,
// a 10-bar EMA, Wilder's 14-bar average of the true range, and the 20-bar channel.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "indicators/kernels/ema_state.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "market/candle.hpp"
#include "sample_csv.hpp"
#include "util/text.hpp"

using namespace kavora;

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "examples/data/sample_daily.csv";
  const auto sample = examples::read_sample_csv(path);
  if (!sample) return 1;
  std::vector<market::Candle> bars;
  for (const auto& b : *sample) bars.push_back(b.candle);

  indicators::WindowStats stats(20);
  indicators::EmaState ema(10);
  indicators::WilderState atr(14);
  indicators::WindowMax hi(20);
  indicators::WindowMin lo(20);
  std::printf("%5s %10s %10s %10s %10s %10s %10s %10s\n", "bar", "close", "sma20", "std20", "ema10", "atr14", "high20",
              "low20");
  // NaN marks that no bar has come before, so the first true range is just high minus low.
  double prev_close = std::nan("");
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& c = bars[i];
    const bool full = stats.update(c.close);
    const double e = ema.update(c.close);
    double tr = c.high - c.low;
    if (!std::isnan(prev_close)) {
      // A gap from the previous close can exceed the bar's own range. With high 105, low 103 and a
      // previous close of 100, the candidates are 2, 5 and 3, and 5 is kept.
      tr = std::fmax(tr, std::fabs(c.high - prev_close));
      tr = std::fmax(tr, std::fabs(c.low - prev_close));
    }
    // Stored only after the true range is computed, otherwise the bar would be compared with its
    // own close.
    prev_close = c.close;
    const auto a = atr.update(tr);
    const auto h = hi.update(c.high);
    const auto l = lo.update(c.low);
    // The skip comes after the updates, so unprinted bars still feed the indicators. Adding 10 to
    // i avoids the unsigned wrap that size() - 10 would cause on a short file.
    if (i + 10 < bars.size() || !full) continue;
    const double mean = stats.mean();
    // Dividing by 20 gives the population deviation, and the divisor must match the window of
    // stats: a centred sum of 45 gives sqrt(2.25) = 1.5.
    const double sd = std::sqrt(stats.centred_sum_sq(mean) / 20.0);
    auto f = [](double x) { return text::fixed_float(x, 4); };
    // The temporary strings live until the whole printf call ends, which keeps their c_str()
    // pointers valid.
    std::printf("%5zu %10s %10s %10s %10s %10s %10s %10s\n", i, f(c.close).c_str(), f(mean).c_str(), f(sd).c_str(),
                f(e).c_str(), a ? f(*a).c_str() : "-", h ? f(*h).c_str() : "-", l ? f(*l).c_str() : "-");
  }
  return 0;
}
