/*
 * Reads a costs document into a CostConfig and picks, for a symbol and an optional interval, one
 * model per leg to build. read_config hands each leg to read_leg, which reads its models through
 * S::read, directly or by way of read_map and read_scoped_entry; the Source set at the entry point
 * is passed down unchanged. Reading only stores specs. Precedence is settled later in choose, and
 * resolve turns the chosen specs into wallet models without changing the config, so one config can
 * serve many symbols.
 */
#include "spec/costs/config.hpp"

#include <array>

namespace kavora::spec::costs {

namespace {

// The read callbacks get a field's index in these arrays, so the order must match the switch cases
// and index tests below, and each flag array must stay in step with its names.
constexpr std::array<std::string_view, 5> kDocFields{"commission", "spread", "slippage", "carry", "meta"};
constexpr std::array<bool, 5> kDocRequired{false, false, false, false, false};
constexpr std::array<std::string_view, 4> kLegFields{"default", "by_symbol", "by_interval", "scoped"};
constexpr std::array<bool, 4> kLegRequired{false, false, false, false};
constexpr std::array<std::string_view, 3> kScopedFields{"symbol", "freq", "model"};
constexpr std::array<bool, 3> kScopedRequired{true, true, true};

template <class S>
Result<std::map<std::string, S, std::less<>>> read_map(const Json& j, Source src) {
  if (!j.is_object()) return fail(json::invalid_type(j, "a map"));
  std::map<std::string, S, std::less<>> out;
  for (const auto& [key, value] : j.items()) {
    auto model = S::read(value, src);
    if (!model) return fail(std::move(model).error());
    out.insert_or_assign(key, std::move(*model));
  }
  return out;
}

template <class S>
Result<ScopedEntry<S>> read_scoped_entry(const Json& j, Source src) {
  ScopedEntry<S> e;
  const RecordShape shape{"struct ScopedEntry", kScopedFields, kScopedRequired, true, "struct ScopedEntry"};
  KAVORA_TRY(read_record(j, shape, [&](std::size_t i, const Json& x) -> Status {
    if (i == 2) {
      auto m = S::read(x, src);
      if (!m) return fail(std::move(m).error());
      e.model = std::move(*m);
      return {};
    }
    auto t = read_text(x);
    if (!t) return fail(std::move(t).error());
    (i == 0 ? e.symbol : e.freq) = std::move(*t);
    return {};
  }));
  return e;
}

template <class S>
Result<LegConfig<S>> read_leg(const Json& j, Source src) {
  LegConfig<S> leg;
  const RecordShape shape{"struct LegConfig", kLegFields, kLegRequired, true, "struct LegConfig"};
  KAVORA_TRY(read_record(j, shape, [&](std::size_t i, const Json& x) -> Status {
    switch (i) {
      case 0: {
        // A null `default` counts as absent. The maps are stricter: a null `by_symbol` reaches
        // read_map, which refuses whatever is not an object.
        if (x.is_null()) return {};
        auto m = S::read(x, src);
        if (!m) return fail(std::move(m).error());
        leg.default_model = std::move(*m);
        return {};
      }
      case 1:
      case 2: {
        auto m = read_map<S>(x, src);
        if (!m) return fail(std::move(m).error());
        (i == 1 ? leg.by_symbol : leg.by_interval) = std::move(*m);
        return {};
      }
      default: {
        auto arr = json::to_array(x);
        if (!arr) return fail(std::move(arr).error());
        // Document order is kept, duplicates included, because choose walks the list from the back
        // to let a later entry win.
        for (const Json& e : **arr) {
          auto entry = read_scoped_entry<S>(e, src);
          if (!entry) return fail(std::move(entry).error());
          leg.scoped.push_back(std::move(*entry));
        }
        return {};
      }
    }
  }));
  return leg;
}

template <class S>
Status read_leg_into(LegConfig<S>& slot, const Json& j, Source src) {
  auto leg = read_leg<S>(j, src);
  if (!leg) return fail(std::move(leg).error());
  slot = std::move(*leg);
  return {};
}

Result<CostConfig> read_config(const Json& j, Source src) {
  CostConfig c;
  const RecordShape shape{"struct CostConfig", kDocFields, kDocRequired, true, "struct CostConfig"};
  KAVORA_TRY(read_record(j, shape, [&](std::size_t i, const Json& x) -> Status {
    switch (i) {
      case 0: return read_leg_into(c.commission, x, src);
      case 1: return read_leg_into(c.spread, x, src);
      case 2: return read_leg_into(c.slippage, x, src);
      case 3: return read_leg_into(c.carry, x, src);
      default:
        // A null `meta` leaves the optional empty, so it cannot be told from an absent one.
        if (!x.is_null()) c.meta = x;
        return {};
    }
  }));
  return c;
}

}  // namespace

template <class S>
const S* LegConfig<S>::choose(std::string_view symbol, std::optional<std::string_view> interval) const {
  if (interval) {
    // With scoped entries (A, 1h, m1) and (A, 1h, m2), a call for A at 1h returns m2, since the
    // reverse walk meets it first.
    for (auto it = scoped.rbegin(); it != scoped.rend(); ++it)
      if (it->symbol == symbol && it->freq == *interval) return &it->model;
  }
  // With A in by_symbol and 1h in by_interval, A at 1h gets the symbol's model and B at 1h the
  // interval's.
  if (const auto it = by_symbol.find(symbol); it != by_symbol.end()) return &it->second;
  if (interval) {
    if (const auto it = by_interval.find(*interval); it != by_interval.end()) return &it->second;
  }
  // The pointer leads into this leg and holds only while the leg is alive and unchanged; null
  // means that no model applies.
  return default_model ? &*default_model : nullptr;
}

// choose is defined in this source file, so it is instantiated here for other sources to link
// against; a further leg type needs its own line.
template struct LegConfig<CommissionSpec>;
template struct LegConfig<SpreadSpec>;
template struct LegConfig<SlippageSpec>;
template struct LegConfig<CarrySpec>;

Result<CostConfig> CostConfig::from_json(const Json& j) { return read_config(j, Source::Value); }

Result<CostConfig> CostConfig::from_text(std::string_view text) {
  auto j = json::parse_unique_keys(text);
  if (!j) return fail(std::move(j).error());
  return read_config(*j, Source::Text);
}

wallet::TradingCosts CostConfig::resolve(std::string_view symbol, std::optional<std::string_view> interval) const {
  wallet::TradingCosts out;
  const auto* c = commission.choose(symbol, interval);
  // No leg is left null: where choose finds nothing, the no-cost model takes its place.
  out.commission = c ? c->build() : std::make_unique<wallet::NoCommission>();
  const auto* s = spread.choose(symbol, interval);
  out.spread = s ? s->build() : std::make_unique<wallet::NoSpread>();
  const auto* l = slippage.choose(symbol, interval);
  out.slippage = l ? l->build() : std::make_unique<wallet::NoSlippage>();
  const auto* k = carry.choose(symbol, interval);
  out.carry = k ? k->build() : std::make_unique<wallet::NoCarry>();
  return out;
}

}  // namespace kavora::spec::costs
