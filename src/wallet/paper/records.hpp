#pragma once
// The paper account's per-symbol request records (the queued market
// request, the protective legs, the resting limit) and the JSON forms in
// which they, sides, sizes and order ids are saved and read back.
#include <map>
#include <optional>

#include "util/json.hpp"
#include "wallet/types.hpp"

namespace kavora::wallet::paper {

// A market request queued for the next bar's open: an absolute target
// (set_position, close) or a side and size resolved only at the fill (set).
// A sized request may count from units held apart from it (`base`, a
// sleeve's outside holding): its target is base plus the signed size, and
// a value fraction is a share of the equity less base at the fill price.
struct Pending {
  enum class Form : std::uint8_t { Target = 0, Sized = 1 };
  Form form = Form::Target;
  double target = 0.0;    // Target
  Side side = Side::Buy;  // Sized
  Size size;              // Sized
  OrderId id;
  double base = 0.0;  // Sized

  static Pending target_of(double units, OrderId id) { return {Form::Target, units, Side::Buy, Size{}, id}; }
  static Pending sized_of(Side side, Size size, OrderId id, double base = 0.0) {
    return {Form::Sized, 0.0, side, size, id, base};
  }
  bool operator==(const Pending& o) const {
    if (form != o.form || id != o.id) return false;
    return form == Form::Target ? target == o.target : (side == o.side && size == o.size && base == o.base);
  }
};

// A leg may protect only the units beyond `base` (a sleeve's outside
// holding): it fires by the side of those units and takes off at most them,
// whatever side the whole position is on.
struct Leg {
  double trigger = 0.0;
  Size size;
  OrderId id;
  double base = 0.0;
  friend bool operator==(const Leg&, const Leg&) = default;
};

struct Protective {
  std::optional<Leg> stop;
  std::optional<Leg> take_profit;
  friend bool operator==(const Protective&, const Protective&) = default;
};

struct RestingLimit {
  Side side = Side::Buy;
  Size size;
  double limit = 0.0;
  OrderId id;
  friend bool operator==(const RestingLimit&, const RestingLimit&) = default;
};

template <class T>
using SymbolMap = std::map<Symbol, T>;

// Writers. Non-finite doubles are written as null.
Json side_to_json(Side s);          // "Buy" | "Sell"
Json size_to_json(const Size& s);   // {"Units": 2.0}
Json order_id_to_json(OrderId id);  // 4
Json leg_to_json(const Leg& l);     // {"id", "size", "trigger"}, a base other than 0 as "base"
Json opt_leg_to_json(const std::optional<Leg>& l);
Json protective_to_json(const Protective& p);  // both keys, null for an absent leg
Json limit_to_json(const RestingLimit& l);     // {"id", "limit", "side", "size"}
// {"Target": [t, id]} | {"Sized": [side, size, id]}, a base other than 0 as a fourth element.
Json pending_to_json(const Pending& p);
Json pending_map_to_json(const SymbolMap<Pending>& m);
Json protective_map_to_json(const SymbolMap<Protective>& m);
Json limit_map_to_json(const SymbolMap<RestingLimit>& m);

// Reads `j` with `reader` into `out`, passing a failure on.
template <class T, class F>
Status read_into(const Json& j, T& out, F&& reader) {
  auto r = reader(j);
  if (!r) return fail(std::move(r).error());
  out = std::move(*r);
  return {};
}

// Readers: the record, or the first failure's message. A null where a
// double belongs reads as NaN, so whatever the writers wrote reads back.
Result<Side> side_from_json(const Json& j);
Result<Size> size_from_json(const Json& j);
Result<OrderId> order_id_from_json(const Json& j);
Result<Leg> leg_from_json(const Json& j);
Result<Protective> protective_from_json(const Json& j);
Result<RestingLimit> limit_from_json(const Json& j);
Result<Pending> pending_from_json(const Json& j);
Result<SymbolMap<Pending>> pending_map_from_json(const Json& j);
Result<SymbolMap<Protective>> protective_map_from_json(const Json& j);
Result<SymbolMap<RestingLimit>> limit_map_from_json(const Json& j);

}  // namespace kavora::wallet::paper
