#pragma once
// Checks every node must pass: batch equals bar-by-bar, save -> load ->
// continue equals an uninterrupted run, reset equals fresh, and the first
// value appears at warm_up_bars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "market/atom.hpp"
#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"

namespace kavora::testing {

template <class O>
bool same_value(const O& a, const O& b) {
  if constexpr (std::is_same_v<O, double>) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
  } else if constexpr (std::is_trivially_copyable_v<O> && !std::is_integral_v<O> && sizeof(O) % sizeof(double) == 0 &&
                       std::is_class_v<O>) {
    // A record of floats (a candle, a multi-line value): field by field, a
    // NaN equal to a NaN.
    double x[sizeof(O) / sizeof(double)], y[sizeof(O) / sizeof(double)];
    std::memcpy(x, &a, sizeof a);
    std::memcpy(y, &b, sizeof b);
    for (std::size_t i = 0; i < sizeof(O) / sizeof(double); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  } else if constexpr (requires { *a == *b; }) {
    return (a == nullptr) == (b == nullptr) && (a == nullptr || *a == *b);
  } else if constexpr (requires { a == b; }) {
    return a == b;
  } else {
    return true;
  }
}

template <class O>
bool same_output(const std::optional<O>& a, const std::optional<O>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_value(*a, *b);
}

template <class O>
std::string show(const std::optional<O>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<O, double>)
    return std::to_string(*v);
  else if constexpr (std::is_same_v<O, bool>)
    return *v ? "true" : "false";
  else
    return "Some(..)";
}

struct HarnessOptions {
  // Inputs never lack what the node reads, so the first value is at warm_up_bars.
  bool check_first_value = true;
  // value() reports what the last update returned (false for a node that
  // keeps an aggregate across bars on which it returns nothing).
  bool value_is_last_output = true;
  // The resume check also runs over inputs carrying NaN, +inf and -inf
  // (false where a fixture reads its inputs as indices).
  bool inject_non_finite = true;
};

// A copy of input x with every float it carries (a number, a candle's
// prices and volume, the candles of an atom or a snapshot) set to v, or
// nothing for an input that carries no float.
template <class In>
std::optional<In> with_every_float(const In& x, double v) {
  if constexpr (std::is_same_v<In, double>) {
    return v;
  } else if constexpr (std::is_same_v<In, market::Candle>) {
    return market::Candle{v, v, v, v, v};
  } else if constexpr (std::is_same_v<In, market::Atom>) {
    market::Atom a = x;
    if (!a.candle) return std::nullopt;
    a.candle = market::Candle{v, v, v, v, v};
    return a;
  } else if constexpr (std::is_same_v<In, snapshot::Snapshot>) {
    snapshot::Snapshot out;
    bool any = false;
    for (const auto& e : x.entries()) {
      market::Atom a = e.atom;
      if (a.candle) {
        a.candle = market::Candle{v, v, v, v, v};
        any = true;
      }
      out.push(e.symbol, e.stream, a);
    }
    if (!any) return std::nullopt;
    return out;
  } else {
    return std::nullopt;
  }
}

// The inputs with a quarter and half of the way through, and on the last
// bar, carrying v in place of their floats.
template <class In>
std::vector<In> with_non_finite(const std::vector<In>& inputs, double v) {
  std::vector<In> out = inputs;
  for (std::size_t at : {inputs.size() / 4, inputs.size() / 2, inputs.size() - 1}) {
    if (auto x = with_every_float(inputs[at], v)) out[at] = *x;
  }
  return out;
}

// Save at every cut point (through text, as persisted states travel), load
// into a fresh node, continue: equal to the uninterrupted run.
template <class In, class O>
void check_resume(const std::function<runtime::Chain<In, O>()>& make, const std::vector<In>& inputs,
                  const char* label) {
  using Node = runtime::Chain<In, O>;
  std::vector<std::optional<O>> ref;
  {
    Node a = make();
    for (const auto& x : inputs) ref.push_back(a.update(x));
  }
  for (std::size_t cut = 0; cut <= inputs.size(); cut += (inputs.size() > 40 ? inputs.size() / 13 + 1 : 1)) {
    Node first = make();
    for (std::size_t i = 0; i < cut; ++i) first.update(inputs[i]);
    Json saved = runtime::save_state_of(first);
    auto reparsed = json::parse(json::compact(saved));
    ASSERT_TRUE(reparsed.ok());
    Node second = make();
    auto st = runtime::load_state_of(second, *reparsed);
    ASSERT_TRUE(st.ok()) << label << ": load failed at cut " << cut << ": " << st.error();
    for (std::size_t i = cut; i < inputs.size(); ++i) {
      auto y = second.update(inputs[i]);
      ASSERT_TRUE(same_output(ref[i], y)) << label << ": resumed run differs at bar " << i << " (cut " << cut
                                          << "): " << show(ref[i]) << " vs " << show(y);
    }
  }
}

