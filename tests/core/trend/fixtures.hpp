#pragma once
// Sources and inputs for the trend-indicator tests: the shared probe
// sources over each root input (node_fixtures.hpp), which read one number
// (or one candle) per bar, report the accounting they are given and save a
// small state of their own, so that the nodes' nesting of their children
// can be seen.
#include <gtest/gtest.h>

#include "node_fixtures.hpp"
#include "node_harness.hpp"

namespace kavora::trend_test {

using namespace ::kavora::testing;

// The harness settings for bars that can lack their value: the first value
// then comes later than warm_up_bars, and the candle nodes keep their last
// result across such bars.
inline testing::HarnessOptions gap_options(bool keeps_value) {
  testing::HarnessOptions o;
  o.check_first_value = false;
  o.value_is_last_output = !keeps_value;
  return o;
}

// A candle with only a high and a low (close at the midpoint).
inline std::optional<Candle> hl(double h, double l) { return hlc(h, l, (h + l) / 2); }

}  // namespace kavora::trend_test
