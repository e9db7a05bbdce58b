#pragma once
// Checks every node must pass: batch equals bar-by-bar, save -> load ->
// continue equals an uninterrupted run, reset equals fresh, and the first
// value appears at warm_up_bars.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/indicator.hpp"
#include "util/json.hpp"

namespace kavora::testing {

template <class O>
bool same_value(const O& a, const O& b) {
  if constexpr (std::is_same_v<O, double>) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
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
  if constexpr (std::is_same_v<O, double>) return std::to_string(*v);
  else if constexpr (std::is_same_v<O, bool>) return *v ? "true" : "false";
  else return "Some(..)";
}

struct HarnessOptions {
  // Inputs never lack what the node reads, so the first value is at warm_up_bars.
  bool check_first_value = true;
  // value() reports what the last update returned (false for a node that
  // keeps an aggregate across bars on which it returns nothing).
  bool value_is_last_output = true;
};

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
    ASSERT_TRUE(same_output(ref[i], out[i])) << "batch differs at bar " << i << ": " << show(ref[i])
                                             << " vs " << show(out[i]);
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

  // Save at every cut point, load into a fresh node, continue.
  for (std::size_t cut = 0; cut <= inputs.size(); cut += (inputs.size() > 40 ? inputs.size() / 13 + 1 : 1)) {
    Node first = make();
    for (std::size_t i = 0; i < cut; ++i) first.update(inputs[i]);
    Json saved = runtime::save_state_of(first);
    // Through text, as persisted states travel.
    auto reparsed = json::parse(json::compact(saved));
    ASSERT_TRUE(reparsed.ok());
    Node second = make();
    auto st = runtime::load_state_of(second, *reparsed);
    ASSERT_TRUE(st.ok()) << "load failed at cut " << cut << ": " << st.error();
    for (std::size_t i = cut; i < inputs.size(); ++i) {
      auto y = second.update(inputs[i]);
      ASSERT_TRUE(same_output(ref[i], y)) << "resumed run differs at bar " << i << " (cut " << cut
                                          << "): " << show(ref[i]) << " vs " << show(y);
    }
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