// The checks, over the erased form of the node: one instance per input and
// output type, not per node (the node's own code is what the erased form runs).
template <class In, class O>
void check_chain(const std::function<runtime::Chain<In, O>()>& make, const std::vector<In>& inputs,
                 HarnessOptions opts) {
  using Node = runtime::Chain<In, O>;
  ASSERT_FALSE(inputs.empty());

  // Bar by bar.
  Node a = make();
  std::vector<std::optional<O>> ref;
  for (const auto& x : inputs) {
    ref.push_back(a.update(x));
    ASSERT_EQ(a.is_ready(), a.value().has_value());
    if (opts.value_is_last_output) {
      ASSERT_TRUE(same_output(a.value(), ref.back()));
    }
  }

  // Batch through the erased form.
  auto chain = runtime::erase(make());
  std::vector<std::optional<O>> out(inputs.size());
  chain.update_slice(std::span<const In>(inputs), std::span<std::optional<O>>(out));
  for (std::size_t i = 0; i < inputs.size(); ++i)
    ASSERT_TRUE(same_output(ref[i], out[i]))
        << "batch differs at bar " << i << ": " << show(ref[i]) << " vs " << show(out[i]);
  ASSERT_TRUE(json::strict_equal(a.save_state(), chain.save_state()));
  if constexpr (runtime::kFlatOutput<O>) {
    auto c2 = runtime::erase(make());
    std::vector<double> flat(inputs.size());
    c2.update_slice_flat(std::span<const In>(inputs), std::span<double>(flat));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      double want = runtime::to_flat(ref[i]);
      ASSERT_TRUE(same_value(want, flat[i])) << "flat batch differs at bar " << i;
    }
  }

  // Save, load and continue, also across NaN, +inf and -inf inputs.
  check_resume<In, O>(make, inputs, "finite inputs");
  if (::testing::Test::HasFatalFailure()) return;
  for (const auto& [v, label] : {std::pair<double, const char*>{std::numeric_limits<double>::quiet_NaN(), "NaN inputs"},
                                 {std::numeric_limits<double>::infinity(), "+inf inputs"},
                                 {-std::numeric_limits<double>::infinity(), "-inf inputs"}}) {
    if (!opts.inject_non_finite) break;
    check_resume<In, O>(make, with_non_finite(inputs, v), label);
    if (::testing::Test::HasFatalFailure()) return;
  }

  // Reset equals fresh.
  Node r = make();
  for (const auto& x : inputs) r.update(x);
  r.reset();
  Node fresh = make();
  ASSERT_TRUE(json::strict_equal(runtime::save_state_of(r), runtime::save_state_of(fresh)));
  ASSERT_EQ(r.is_ready(), fresh.is_ready());
  for (std::size_t i = 0; i < inputs.size(); ++i) ASSERT_TRUE(same_output(ref[i], r.update(inputs[i])));

  // Accounting.
  Node n = make();
  ASSERT_EQ(runtime::stable_bars_of(n), sat_add(n.warm_up_bars(), n.unstable_bars()));
  if (opts.check_first_value) {
    std::size_t first = 0;
    while (first < ref.size() && !ref[first]) ++first;
    if (n.warm_up_bars() == 0) {
      ASSERT_TRUE(n.value().has_value()) << "a node with no warm-up has a value before any bar";
    } else if (n.warm_up_bars() <= ref.size()) {
      ASSERT_EQ(first + 1, n.warm_up_bars()) << "first value not at warm_up_bars";
    }
  }
}

// make() returns a freshly built node (any Indicator).
template <class Make, class In>
void check_node(Make make, const std::vector<In>& inputs, HarnessOptions opts = {}) {
  using Node = decltype(make());
  static_assert(runtime::Indicator<Node>);
  static_assert(std::is_same_v<typename Node::Input, In>);
  check_chain<In, typename Node::Output>([&make] { return runtime::erase(make()); }, inputs, opts);
}

}  // namespace kavora::testing
