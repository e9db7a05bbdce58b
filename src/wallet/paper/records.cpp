/*
 * Converts the paper account's request records to JSON and back, with one writer and one reader
 * per record type. Compound records are built from the small converters for sides, sizes and order
 * ids, and the map functions hand a record converter to the shared symbol-map helpers. Readers
 * pass the first failure up as a Result, so a bad leaf fails the whole record around it. Nothing
 * is shared between calls except the constant name tables, which tie saved names to enum values.
 */
#include "wallet/paper/records.hpp"

#include <string_view>

#include "market/symbol_map.hpp"

namespace kavora::wallet::paper {

namespace {

// Indexed by the numeric value of Side when writing and cast back from the index when reading, so
// the order here must match the enum. Reordering would also change the meaning of records already
// saved.
constexpr std::string_view kSides[] = {"Buy", "Sell"};
constexpr std::string_view kSizes[] = {"Units", "FundsFraction", "ValueFraction", "PositionFraction"};
// Used for reading only: index 0 selects the Target branch in pending_from_json. pending_to_json
// spells the same two names itself, so a rename has to be made in both places.
constexpr std::string_view kPendings[] = {"Target", "Sized"};

// A double field: any number; null (a non-finite value when written) is NaN.
Status read_f64(const Json& j, double& out) {
  auto x = json::to_f64_or_nan(j);
  if (!x) return fail(std::move(x).error());
  out = *x;
  return {};
}

}  // namespace

Json side_to_json(Side s) { return Json(std::string(kSides[static_cast<int>(s)])); }

Json size_to_json(const Size& s) {
  Json j = Json::object();
  // The kind becomes the single key and the number its content: a kind with numeric value 1 and
  // value 0.5 gives {"FundsFraction": 0.5}.
  j[std::string(kSizes[static_cast<int>(s.kind)])] = json::from_f64(s.value);
  return j;
}

Json order_id_to_json(OrderId id) { return Json(id.value); }

Json leg_to_json(const Leg& l) {
  Json j = Json::object();
  j["trigger"] = json::from_f64(l.trigger);
  j["size"] = size_to_json(l.size);
  j["id"] = order_id_to_json(l.id);
  // A NaN base compares unequal to 0, so it is written too, as null, and reads back as NaN.
  // Negative zero counts as 0 and is left out.
  if (l.base != 0.0) j["base"] = json::from_f64(l.base);
  return j;
}

Json opt_leg_to_json(const std::optional<Leg>& l) { return l ? leg_to_json(*l) : Json(nullptr); }

Json protective_to_json(const Protective& p) {
  Json j = Json::object();
  j["stop"] = opt_leg_to_json(p.stop);
  j["take_profit"] = opt_leg_to_json(p.take_profit);
  return j;
}

Json limit_to_json(const RestingLimit& l) {
  Json j = Json::object();
  j["side"] = side_to_json(l.side);
  j["size"] = size_to_json(l.size);
  j["limit"] = json::from_f64(l.limit);
  j["id"] = order_id_to_json(l.id);
  return j;
}

Json pending_to_json(const Pending& p) {
  Json j = Json::object();
  if (p.form == Pending::Form::Target) {
    // Elements carry no names here, so their positions must agree with the indexes that
    // pending_from_json switches on.
    j["Target"] = Json::array({json::from_f64(p.target), order_id_to_json(p.id)});
  } else {
    j["Sized"] = Json::array({side_to_json(p.side), size_to_json(p.size), order_id_to_json(p.id)});
    // The base goes last so that the first three positions stay the same with or without it; the
    // array's length alone tells the reader whether it is there.
    if (p.base != 0.0) j["Sized"].push_back(json::from_f64(p.base));
  }
  return j;
}

Json pending_map_to_json(const SymbolMap<Pending>& m) {
  return market::symbol_map_to_json(m, [](const Pending& p) { return pending_to_json(p); });
}
Json protective_map_to_json(const SymbolMap<Protective>& m) {
  return market::symbol_map_to_json(m, [](const Protective& p) { return protective_to_json(p); });
}
Json limit_map_to_json(const SymbolMap<RestingLimit>& m) {
  return market::symbol_map_to_json(m, [](const RestingLimit& l) { return limit_to_json(l); });
}

Result<Side> side_from_json(const Json& j) {
  auto v = json::read_variant(j, kSides);
  if (!v) return fail(std::move(v).error());
  KAVORA_TRY(json::unit_content(*v));
  return static_cast<Side>(v->index);
}

Result<Size> size_from_json(const Json& j) {
  auto v = json::read_variant(j, kSizes);
  if (!v) return fail(std::move(v).error());
  auto content = json::newtype_content(*v);
  if (!content) return fail(std::move(content).error());
  // The 0.0 only fills the slot until read_f64 stores the real number.
  Size s{static_cast<SizeKind>(v->index), 0.0};
  KAVORA_TRY(read_f64(**content, s.value));
  return s;
}

Result<OrderId> order_id_from_json(const Json& j) {
  auto v = json::to_u64(j);
  if (!v) return fail(std::move(v).error());
  return OrderId(*v);
}

Result<Leg> leg_from_json(const Json& j) {
  // The position in this list is the index the callback receives, so the list and the switch must
  // change together. A field added at the end without its own case would fall into default and be
  // read as the id.
  static constexpr json::FieldSpec kFields[] = {{"trigger"}, {"size"}, {"id"}};
  Leg l;
  KAVORA_TRY(json::read_record(j, "Leg", kFields, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: return read_f64(v, l.trigger);
      case 1: return read_into(v, l.size, size_from_json);
      default: return read_into(v, l.id, order_id_from_json);
    }
  }));
  // The base is written only when it is not 0.
  if (j.is_object())
    if (auto b = j.find("base"); b != j.end()) KAVORA_TRY(read_f64(*b, l.base));
  // Without a "base" key the member keeps its initial 0.0, which matches what leg_to_json leaves
  // out.
  return l;
}

