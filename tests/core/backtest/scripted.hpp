/*
 * Test doubles for checking a bar loop by comparing a list of strings. Both classes hold a
 * reference to a log owned by the test, which must outlive them, so wallet and strategy calls
 * appear in one sequence. The wallet answers from maps keyed by bar number, and that number moves
 * only in advance(), so a loop must call advance() before the other calls of a bar. Reads such as
 * equity() and take_attribution() leave no log entry. Refusals collect in a queue until
 * take_rejections() empties it.
 */
#pragma once
// A scripted account and a scripted strategy that write every call they
// receive into one shared log, so the order of the bar loop shows.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "snapshot/snapshot.hpp"
#include "strategy/strategy.hpp"
#include "test_wallet.hpp"

namespace kavora::testing {

using market::Symbol;
using Log = std::vector<std::string>;

inline wallet::Order order(const char* symbol, std::uint64_t id) {
  wallet::Order o;
  o.symbol = Symbol(symbol);
  o.units = 1.0;
  o.price = 10.0;
  o.id = wallet::OrderId(id);
  o.requested_units = 1.0;
  return o;
}
inline wallet::Rejection refusal(const char* symbol, std::uint64_t id) {
  return wallet::Rejection{wallet::OrderId(id), Symbol(symbol), wallet::WalletError::NoPrice,
                           wallet::OrderKind::Market};
}

class ScriptedWallet : public TestWallet {
 public:
  explicit ScriptedWallet(Log& log) : log_(log) {}

  // Per bar (counted by advance calls, 0-based).
  std::map<std::uint64_t, wallet::Fills> advance_fills, poll;
  std::map<std::uint64_t, std::vector<wallet::Rejection>> logged;  // before the bar's first take
  std::map<std::uint64_t, double> equity_at;                       // after the bar's trading
  wallet::Fills flatten_fills, settle_pending_fills;
  std::map<std::string, wallet::Fills> settle_fills;
  double start_equity = 100.0;
  bool refuse_trades = false;

  // Before the first advance, and on bars with no entry, this is start_equity, not the last
  // scripted value. With only {1: 120} set, bars 0, 1 and 2 read 100, 120 and 100.
  double equity() const override {
    if (bar_ < 0) return start_equity;
    auto it = equity_at.find(static_cast<std::uint64_t>(bar_));
    return it == equity_at.end() ? start_equity : it->second;
  }
  void observe(const Symbol& s, const market::Atom&) override { log_.push_back(fmt::format("observe {}", s)); }
  wallet::Fills advance(const wallet::Bar& bars) override {
    ++bar_;
    std::string names;
    for (const auto& [s, c] : bars) names += (names.empty() ? "" : ",") + s.text();
    log_.push_back(fmt::format("advance [{}]", names));
    const auto b = static_cast<std::uint64_t>(bar_);
    // Scripted refusals replace the queue, including ones not yet taken; a bar without an entry
    // leaves the queue as it is. The count() test keeps operator[] from adding empty entries.
    if (logged.count(b)) pending_ = logged[b];
    return advance_fills.count(b) ? advance_fills[b] : wallet::Fills{};
  }
  std::vector<wallet::Rejection> take_rejections() override {
    log_.push_back("take_rejections");
    return std::exchange(pending_, {});
  }
  wallet::Fills poll_fills() override {
    log_.push_back("poll_fills");
    const auto b = static_cast<std::uint64_t>(bar_);
    return poll.count(b) ? poll[b] : wallet::Fills{};
  }
  wallet::Request set(Symbol symbol, wallet::Side, wallet::Size) override {
    log_.push_back(fmt::format("set {}", symbol));
    // The caller still gets a working acknowledgement with id 1. The refusal shows up only at the
    // next take_rejections(), with id 900, which sets it apart in the log.
    if (refuse_trades) pending_.push_back(refusal(symbol.text().c_str(), 900));
    return wallet::Ack::working(wallet::OrderId(1));
  }
  wallet::Request close(Symbol symbol) override {
    log_.push_back(fmt::format("close {}", symbol));
    return wallet::Ack::working(wallet::OrderId(1));
  }
  wallet::Fills settle_position(Symbol symbol, double target) override {
    log_.push_back(fmt::format("settle_position {} {}", symbol, target));
    // A symbol with no script gets an empty list, which operator[] inserts. The target is logged
    // but doesn't affect the fills.
    return settle_fills[symbol.text()];
  }
  wallet::Fills flatten() override {
    log_.push_back("flatten");
    return flatten_fills;
  }
  wallet::Fills settle_pending() override {
    log_.push_back("settle_pending");
    return settle_pending_fills;
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> carry_coverage() const override {
    return std::pair<std::uint64_t, std::uint64_t>{3, 2};
  }

  // After a settlement the last equity read is this.
  void set_equity_now(double e) { equity_at[static_cast<std::uint64_t>(bar_ < 0 ? 0 : bar_)] = e; }

 private:
  Log& log_;
  std::int64_t bar_ = -1;
  std::vector<wallet::Rejection> pending_;
};

class ScriptedStrategy : public strategy::Strategy {
 public:
  explicit ScriptedStrategy(Log& log) : log_(log) {}
  std::uint64_t ready_after = 0;  // updates before is_ready answers true
  std::optional<strategy::Attribution> attribution;

  void update(const Snapshot&) override {
    ++updates_;
    log_.push_back("update");
  }
  void trade(wallet::Wallet& w) override {
    log_.push_back("trade");
    (void)w.set(Symbol("T"), wallet::Side::Buy, wallet::Size::value_fraction(1.0));
  }
  void on_fill(const wallet::Order& o) override { log_.push_back(fmt::format("on_fill {} {}", o.symbol, o.id.value)); }
  void on_reject(const wallet::Rejection& r) override {
    log_.push_back(fmt::format("on_reject {} {}", r.symbol, r.id.value));
  }
  bool is_ready() override {
    log_.push_back("is_ready");
    // With ready_after = 2 the answer turns true after the second update; with the default 0 it is
    // true before any update.
    return updates_ >= ready_after;
  }
  // Returns a copy and keeps the original, so repeated calls give the same answer until the test
  // changes it.
  std::optional<strategy::Attribution> take_attribution() override { return attribution; }
  void force_rebalance(const strategy::HoldList& hold) override {
    // No list and an empty list are different requests, logged as "none" and "[]".
    if (!hold) {
      log_.push_back("force_rebalance none");
      return;
    }
    std::string names;
    for (const auto& s : *hold) names += (names.empty() ? "" : ",") + s.text();
    log_.push_back(fmt::format("force_rebalance [{}]", names));
  }
  // Leaves the update count alone, so a strategy that was ready stays ready.
  void reset() override {}

 private:
  Log& log_;
  std::uint64_t updates_ = 0;
};

// n bars of symbol "A" with a candle.
inline std::vector<Snapshot> bars_of_a(std::size_t n) {
  std::vector<Snapshot> out(n);
  for (auto& s : out) s.push(Symbol("A"), std::nullopt, market::Atom::of_candle(market::Candle{10, 10, 10, 10, 1}));
  return out;
}

}  // namespace kavora::testing
