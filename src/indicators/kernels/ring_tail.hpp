#pragma once
// The end of a column pass over a full ring of window slots.
#include <cstddef>

namespace kavora::indicators {

// Rows [start, n) of x went through a full ring of `cap` slots that stood at
// `head` when row `start` came, and the first `cap` of them were written as
// they came: the later rows go into their slots (only the last `cap` of them
// survive, so earlier ones are skipped).
inline void write_ring_tail(double* slots, std::size_t cap, std::size_t head, const double* x, std::size_t start,
                            std::size_t n) {
  if (n <= start + cap) return;
  const std::size_t from = n - cap > start + cap ? n - cap : start + cap;
  std::size_t at = (head + (from - start)) % cap;
  for (std::size_t r = from; r < n; ++r) {
    slots[at] = x[r];
    if (++at == cap) at = 0;
  }
}

}  // namespace kavora::indicators
