// The portfolio state document: the netting state, the aggregate book, the
// bar count, the gate and share-indicator states and every child's own
// state; and its restore, checked against the portfolio it is read into.
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "portfolio/mod.hpp"
#include "runtime/state.hpp"
#include "util/text.hpp"

namespace kavora::portfolio {

const std::string kInnerPoisoned = "Portfolio inner lock poisoned";

namespace {

using json::FieldSpec;

// Used for both symbol lists in the mismatch message of check_child_symbols. The saved list has at
// least one entry by then, but the child's own list can be empty.
constexpr std::string_view kNoSymbol = "no named symbol";

// Keys are the symbols' text, from which read_symbol_map builds each Symbol again. Ledger
// positions and marks share this form.
Json symbol_floats(const std::map<Symbol, double>& m) {
  Json j = Json::object();
  for (const auto& [sym, x] : m) j[sym.text()] = json::from_f64(x);
  return j;
}

// The two keys must match the kFields names in read_ledger; a rename on one side breaks the round
// trip.
Json ledger_json(const Ledger& l) {
  Json j = Json::object();
  j["cash"] = json::from_f64(l.cash);
  j["positions"] = symbol_floats(l.positions);
  return j;
}

// The symbol is written inside the flow although save() also uses it as the key of the flow;
// InnerFields::fits compares the two on restore. Legs keep their order.
Json flow_json(const PendingFlow& f) {
  Json legs = Json::array();
  for (const Leg& l : f.legs) {
    Json leg = Json::object();
    leg["idx"] = static_cast<std::uint64_t>(l.idx);
    leg["delta"] = json::from_f64(l.delta);
    leg["id"] = l.id.value;
    legs.push_back(std::move(leg));
  }
  Json j = Json::object();
  j["symbol"] = f.symbol.text();
  j["legs"] = std::move(legs);
  j["market_delta"] = json::from_f64(f.market_delta);
  return j;
}

// One child's levels. A record with neither level is written as it stands; InnerFields::commit is
// what drops it on the way back.
Json protective_json(const ProtectiveMap& m) {
  Json j = Json::object();
  for (const auto& [sym, p] : m) {
    Json rec = Json::object();
    rec["stop"] = json::from_opt_f64(p.stop);
    rec["take_profit"] = json::from_opt_f64(p.take_profit);
    j[sym.text()] = std::move(rec);
  }
  return j;
}

// An absent leg is an explicit null, which read_resting_legs skips, leaving that leg unset.
Json resting_leg_json(const std::optional<RestingLeg>& leg) {
  if (!leg) return Json(nullptr);
  Json j = Json::object();
  j["idx"] = static_cast<std::uint64_t>(leg->idx);
  j["units"] = json::from_f64(leg->units);
  return j;
}

// The result is an object even when both legs are absent, so it cannot be mistaken for the
// bare-index form that read_resting_legs also accepts.
Json resting_legs_json(const RestingLegs& legs) {
  Json j = Json::object();
  j["stop"] = resting_leg_json(legs.stop);
  j["take_profit"] = resting_leg_json(legs.take_profit);
  return j;
}

// A number; null reads as NaN, so every saved state loads back.
Result<double> read_number(const Json& j) { return json::to_f64_or_nan(j); }

// The clamp matters where size_t is narrower than 64 bits: with a 32-bit size_t a plain cast would
// turn 4294967296 into 0 and quietly name the first child, while SIZE_MAX is at least any child
// count and is refused by InnerFields::fits.
Result<std::size_t> read_index(const Json& j) {
  auto v = json::to_u64(j);
  if (!v) return fail(std::move(v).error());
  // Indices beyond size_t cannot name a child; they fail the index check.
  return static_cast<std::size_t>(*v > SIZE_MAX ? SIZE_MAX : *v);
}

// A symbol-keyed object, each value read by `read`.
template <class T, class F>
Result<std::map<Symbol, T>> read_symbol_map(const Json& j, F&& read) {
  if (!j.is_object()) return fail(json::invalid_type(j, "a map"));
  std::map<Symbol, T> out;
  for (const auto& [key, value] : j.items()) {
    // The first value that cannot be read ends the whole read, so a caller gets a complete map or
    // an error that passes on the reader's message.
    auto v = read(value);
    if (!v) return fail(std::move(v).error());
    out.emplace(Symbol(key), std::move(*v));
  }
  return out;
}

Result<Ledger> read_ledger(const Json& j) {
  // The index given to the callback follows the order of this array: 0 is cash, 1 is positions.
  // Reordering the fields without changing the branches below would read one as the other.
  static constexpr FieldSpec kFields[] = {{"cash"}, {"positions"}};
  Ledger l;
  KAVORA_TRY(json::read_record(j, "Ledger", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) {
      auto c = read_number(v);
      if (!c) return fail(std::move(c).error());
      l.cash = *c;
      return {};
    }
    auto p = read_symbol_map<double>(v, read_number);
    if (!p) return fail(std::move(p).error());
    l.positions = std::move(*p);
    return {};
  }));
  return l;
}

