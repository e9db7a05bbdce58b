#pragma once
// Small helpers shared by the kernel tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "node_fixtures.hpp"
#include "util/json.hpp"

namespace kavora::kernel_test {

// Bit-for-bit equality (any NaN equals any NaN), of numbers, optional
// outputs and sequences of either.
using testing::same;
using testing::stop_message;

inline ::testing::AssertionResult bits_eq(double a, double b) {
  if (same(a, b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " != " << b;
}

inline Json parse(const char* text) { return *json::parse(text); }

// Random samples with occasional repeats, signed zeros and (optionally) NaNs.
inline std::vector<double> samples(std::size_t n, std::uint32_t seed, bool with_nan = false) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = g() % 20;
    if (with_nan && r == 0)
      out.push_back(std::nan(""));
    else if (r == 1)
      out.push_back(0.0);
    else if (r == 2)
      out.push_back(-0.0);
    else if (r == 3 && !out.empty())
      out.push_back(out[g() % out.size()]);
    else
      out.push_back(u(g));
  }
  return out;
}

// The reason a Result failed ("" when it holds a value).
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : r.error();
}

}  // namespace kavora::kernel_test
