#pragma once
// Shared pieces of the portfolio tests: a netting state with given cash, a
// child strategy whose trade step is a script, and an account that logs the
// netted calls it receives.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "portfolio/mod.hpp"
#include "recording_wallet.hpp"
#include "strategies/fixtures.hpp"

namespace kavora::testing {

using portfolio::InnerCell;
using portfolio::PortfolioInner;
using wallet::OrderId;
using wallet::Side;
using wallet::Size;
using wallet::WalletError;

inline const Symbol kA("A"), kB("B");

inline std::shared_ptr<InnerCell> inner_with(std::vector<double> cash, std::map<Symbol, double> marks = {}) {
  PortfolioInner in = PortfolioInner::fresh(std::move(cash));
  in.marks = std::move(marks);
  return std::make_shared<InnerCell>(std::move(in));
}

template <class F>
decltype(auto) peek(InnerCell& cell, F&& f) {
  return cell.with(std::forward<F>(f), "test lock poisoned");
}

// A child whose trade step runs `script` (given the bar count so far).
class ScriptChild final : public strategy::Strategy {
 public:
  std::function<void(wallet::Wallet&, int)> script;
  std::vector<wallet::Order> fills;
  std::vector<wallet::Rejection> rejects;
  bool ready = true;
  int updates = 0;
  Json state = nullptr;

  void update(const Snapshot&) override { ++updates; }
  void trade(wallet::Wallet& w) override {
    if (script) script(w, updates);
  }
  void on_fill(const wallet::Order& o) override { fills.push_back(o); }
  void on_reject(const wallet::Rejection& r) override { rejects.push_back(r); }
  bool is_ready() override { return ready; }
  void force_rebalance(const strategy::HoldList&) override {}
  void reset() override {
    fills.clear();
    rejects.clear();
    updates = 0;
  }
  Json save_state() const override { return state; }
  Status load_state(const Json& j) override {
    state = j;
    return {};
  }
};

// Logs the netted and protective calls ("set A buy VF(0.5)",
// "set_position A -3", "cancel_protective A", "set_stop A 95 U(6)").
class NetAccount : public RecordingWallet {
 public:
  std::map<Symbol, double> held;
  double deploy = 1.0;
  std::optional<WalletError> refuse;
  std::optional<wallet::Order> fill_at_once;
  std::uint64_t next_id = 500;

  wallet::Units position(const Symbol& s) const override {
    auto it = held.find(s);
    return wallet::Units{s, it == held.end() ? 0.0 : it->second};
  }
  double deployment() const override { return deploy; }
  wallet::Request set(Symbol symbol, Side side, Size size) override {
    (void)RecordingWallet::set(symbol, side, size);
    return answer();
  }
  wallet::Request set_position(wallet::Units target) override {
    calls.push_back(fmt::format("set_position {} {}", target.symbol, target.units));
    return answer();
  }

 private:
  wallet::Request answer() {
    if (refuse) return wallet::refuse(*refuse);
    if (fill_at_once) return wallet::Ack::filled(*fill_at_once);
    return wallet::Ack::working(OrderId(next_id++));
  }
};

// A portfolio of script children with the given weights (equal when empty).
struct ScriptPortfolio {
  std::vector<ScriptChild*> kids;
  std::optional<portfolio::Portfolio> pf;

  explicit ScriptPortfolio(std::size_t n, double equity = 1000.0, std::vector<double> weights = {}) {
    portfolio::PortfolioBuilder b;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = std::make_unique<ScriptChild>();
      kids.push_back(c.get());
      b = std::move(b).add_child(fmt::format("child_{}", i), std::move(c));
    }
    b = std::move(b).with_initial_equity(equity);
    if (!weights.empty()) b = std::move(b).weight_policy(std::make_unique<portfolio::Fixed>(weights));
    pf.emplace(std::move(b).build());
  }
  PortfolioInner& in() { return inner_ref(); }

 private:
  PortfolioInner& inner_ref() {
    // Tests read the state between calls on one thread, never while a call runs.
    return peek(*pf->inner(), [](PortfolioInner& i) -> PortfolioInner& { return i; });
  }
};

}  // namespace kavora::testing