// Reads what flow_json writes for one leg. The child index is not checked here, since the number
// of children is unknown at this depth; InnerFields::fits does that once everything is read.
Result<Leg> read_leg(const Json& j) {
  static constexpr FieldSpec kFields[] = {{"idx"}, {"delta"}, {"id"}};
  Leg leg;
  KAVORA_TRY(json::read_record(j, "Leg", kFields, [&](std::size_t i, const Json& v) -> Status {
    // The delta is the one floating-point field, so it is taken first and the two unsigned fields,
    // idx and id, share the read below.
    if (i == 1) {
      auto d = read_number(v);
      if (!d) return fail(std::move(d).error());
      leg.delta = *d;
      return {};
    }
    auto n = json::to_u64(v);
    if (!n) return fail(std::move(n).error());
    if (i == 0) {
      // The same clamp as in read_index, repeated because the number has already been read for
      // both idx and id.
      leg.idx = static_cast<std::size_t>(*n > SIZE_MAX ? SIZE_MAX : *n);
    } else {
      leg.id = OrderId(*n);
    }
    return {};
  }));
  return leg;
}

// Rebuilds one netted flow. The symbol read here is what the booking in update.cpp uses, while the
// map key decides which order finds the flow, so the two have to agree.
Result<PendingFlow> read_flow(const Json& j) {
  static constexpr FieldSpec kFields[] = {{"symbol"}, {"legs"}, {"market_delta"}};
  PendingFlow f;
  KAVORA_TRY(json::read_record(j, "PendingFlow", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) {
      auto s = json::to_string(v);
      if (!s) return fail(std::move(s).error());
      f.symbol = Symbol(std::move(*s));
      return {};
    }
    if (i == 1) {
      auto a = json::to_array(v);
      if (!a) return fail(std::move(a).error());
      // Legs are appended in document order, so the position k that InnerFields::fits reports is
      // the position in the saved array.
      for (const Json& e : **a) {
        auto leg = read_leg(e);
        if (!leg) return fail(std::move(leg).error());
        f.legs.push_back(*leg);
      }
      return {};
    }
    auto d = read_number(v);
    if (!d) return fail(std::move(d).error());
    f.market_delta = *d;
    return {};
  }));
  return f;
}

// Both levels are marked false in the field list, unlike the fields of a ledger or a leg. A record
// can therefore come out with one level, both or none.
Result<ProtectiveIntent> read_protective_intent(const Json& j) {
  static constexpr FieldSpec kFields[] = {{"stop", false}, {"take_profit", false}};
  ProtectiveIntent p;
  KAVORA_TRY(json::read_record(j, "ProtectiveIntent", kFields, [&](std::size_t i, const Json& v) -> Status {
    auto x = json::to_opt_f64(v);
    if (!x) return fail(std::move(x).error());
    (i == 0 ? p.stop : p.take_profit) = *x;
    return {};
  }));
  return p;
}

// The units are how much of the leg is left, which book_protective lowers with each fill it takes;
// they are restored as saved, so a partly filled leg resumes with its remainder.
Result<RestingLeg> read_resting_leg(const Json& j) {
  static constexpr FieldSpec kFields[] = {{"idx"}, {"units"}};
  RestingLeg leg;
  KAVORA_TRY(json::read_record(j, "RestingLeg", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) {
      auto idx = read_index(v);
      if (!idx) return fail(std::move(idx).error());
      leg.idx = *idx;
      return {};
    }
    auto u = read_number(v);
    if (!u) return fail(std::move(u).error());
    leg.units = *u;
    return {};
  }));
  return leg;
}