Result<Protective> protective_from_json(const Json& j) {
  static constexpr json::FieldSpec kFields[] = {{"stop", false}, {"take_profit", false}};
  Protective p;
  KAVORA_TRY(json::read_record(j, "Protective", kFields, [&](std::size_t i, const Json& v) -> Status {
    // Both slots start empty, so a leg whose key never reaches this callback stays absent, just
    // like one given as null.
    std::optional<Leg>& slot = i == 0 ? p.stop : p.take_profit;
    if (v.is_null()) {
      slot.reset();
      return {};
    }
    auto leg = leg_from_json(v);
    if (!leg) return fail(std::move(leg).error());
    slot = *leg;
    return {};
  }));
  return p;
}

Result<RestingLimit> limit_from_json(const Json& j) {
  static constexpr json::FieldSpec kFields[] = {{"side"}, {"size"}, {"limit"}, {"id"}};
  RestingLimit l;
  KAVORA_TRY(json::read_record(j, "RestingLimit", kFields, [&](std::size_t i, const Json& v) -> Status {
    switch (i) {
      case 0: return read_into(v, l.side, side_from_json);
      case 1: return read_into(v, l.size, size_from_json);
      case 2: return read_f64(v, l.limit);
      default: return read_into(v, l.id, order_id_from_json);
    }
  }));
  return l;
}

Result<Pending> pending_from_json(const Json& j) {
  auto v = json::read_variant(j, kPendings);
  if (!v) return fail(std::move(v).error());
  if (v->index == 0) {
    // The zero target and default id are placeholders that the callback overwrites; what target_of
    // settles here is the form.
    Pending p = Pending::target_of(0.0, OrderId());
    KAVORA_TRY(json::read_tuple_variant(*v, "Pending::Target", 2, [&](std::size_t i, const Json& e) -> Status {
      return i == 0 ? read_f64(e, p.target) : read_into(e, p.id, order_id_from_json);
    }));
    return p;
  }
  // The base starts at 0.0 by default and stays so for a three-element array. The content pointer
  // is tested before it is followed, and the count passed on is 4 for any array longer than three,
  // so five elements are still read against an expected 4.
  Pending p = Pending::sized_of(Side::Buy, Size{}, OrderId());
  // The base is written only when it is not 0.
  const bool based = v->content != nullptr && v->content->is_array() && v->content->size() > 3;
  KAVORA_TRY(json::read_tuple_variant(*v, "Pending::Sized", based ? 4 : 3, [&](std::size_t i, const Json& e) -> Status {
    switch (i) {
      case 0: return read_into(e, p.side, side_from_json);
      case 1: return read_into(e, p.size, size_from_json);
      case 2: return read_into(e, p.id, order_id_from_json);
      default: return read_f64(e, p.base);
    }
  }));
  return p;
}

Result<SymbolMap<Pending>> pending_map_from_json(const Json& j) {
  // The map type occurs in none of the arguments, so it has to be named explicitly.
  return market::symbol_map_from_json<SymbolMap<Pending>>(j, pending_from_json);
}
Result<SymbolMap<Protective>> protective_map_from_json(const Json& j) {
  return market::symbol_map_from_json<SymbolMap<Protective>>(j, protective_from_json);
}
Result<SymbolMap<RestingLimit>> limit_map_from_json(const Json& j) {
  return market::symbol_map_from_json<SymbolMap<RestingLimit>>(j, limit_from_json);
}

}  // namespace kavora::wallet::paper
