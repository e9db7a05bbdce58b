#pragma once
// Small builders shared by the wallet tests.
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "util/json.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace wallet_test {

using kavora::Json;
using kavora::market::Candle;
using kavora::market::Symbol;
using namespace kavora::wallet;

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
using kavora::wallet::paper::PaperSettings;
using kavora::wallet::paper::PaperWallet;
using kavora::wallet::paper::SymbolMap;

inline Symbol sym(const char* s) { return Symbol(s); }

// A bar from open to close with a range around both.
inline Candle candle(double open, double high, double low, double close, double volume = 1000.0) {
  return Candle{open, high, low, close, volume};
}
// A bar that opens and closes at p, ranging 1% around it.
inline Candle flat_bar(double p) { return Candle{p, p * 1.01, p * 0.99, p, 1000.0}; }

inline Json candle_json(const Candle& c) { return kavora::market::candle_to_json(c); }

// A wallet holding `positions` with the given marks and funds, set up
// through its own snapshot restore.
inline PaperWallet book(double funds, std::initializer_list<std::pair<const char*, double>> positions,
                        std::initializer_list<std::pair<const char*, Candle>> marks, PaperSettings settings = {},
                        TradingCosts costs = TradingCosts::frictionless()) {
  PaperWallet w(funds, std::move(settings), std::move(costs));
  Json state = w.snapshot_state();
  for (const auto& [s, u] : positions) state["positions"][s] = u;
  for (const auto& [s, c] : marks) state["bars"][s] = candle_json(c);
  auto ok = w.restore_state(state);
  EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
  return w;
}

inline OrderId working_id(const Request& r) {
  EXPECT_TRUE(r.ok());
  if (!r.ok() || !r->working_id()) return OrderId(~0ull);
  return *r->working_id();
}

inline TradingCosts costs_with(std::unique_ptr<CommissionModel> c, std::unique_ptr<SpreadModel> s = nullptr,
                               std::unique_ptr<SlippageModel> sl = nullptr, std::unique_ptr<CarryModel> ca = nullptr) {
  TradingCosts t = TradingCosts::frictionless();
  if (c) t.commission = std::move(c);
  if (s) t.spread = std::move(s);
  if (sl) t.slippage = std::move(sl);
  if (ca) t.carry = std::move(ca);
  return t;
}

// The queries of a hand-driven account: holdings and marks set by the test.
class FakeBook : public Wallet {
 public:
  std::map<Symbol, double> held;
  std::map<Symbol, double> marks;
  double cash = 1000.0;

  double funds() const override { return cash; }
  Units position(const Symbol& s) const override {
    auto it = held.find(s);
    return Units{s, it == held.end() ? 0.0 : it->second};
  }
  std::optional<double> price(const Symbol& s) const override {
    auto it = marks.find(s);
    if (it == marks.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Units> positions() const override {
    std::vector<Units> out;
    for (const auto& [s, u] : held) out.push_back(Units{s, u});
    return out;
  }
  std::optional<double> leverage(const Symbol&) const override { return std::nullopt; }
  WalletStatus cancel_protective(const Symbol&) override { return {}; }
  Fills update(Symbol, const Candle&) override { return {}; }
};

}  // namespace wallet_test