// The legs resting for a symbol. A bare child index is the form of states
// that recorded only the owner of one level: it stands for either kind, as
// large as that child's position.
Result<RestingLegs> read_resting_legs(const Json& j) {
  // The number test comes before the record read, since a bare index has no fields. A signed
  // integer also takes this branch and is judged as an index, not as a record.
  if (j.is_number_unsigned() || j.is_number_integer()) {
    auto idx = read_index(j);
    if (!idx) return fail(std::move(idx).error());
    // The largest double makes the leg's own size no limit: book_protective takes the smallest of
    // the fill, the leg and the child's holding. For a fill of 5 against a holding of 3 it takes
    // 3, and subtracting 3 from this value leaves it unchanged in double precision.
    const RestingLeg leg{*idx, std::numeric_limits<double>::max()};
    return RestingLegs{leg, leg};
  }
  static constexpr FieldSpec kFields[] = {{"stop", false}, {"take_profit", false}};
  RestingLegs legs;
  KAVORA_TRY(json::read_record(j, "RestingLegs", kFields, [&](std::size_t i, const Json& v) -> Status {
    // A null is how resting_leg_json writes a missing leg, so it leaves the optional empty instead
    // of being read as a record.
    if (v.is_null()) return {};
    auto leg = read_resting_leg(v);
    if (!leg) return fail(std::move(leg).error());
    (i == 0 ? legs.stop : legs.take_profit) = *leg;
    return {};
  }));
  return legs;
}

