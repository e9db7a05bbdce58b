#pragma once
// source_rows: how a column kernel reads a number source that a node holds
// either as a boxed chain or by value (a leaf, or a node such as Rsi).
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>

#include "runtime/indicator.hpp"

namespace kavora::indicators {

// Feeds `source` the non-empty rows `in` and calls kernel(rows, b, n) on its
// results for rows b .. b + n, in order: a chain batches itself
// (runtime::with_source_rows), a pass-through leaf over numbers is read
// straight from the inputs in one run and then given its last input, any
// other source held by value runs its column a chunk at a time.
template <class S, class In, class Kernel>
void source_rows(S& source, std::span<const In> in, Kernel&& kernel) {
  if constexpr (std::same_as<S, runtime::Chain<In, double>>) {
    runtime::with_source_rows(source, in, kernel);
  } else if constexpr (runtime::PassThroughNode<S> && std::same_as<In, double>) {
    kernel(runtime::DirectRows<double>{in.data()}, std::size_t{0}, in.size());
    source.update(in.back());
  } else {
    std::optional<double> buf[runtime::kColumnChunk];
    for (std::size_t b = 0; b < in.size(); b += runtime::kColumnChunk) {
      const std::size_t n = in.size() - b < runtime::kColumnChunk ? in.size() - b : runtime::kColumnChunk;
      runtime::run_column(source, in.subspan(b, n), std::span<std::optional<double>>(buf, n));
      kernel(runtime::OptionalRows<double>{buf}, b, n);
    }
  }
}

}  // namespace kavora::indicators
