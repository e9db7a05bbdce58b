/*
 * Stands in for a trading venue so that wallet code can be driven without a network. A test sets
 * the public fields first, runs the code, then compares the recorded lines with the ones it
 * expects. Methods that act on the venue append their line before they look at the script, so a
 * failed call shows up in the log too. Account reads such as funds, equity and held units come
 * straight from fields and leave no line. Two free helpers build fills for the scripted history
 * and turn a core's error log into text.
 */
#pragma once
// RecordingVenue: a live wallet over an in-process venue that answers from a
// script and writes every call it receives into a log ("grid A",
// "fills A", "market A buy 3", "limit A sell 2 @ 101", "stop A sell 2 @ 95",
// "cancel A v1 protective", "lookup A kavora...", "leg A v1").
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "live/venue/live_wallet.hpp"
#include "util/text.hpp"

namespace kavora::testing {

using namespace kavora::live;

class RecordingVenue final : public LiveWallet {
 public:
  RecordingVenue() : LiveWallet("http://127.0.0.1:9") {}

  std::vector<std::string> calls;
  bool sequenced = true;
  InstrumentGrid grid_value{1.0, 1.0, 0.5, 1.0, 0, 1};
  // Stays in force until the test resets it, as do fills_error and refresh_error, so repeated
  // calls keep failing. Compare leg_failures, which counts down by itself.
  std::optional<LiveError> grid_error;
  std::vector<VenueFill> fills;  // the venue's history, as returned
  std::optional<LiveError> fills_error;
  std::deque<Live<std::string>> place_answers;  // consumed per placement; empty: "v<n>"
  std::deque<LiveStatus> cancel_answers;        // consumed per cancel; empty: done
  // Consumed one per look-up. When empty, the look-up succeeds and reports that no order was
  // found, which differs from a failed look-up.
  std::deque<Live<std::optional<std::string>>> lookup_answers;
  std::optional<LiveError> refresh_error;
  double funds_value = 1000.0;
  double equity_value = 1000.0;
  std::map<std::string, double> held_units;
  int venue_ids = 0;

  double funds() const override { return funds_value; }
  double equity() const override { return equity_value; }
  // A symbol with no entry counts as zero units held. The view is copied into a string because the
  // map is keyed by std::string and has no lookup by view.
  double held(std::string_view s) const override {
    const auto it = held_units.find(std::string(s));
    return it == held_units.end() ? 0.0 : it->second;
  }
  // Follows the map's key order. An entry whose units are 0 is still listed, so erase it to make
  // the position disappear.
  std::vector<Units> positions() const override {
    std::vector<Units> out;
    for (const auto& [s, u] : held_units) out.push_back(Units{Symbol(s), u});
    return out;
  }
  bool can_short() const override { return true; }
  std::optional<double> leverage(const Symbol&) const override { return std::nullopt; }
  std::optional<std::string> quote_ccy() const override { return std::string("USDT"); }
  std::vector<std::string> data_sources() const override { return {"test"}; }