// Order is kept because ledgers and protective maps are matched to children by position. As in
// read_symbol_map, one bad element fails the whole list.
template <class T, class F>
Result<std::vector<T>> read_list(const Json& j, F&& read) {
  auto a = json::to_array(j);
  if (!a) return fail(std::move(a).error());
  std::vector<T> out;
  out.reserve((*a)->size());
  for (const Json& e : **a) {
    auto v = read(e);
    if (!v) return fail(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// An order id written as an object key: the decimal text of a u64, nothing else.
Result<std::uint64_t> order_id_key(const std::string& key) {
  std::uint64_t v = 0;
  const char* end = key.data() + key.size();
  auto [p, ec] = std::from_chars(key.data(), end, v);
  // All three tests are needed: from_chars stops at the first character that is no digit, so "12x"
  // parses as 12 with p short of the end, and a number beyond 64 bits such as 18446744073709551616
  // sets ec. A sign is refused too, as the type is unsigned.
  if (key.empty() || ec != std::errc() || p != end)
    return fail(json::invalid_value(Json(key), "an order id (the decimal text of a u64)"));
  return v;
}

// The inverse of the owners loop in PortfolioInner::save, which turns each id into text because
// object keys are strings.
Result<std::map<std::uint64_t, std::size_t>> read_owners(const Json& j) {
  if (!j.is_object()) return fail(json::invalid_type(j, "a map"));
  std::map<std::uint64_t, std::size_t> out;
  for (const auto& [key, value] : j.items()) {
    auto id = order_id_key(key);
    if (!id) return fail(std::move(id).error());
    auto idx = read_index(value);
    if (!idx) return fail(std::move(idx).error());
    // Assignment lets the later entry win when two keys give the same number, such as "7" and
    // "07".
    out[*id] = *idx;
  }
  return out;
}

// Shared by the three index checks in InnerFields::fits; `where` is the path of the entry within
// the state.
std::string names_no_child(const std::string& where, std::size_t idx, std::size_t n) {
  return fmt::format("portfolio inner: {} names child {}, this portfolio has {} children", where, idx, n);
}

// The restored fields, read before any of them replaces the state.
struct InnerFields {
  // An unset optional means the key was missing or was not read, and commit then leaves the
  // current value alone. A plain empty container could not be told apart from a saved empty one,
  // which has to replace what is there.
  std::optional<std::vector<Ledger>> ledgers;
  std::optional<std::map<Symbol, double>> marks;
  std::optional<std::uint64_t> next_pf_id;
  std::optional<std::map<Symbol, PendingFlow>> pending;
  std::optional<std::map<std::uint64_t, std::size_t>> owners;
  std::optional<std::vector<ProtectiveMap>> protective;
  std::optional<std::map<Symbol, RestingLegs>> protective_owner;

  // The counts and child indices that do not fit `n` children.
  Status fits(std::size_t n) const {
    // Ledgers are looked up by child index, so the count has to equal n exactly; a longer list is
    // refused as well as a shorter one.
    if (ledgers && ledgers->size() != n)
      return fail(
          fmt::format("portfolio inner: ledgers holds {} entries, this portfolio has {} children", ledgers->size(), n));
    // book_fill finds a flow by the order's symbol but books it under the flow's own, so a key
    // that differs from its flow would move units of another symbol.
    if (pending) {
      for (const auto& [sym, flow] : *pending) {
        if (flow.symbol != sym)
          return fail(
              fmt::format("portfolio inner: pending[\"{}\"] is a flow for \"{}\"", sym.text(), flow.symbol.text()));
        // Valid indices run from 0 to n - 1: with 3 children, index 2 passes and 3 is refused. A
        // clamped index fails here as well.
        for (std::size_t k = 0; k < flow.legs.size(); ++k)
          if (flow.legs[k].idx >= n)
            return fail(names_no_child(fmt::format("pending[\"{}\"].legs[{}]", sym.text(), k), flow.legs[k].idx, n));
      }
    }
    if (owners)
      for (const auto& [id, idx] : *owners)
        if (idx >= n) return fail(names_no_child(fmt::format("owners[\"{}\"]", id), idx, n));
    if (protective && protective->size() != n)
      return fail(fmt::format("portfolio inner: protective holds {} entries, this portfolio has {} children",
                              protective->size(), n));
    // The loop takes pointers to the two optionals, which avoids copying them. An absent leg has
    // no index to check and is passed over.
    if (protective_owner)
      for (const auto& [sym, legs] : *protective_owner)
        for (const auto* leg : {&legs.stop, &legs.take_profit})
          if (*leg && (*leg)->idx >= n)
            return fail(names_no_child(fmt::format("protective_owner[\"{}\"]", sym.text()), (*leg)->idx, n));
    return {};
  }

  // Callable on an rvalue because it moves the containers out, leaving these fields spent. It
  // checks nothing itself, so fits must have succeeded first.
  void commit(PortfolioInner& in) && {
    if (ledgers) in.ledgers = std::move(*ledgers);
    if (marks) in.marks = std::move(*marks);
    if (next_pf_id) in.next_pf_id = *next_pf_id;
    if (pending) in.pending = std::move(*pending);
    if (owners) in.owners = std::move(*owners);
    // A record without a level stands for nothing, and the trade step keeps
    // none: one in a state is dropped, so the resumed run goes on as the
    // one that saved it.
    if (protective) {
      for (ProtectiveMap& m : *protective)
        std::erase_if(m, [](const auto& e) { return !e.second.stop && !e.second.take_profit; });
      in.protective = std::move(*protective);
    }
    if (protective_owner) {
      std::erase_if(*protective_owner, [](const auto& e) { return !e.second.stop && !e.second.take_profit; });
      in.protective_owner = std::move(*protective_owner);
    }
  }
};

// Fills the slot on success alone, and puts the key before the reader's message, so that an error
// names the field it came from.
template <class T>
Status keep(std::optional<T>& slot, Result<T> r, const char* key) {
  if (!r) return fail(std::string(key) + ": " + std::move(r).error());
  slot = std::move(*r);
  return {};
}

// The order of the symbols is kept, since check_child_symbols compares the lists element by
// element.
Json symbols_json(const std::vector<std::string>& symbols) {
  Json list = Json::array();
  for (const auto& s : symbols) list.push_back(s);
  return list;
}

// A child state that names its symbols resumes only a child trading them;
// one without (saved before they were kept) is not checked.
Status check_child_symbols(const Json& element, std::size_t i, const PortfolioChild& child) {
  if (!element.is_object()) return {};
  const auto it = element.find("symbols");
  if (it == element.end() || it->is_null()) return {};
  std::vector<std::string> saved;
  if (it->is_array())
    for (const Json& s : *it)
      if (s.is_string()) saved.push_back(s.get<std::string>());
  // Order counts: a state saved for A, B does not match a child trading B, A. An empty list passes
  // like a missing one.
  if (saved.empty() || saved == child.symbols) return {};
  return fail(fmt::format(
      "children[{}] `{}`: state trades {} but this document trades {} — resuming continues the same strategy, so the "
      "document must not have changed",
      i, child.name, text::backticked(saved, kNoSymbol), text::backticked(child.symbols, kNoSymbol)));
}

}  // namespace

// Writes the seven keys that restore looks up. The caller holds the lock, as save_document does
// through inner_->with, so the fields belong to one moment.
Json PortfolioInner::save() const {
  Json j = Json::object();
  Json ls = Json::array();
  for (const Ledger& l : ledgers) ls.push_back(ledger_json(l));
  j["ledgers"] = std::move(ls);
  j["marks"] = symbol_floats(marks);
  j["next_pf_id"] = next_pf_id;
  Json pend = Json::object();
  for (const auto& [sym, f] : pending) pend[sym.text()] = flow_json(f);
  j["pending"] = std::move(pend);
  Json own = Json::object();
  // The id becomes decimal text, the form order_id_key accepts.
  for (const auto& [id, idx] : owners) own[std::to_string(id)] = static_cast<std::uint64_t>(idx);
  j["owners"] = std::move(own);
  Json prot = Json::array();
  // A child without levels still gets an empty object, because the array must hold one entry per
  // child for fits to accept it.
  for (const auto& m : protective) prot.push_back(protective_json(m));
  j["protective"] = std::move(prot);
  Json po = Json::object();
  for (const auto& [sym, legs] : protective_owner) po[sym.text()] = resting_legs_json(legs);
  j["protective_owner"] = std::move(po);
  return j;
}

// Works in three steps: read into InnerFields, check against the children, then commit. The fit
// check runs even after a failed read, and its error is the one returned if both fail.
Status PortfolioInner::restore(const Json& state) {
  if (!state.is_object()) return fail("portfolio inner: expected a state object, got " + json::compact(state));
  InnerFields f;
  // The reads sit in a lambda called at once so that a failing KAVORA_TRY leaves the lambda and
  // not restore, which still has to commit what was read before. If "pending" fails, ledgers,
  // marks and next_pf_id are replaced, while pending, owners and both protective fields keep their
  // values.
  Status read = [&]() -> Status {
    // A missing key is no error; its slot stays unset and the current value stands. The same holds
    // for the keys below.
    if (auto it = state.find("ledgers"); it != state.end())
      KAVORA_TRY(keep(f.ledgers, read_list<Ledger>(*it, read_ledger), "ledgers"));
    if (auto it = state.find("marks"); it != state.end())
      KAVORA_TRY(keep(f.marks, read_symbol_map<double>(*it, read_number), "marks"));
    if (auto it = state.find("next_pf_id"); it != state.end())
      KAVORA_TRY(keep(f.next_pf_id, json::to_u64(*it), "next_pf_id"));
    if (auto it = state.find("pending"); it != state.end())
      KAVORA_TRY(keep(f.pending, read_symbol_map<PendingFlow>(*it, read_flow), "pending"));
    if (auto it = state.find("owners"); it != state.end()) KAVORA_TRY(keep(f.owners, read_owners(*it), "owners"));
    if (auto it = state.find("protective"); it != state.end())
      KAVORA_TRY(keep(f.protective,
                      read_list<ProtectiveMap>(*it,
                                               [](const Json& e) {
                                                 // Each element is one child's map from symbol to
                                                 // levels, so the list reader is given a map reader.
                                                 return read_symbol_map<ProtectiveIntent>(e, read_protective_intent);
                                               }),
                      "protective"));
    if (auto it = state.find("protective_owner"); it != state.end())
      KAVORA_TRY(keep(f.protective_owner, read_symbol_map<RestingLegs>(*it, read_resting_legs), "protective_owner"));
    return {};
  }();
  // A document that does not fit these children changes nothing; the
  // fields read before a reader's failure are replaced.
  KAVORA_TRY(f.fits(children()));
  // The commit comes before the read status is returned, so an error from here does not mean that
  // the state is unchanged, unless it came from fits.
  std::move(f).commit(*this);
  return read;
}

Json Portfolio::save_state() const {
  return runtime::state::save_sealed([&] { return save_document(); });
}

Status Portfolio::restore_state(const Json& state) {
  return runtime::state::load_restored(state, [&](const Json& s) { return restore_document(s); });
}

Json Portfolio::save_document() const {
  Json j = Json::object();
  // The lock covers only the inner state's own save; the remaining parts are gathered after it.
  j["inner"] = inner_->with([](PortfolioInner& in) { return in.save(); }, kInnerPoisoned);
  j["agg_book"] = agg_book_.snapshot_state();
  j["bars_seen"] = bars_seen_;
  j["rebalance"] = rebalance_.save_state();
  Json shares = Json::array();
  for (const auto& s : share_indicators_) shares.push_back(s.save_state());
  j["share_indicators"] = std::move(shares);
  Json kids = Json::array();
  for (const auto& c : children_) {
    Json child = Json::object();
    // The name lets restore_document notice children that were renamed or reordered, since they
    // are otherwise matched by position.
    child["name"] = c.name;
    child["state"] = c.strategy->save_state();
    // The key is left out for a child without symbols, which check_child_symbols treats as nothing
    // to compare.
    if (!c.symbols.empty()) child["symbols"] = symbols_json(c.symbols);
    kids.push_back(std::move(child));
  }
  j["children"] = std::move(kids);
  return j;
}

// Sections load in a fixed order, a missing one is skipped and the first failure ends the restore.
// Nothing here puts back sections that were loaded before the failure.
Status Portfolio::restore_document(const Json& state) {
  if (!state.is_object()) return fail("portfolio: expected a state object, got " + json::compact(state));
  if (auto it = state.find("inner"); it != state.end()) {
    Status r = inner_->with([&](PortfolioInner& in) { return in.restore(*it); }, kInnerPoisoned);
    // Each level adds its own prefix, so an unreadable ledger list comes out as "inner > ledgers:
    // " followed by the reader's message.
    if (!r) return fail("inner > " + r.error());
  }
  if (auto it = state.find("agg_book"); it != state.end()) {
    Status r = agg_book_.restore_state(*it);
    if (!r) return fail("agg_book > " + r.error());
  }
  if (auto it = state.find("bars_seen"); it != state.end()) {
    auto n = json::to_u64(*it);
    if (!n) return fail("bars_seen: " + n.error());
    // Assigned after the parse has succeeded. is_ready compares this count with the warm-up
    // lengths, so a resumed portfolio need not warm up again.
    bars_seen_ = *n;
  }
  if (auto it = state.find("rebalance"); it != state.end()) {
    Status r = rebalance_.load_state(*it);
    if (!r) return fail("rebalance > " + r.error());
  }
  if (auto it = state.find("share_indicators"); it != state.end()) {
    if (!it->is_array()) return fail("share_indicators: expected an array, got " + json::compact(*it));
    // Indicators carry no name and are paired by position, so the counts must agree; this also
    // keeps the indexing below in range.
    if (it->size() != share_indicators_.size())
      return fail(
          fmt::format("share_indicators: state has {}, this document has {}", it->size(), share_indicators_.size()));
    for (std::size_t i = 0; i < share_indicators_.size(); ++i) {
      Status r = share_indicators_[i].load_state((*it)[i]);
      if (!r) return fail(fmt::format("share_indicators[{}] > {}", i, r.error()));
    }
  }
  if (auto it = state.find("children"); it != state.end()) {
    if (!it->is_array()) return fail("children: expected an array, got " + json::compact(*it));
    if (it->size() != children_.size())
      return fail(fmt::format("children: state has {} children, this document has {}", it->size(), children_.size()));
    // Stands in for a missing "state" key. It is static so that the pointer stays valid, and the
    // child's load_state decides what a null means.
    static const Json kNull;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      const Json& e = (*it)[i];
      std::string name;
      const Json* child_state = &kNull;
      if (e.is_object()) {
        if (auto n = e.find("name"); n != e.end() && n->is_string()) name = n->get<std::string>();
        if (auto s = e.find("state"); s != e.end()) child_state = &*s;
      }
      // Checked before the child loads, so a state never reaches a child of another name. An
      // element that is no object leaves the name empty and fails here for a child that has one.
      if (name != children_[i].name)
        return fail(fmt::format("children[{}]: state is for child `{}` but this document has `{}` at that position", i,
                                name, children_[i].name));
      // Returned without a prefix, as the message already names the child and its position.
      KAVORA_TRY(check_child_symbols(e, i, children_[i]));
      Status r = children_[i].strategy->load_state(*child_state);
      // The child's own error follows its position and name, which keeps the path readable when
      // portfolios are nested.
      if (!r) return fail(fmt::format("children[{}] `{}` > {}", i, name, r.error()));
    }
  }
  return {};
}

}  // namespace kavora::portfolio
