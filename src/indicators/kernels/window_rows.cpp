// The several-rows passes of WindowStats and WindowCovariance: the same
// code (window_rows.inc) compiled once for the baseline instruction set and
// once for AVX2, which is chosen at run time where the processor has it;
// the build flags stay as they are. Both forms run every row's sums with
// exactly the one-window operations, lane by lane, so they agree bit for
// bit with each other and with each row alone.
#include <cstddef>
#include <cstring>

#include <immintrin.h>

#include "indicators/kernels/window_covariance.hpp"
#include "indicators/kernels/window_stats.hpp"

// The vector code is inlined into the functions below, so the ABI of its
// 256-bit arguments never applies. (Not popped: the compiler reports it at
// the end of the translation unit.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kavora::indicators {

namespace rows_base {
#define KAVORA_ROWS_TARGET
#define KAVORA_ROWS_LAMBDA __attribute__((always_inline))
typedef double F64x4 __attribute__((vector_size(32)));
[[gnu::always_inline]] inline F64x4 splat(double v) { return F64x4{v, v, v, v}; }
[[gnu::always_inline]] inline F64x4 load4(const double* p) { return splat(*p); }
#include "indicators/kernels/window_rows.inc"
#undef KAVORA_ROWS_TARGET
#undef KAVORA_ROWS_LAMBDA
}  // namespace rows_base

// The AVX2 form: the target attribute on every function and lambda (a
// target pragma reaches only GCC; clang reads the attribute alone, and
// refuses to inline an AVX2 intrinsic into a function compiled without it).
namespace rows_avx2 {
#define KAVORA_ROWS_TARGET __attribute__((target("avx2")))
#define KAVORA_ROWS_LAMBDA __attribute__((always_inline, target("avx2")))
typedef double F64x4 __attribute__((vector_size(32)));
[[gnu::always_inline]] inline KAVORA_ROWS_TARGET F64x4 splat(double v) { return F64x4{v, v, v, v}; }
// A broadcast load: left to itself the compiler would load four
// neighbouring slots at once and spread them with shuffles, which cost more
// than the loads.
[[gnu::always_inline]] inline KAVORA_ROWS_TARGET F64x4 load4(const double* p) { return _mm256_broadcast_sd(p); }
#include "indicators/kernels/window_rows.inc"
#undef KAVORA_ROWS_TARGET
#undef KAVORA_ROWS_LAMBDA
}  // namespace rows_avx2

namespace detail {

void centred_rows_base(FullWindow& w, const double* x, std::size_t n, double* mean, double* var) noexcept {
  rows_base::centred_pass(w, x, n, mean, var);
}
[[gnu::target("avx2")]] void centred_rows_avx2(FullWindow& w, const double* x, std::size_t n, double* mean,
                                               double* var) noexcept {
  rows_avx2::centred_pass(w, x, n, mean, var);
}
void centred_rows(FullWindow& w, const double* x, std::size_t n, double* mean, double* var) noexcept {
  if (has_avx2()) {
    centred_rows_avx2(w, x, n, mean, var);
  } else {
    centred_rows_base(w, x, n, mean, var);
  }
}

void pair_rows_base(FullPairWindow& w, const double* x, const double* y, std::size_t n, PairMoments* out,
                    double* oldest_x) noexcept {
  rows_base::pair_pass(w, x, y, n, out, oldest_x);
}
[[gnu::target("avx2")]] void pair_rows_avx2(FullPairWindow& w, const double* x, const double* y, std::size_t n,
                                            PairMoments* out, double* oldest_x) noexcept {
  rows_avx2::pair_pass(w, x, y, n, out, oldest_x);
}
void pair_rows(FullPairWindow& w, const double* x, const double* y, std::size_t n, PairMoments* out,
               double* oldest_x) noexcept {
  if (has_avx2()) {
    pair_rows_avx2(w, x, y, n, out, oldest_x);
  } else {
    pair_rows_base(w, x, y, n, out, oldest_x);
  }
}

}  // namespace detail

}  // namespace kavora::indicators
