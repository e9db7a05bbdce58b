/*
 * Each override adds one text line to the public log before it answers, so the order of the lines
 * is the order of the calls. Requests that place or close something are answered with a working
 * ack, while the settling and cancelling calls return a default value. No call changes the equity,
 * so a test sets that by hand.
 */
#pragma once
// RecordingWallet: an account that fills nothing and writes every call it
// receives into a log, so tests can compare the orders a strategy sends
// ("set A buy VF(0.5)", "close A", "cancel_protective A",
// "set_stop A 95 PF(1)", "set_take_profit A 110 PF(1)").
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"
#include "test_wallet.hpp"

namespace kavora::testing {

using market::Symbol;

// A ValueFraction of 0.5 gives VF(0.5), and a whole value such as 1.0 prints without decimals, as
// PF(1). The last branch catches whatever kind is not named before it, so a new SizeKind would
// show up as FF.
inline std::string size_text(const wallet::Size& s) {
  const char* kind = s.kind == wallet::SizeKind::ValueFraction      ? "VF"
                     : s.kind == wallet::SizeKind::PositionFraction ? "PF"
                     : s.kind == wallet::SizeKind::Units            ? "U"
                                                                    : "FF";
  return fmt::format("{}({})", kind, s.value);
}

class RecordingWallet : public TestWallet {
 public:
  std::vector<std::string> calls;
  double equity_value = 100.0;

  double equity() const override { return equity_value; }
  wallet::Request set(Symbol symbol, wallet::Side side, wallet::Size size) override {
    calls.push_back(fmt::format("set {} {} {}", symbol, wallet::side_text(side), size_text(size)));
    // The id is the log length after the push, so the first call gets 1. Calls without an ack,
    // such as flatten, also use up a number: a set after one flatten gets id 2.
    return wallet::Ack::working(wallet::OrderId(calls.size()));
  }
  wallet::Request close(Symbol symbol) override {
    calls.push_back(fmt::format("close {}", symbol));
    return wallet::Ack::working(wallet::OrderId(calls.size()));
  }
  wallet::Fills settle_position(Symbol symbol, double target) override {
    calls.push_back(fmt::format("settle_position {} {}", symbol, target));
    return {};
  }
  wallet::Fills flatten() override {
    calls.push_back("flatten");
    return {};
  }
  wallet::Fills settle_pending() override {
    calls.push_back("settle_pending");
    return {};
  }
  wallet::Request set_stop(Symbol symbol, double trigger, wallet::Size size) override {
    calls.push_back(fmt::format("set_stop {} {} {}", symbol, trigger, size_text(size)));
    return wallet::Ack::working(wallet::OrderId(calls.size()));
  }
  wallet::Request set_take_profit(Symbol symbol, double trigger, wallet::Size size) override {
    calls.push_back(fmt::format("set_take_profit {} {} {}", symbol, trigger, size_text(size)));
    return wallet::Ack::working(wallet::OrderId(calls.size()));
  }
  wallet::WalletStatus cancel_protective(const Symbol& symbol) override {
    calls.push_back(fmt::format("cancel_protective {}", symbol));
    return {};
  }
};

}  // namespace kavora::testing