  bool sequenced_fills() const override { return sequenced; }
  Live<InstrumentGrid> fetch_grid(std::string_view s) override {
    calls.push_back(fmt::format("grid {}", s));
    if (grid_error) return Err{*grid_error};
    return grid_value;
  }
  // The watermark is ignored and the whole history is returned on each call, so a second fetch
  // delivers the same fills again and the caller has to drop the ones it has seen.
  Live<FillBatch> fetch_fills(std::string_view s, const Watermark*) override {
    calls.push_back(fmt::format("fills {}", s));
    if (fills_error) return Err{*fills_error};
    FillBatch b;
    b.fills = fills;
    return b;
  }
  // Shared by limit, market and protective placements, so one script covers them in call order.
  // The counter moves only when no answer is queued: with a single scripted "x", three placements
  // give "x", "v1" and "v2".
  Live<std::string> answer_place() {
    if (place_answers.empty()) return fmt::format("v{}", ++venue_ids);
    auto a = place_answers.front();
    place_answers.pop_front();
    return a;
  }
  // The unnamed string argument and the grid are left out of the log line, so tests can match the
  // text without knowing them.
  Live<std::string> place_limit(std::string_view s, Side side, const InstrumentGrid&, double size, double price,
                                const std::string&) override {
    calls.push_back(fmt::format("limit {} {} {} @ {}", s, wallet::side_text(side), text::plain_float(size),
                                text::plain_float(price)));
    return answer_place();
  }
  Live<std::string> place_market(std::string_view s, Side side, const InstrumentGrid&, double size,
                                 const std::string&) override {
    calls.push_back(fmt::format("market {} {} {}", s, wallet::side_text(side), text::plain_float(size)));
    return answer_place();
  }
  Live<std::string> place_protective(std::string_view s, OrderKind kind, Side side, double size, double trigger,
                                     const InstrumentGrid&, const std::string&, bool reduce_only) override {
    // Only TakeProfit is written as "tp"; another kind becomes "stop". The suffix marks the
    // exception, so a reduce-only order has the shorter line.
    calls.push_back(fmt::format("{} {} {} {} @ {}{}", kind == OrderKind::TakeProfit ? "tp" : "stop", s,
                                wallet::side_text(side), text::plain_float(size), text::plain_float(trigger),
                                reduce_only ? "" : " (not reduce-only)"));
    return answer_place();
  }
  LiveStatus cancel_venue_order(std::string_view s, std::string_view id, bool prot) override {
    calls.push_back(fmt::format("cancel {} {}{}", s, id, prot ? " protective" : ""));
    if (cancel_answers.empty()) return {};
    auto a = cancel_answers.front();
    cancel_answers.pop_front();
    return a;
  }
  Live<std::optional<std::string>> lookup_order(std::string_view s, const std::string&, bool) override {
    calls.push_back(fmt::format("lookup {}", s));
    if (lookup_answers.empty()) return std::optional<std::string>();
    auto a = lookup_answers.front();
    lookup_answers.pop_front();
    return a;
  }
  // Legs that, once triggered, fill under the id of a new order.
  bool legs_new_orders = false;
  std::map<std::string, LegState> leg_states;  // by the leg's venue id; absent: resting
  int leg_failures = 0;                        // look-ups failing before any is answered
  bool legs_fill_as_new_orders() const override { return legs_new_orders; }
  // With leg_failures at 2, the first two calls return an HTTP 500 error and the third answers
  // from leg_states. The failing calls are logged as well.
  Live<LegState> leg_state(std::string_view s, std::string_view id) override {
    calls.push_back(fmt::format("leg {} {}", s, id));
    if (leg_failures > 0) {
      --leg_failures;
      return Err{LiveError::http(500, "down")};
    }
    const auto it = leg_states.find(std::string(id));
    return it == leg_states.end() ? LegState{} : it->second;
  }
  LiveStatus refresh_account() override {
    calls.push_back("refresh");
    if (refresh_error) return Err{*refresh_error};
    return {};
  }

  // The calls since the last take.
  std::vector<std::string> take_calls() {
    auto out = std::move(calls);
    // A moved-from vector has an unspecified content, so it is cleared to start the next stretch
    // empty.
    calls.clear();
    return out;
  }
};

// The id and the sort key are both the sequence number as text: 7 gives "7". Two fills built with
// one number therefore share an id, which is a way to script a duplicate. The text is not padded,
// so as strings "10" comes before "9".
inline VenueFill fill(std::int64_t seq, std::string order, double size, double price = 100.0, Side side = Side::Buy) {
  VenueFill f;
  f.sequence = seq;
  f.fill_id = std::to_string(seq);
  f.sort_key = f.fill_id;
  f.venue_order_id = std::move(order);
  f.size = size;
  f.price = price;
  f.side = side;
  return f;
}

// Keeps the order of the log, and shows only the entries that its retention has kept.
inline std::vector<std::string> error_texts(const LiveCore& core) {
  std::vector<std::string> out;
  for (const auto& e : core.log.errors) out.push_back(e.display());
  return out;
}

}  // namespace kavora::testing
