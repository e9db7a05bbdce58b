/*
 * Turns the JSON of one cost model into a spec, and a spec into a wallet model. Each read method
 * has json::read_variant match the variant's name to an index in a name table, then fills the
 * fields through read_body, whose callback gets the field's index in that variant's own table.
 * Defaults and the fallback between carry rates are applied in build, not in read, so a spec still
 * shows what the document left out. Commission models can contain one another, so reading, copying
 * and building them recurse. Building leaves the spec untouched and makes new models each time.
 */
#include "spec/costs/models.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "util/text.hpp"

namespace kavora::spec::costs {

namespace {

using wallet::CarryModel;
using wallet::CommissionModel;
using wallet::SlippageModel;
using wallet::SpreadModel;

// A name's position is the variant index the read methods branch on. The last name of each table
// is handled by a default or else branch, so a name added without its own case would be read as
// that variant.
constexpr std::array<std::string_view, 6> kCommissionNames{"none",     "fixed",     "percentage",
                                                           "per_unit", "composite", "max"};
constexpr std::array<std::string_view, 3> kSpreadNames{"none", "bps", "absolute"};
constexpr std::array<std::string_view, 3> kSlippageNames{"none", "bps", "volume_participation"};
constexpr std::array<std::string_view, 4> kCarryNames{"none", "funding", "annual", "both"};

constexpr std::array<std::string_view, 1> kAmount{"amount"};
constexpr std::array<std::string_view, 1> kRate{"rate"};
constexpr std::array<std::string_view, 1> kParts{"parts"};
constexpr std::array<std::string_view, 2> kSides{"lhs", "rhs"};
constexpr std::array<std::string_view, 1> kBpsField{"bps"};
constexpr std::array<std::string_view, 2> kBpsSlip{"bps", "stop_multiplier"};
constexpr std::array<std::string_view, 3> kVolume{"coefficient", "exponent", "stop_multiplier"};
constexpr std::array<std::string_view, 1> kFunding{"column"};
constexpr std::array<std::string_view, 3> kAnnual{"rate", "long", "short"};
// The three rates follow `column` in the order of kAnnual, which lets the Both variant reuse
// read_rate_field with the index less one.
constexpr std::array<std::string_view, 4> kBoth{"column", "rate", "long", "short"};

constexpr std::array<bool, 1> kOneRequired{true};
constexpr std::array<bool, 2> kTwoRequired{true, true};
constexpr std::array<bool, 2> kFirstOfTwo{true, false};
constexpr std::array<bool, 3> kFirstOfThree{true, false, false};
// Shared by three carry variants: Funding takes the first flag, Annual the first three and Both
// all four, so each span is as long as its field table.
constexpr std::array<bool, 4> kNoneRequired{false, false, false, false};

// Moves a read value into its slot, or passes the error on and leaves the slot as it was.
template <class T>
Status assign(T& slot, Result<T> r) {
  if (!r) return fail(std::move(r).error());
  slot = std::move(*r);
  return {};
}

// A fee, rate, bps or coefficient: a negative one would be neutralised by its
// model and the run would price as if no cost were given, so it is refused.
Status assign_cost(double& slot, const Json& x, std::string_view leg, std::string_view variant,
                   std::string_view field) {
  auto r = read_f64(x);
  if (!r) return fail(std::move(r).error());
  // Zero passes. The slot is written only after this test, so a refused value never reaches the
  // spec.
  if (*r < 0.0)
    return fail(fmt::format("{} `{}`: `{}` must not be negative, got {}", leg, variant, field, text::debug_float(*r)));
  slot = *r;
  return {};
}

// Declared ahead because the two helpers below call it and it calls them.
Result<CommissionSpec> read_commission(const Json& j, Source src, int depth);

// The parts keep their document order, and an empty array gives a composite without parts. The
// first bad part ends the read and drops those already read.
Result<std::vector<CommissionSpec>> read_parts(const Json& j, Source src, int depth) {
  auto arr = json::to_array(j);
  if (!arr) return fail(std::move(arr).error());
  std::vector<CommissionSpec> parts;
  parts.reserve((*arr)->size());
  for (const Json& e : **arr) {
    auto part = read_commission(e, src, depth + 1);
    if (!part) return fail(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

// The side goes on the heap because a CommissionSpec cannot hold another one by value; the Max
// that receives it owns it.
Result<std::unique_ptr<CommissionSpec>> read_side(const Json& j, Source src, int depth) {
  auto side = read_commission(j, src, depth + 1);
  if (!side) return fail(std::move(side).error());
  return std::make_unique<CommissionSpec>(std::move(*side));
}

Result<CommissionSpec> read_commission(const Json& j, Source src, int depth) {
  // Tested before the value is looked at, so runaway nesting ends in a message and not in an
  // exhausted stack. The outermost model has depth 1: in a composite holding a max of two fixed
  // models, the composite is at 1, the max at 2 and each fixed at 3. A model exactly at the limit
  // is still read.
  if (depth > kMaxCommissionDepth)
    return fail(fmt::format("commission models nest deeper than {} levels", kMaxCommissionDepth));
  auto var = json::read_variant(j, kCommissionNames);
  if (!var) return fail(std::move(var).error());
  const json::Variant& v = *var;
  CommissionSpec out;
  switch (v.index) {
    case 0: {
      KAVORA_TRY(json::unit_content(v));
      out.v = CommissionSpec::None{};
      return out;
    }
    case 1: {
      CommissionSpec::Fixed f;
      KAVORA_TRY(read_body(v, {"CommissionSpec::Fixed", kAmount, kOneRequired}, src, [&](std::size_t, const Json& x) {
        return assign_cost(f.amount, x, "commission", "fixed", "amount");
      }));
      out.v = f;
      return out;
    }
    case 2: {
      CommissionSpec::Percentage p;
      KAVORA_TRY(
          read_body(v, {"CommissionSpec::Percentage", kRate, kOneRequired}, src, [&](std::size_t, const Json& x) {
            return assign_cost(p.rate, x, "commission", "percentage", "rate");
          }));
      out.v = p;
      return out;
    }
    case 3: {
      CommissionSpec::PerUnit p;
      KAVORA_TRY(read_body(v, {"CommissionSpec::PerUnit", kRate, kOneRequired}, src, [&](std::size_t, const Json& x) {
        return assign_cost(p.rate, x, "commission", "per_unit", "rate");
      }));
      out.v = p;
      return out;
    }
    case 4: {
      CommissionSpec::Composite c;
      KAVORA_TRY(read_body(v, {"CommissionSpec::Composite", kParts, kOneRequired}, src,
                           [&](std::size_t, const Json& x) { return assign(c.parts, read_parts(x, src, depth)); }));
      out.v = std::move(c);
      return out;
    }
    default: {
      CommissionSpec::Max m;
      // Both sides are required, and build relies on it: it follows lhs and rhs without a null
      // test.
      KAVORA_TRY(read_body(v, {"CommissionSpec::Max", kSides, kTwoRequired}, src, [&](std::size_t i, const Json& x) {
        return assign(i == 0 ? m.lhs : m.rhs, read_side(x, src, depth));
      }));
      out.v = std::move(m);
      return out;
    }
  }
}

// Effective yearly rates are never negative and never non-finite.
double sanitize_rate(double x) { return std::isfinite(x) && !std::signbit(x) ? x : 0.0; }

// A negative rate is not refused here, unlike the costs that go through assign_cost;
// effective_rates turns it into 0.0 when the model is built.
Status read_rate_field(CarrySpec::Rates& r, std::size_t i, const Json& x) {
  std::optional<double>& slot = i == 0 ? r.rate : (i == 1 ? r.long_rate : r.short_rate);
  return assign(slot, read_opt_f64(x));
}

}  // namespace

// ---- commission ------------------------------------------------------------

CommissionSpec::CommissionSpec(const CommissionSpec& o) { *this = o; }

// Written by hand because Max owns its sides through unique_ptr, which cannot be copied. The sides
// are cloned recursively and a null side stays null. For Max and Composite the clone is complete
// before v is replaced, so an exception while copying leaves the old value in place.
CommissionSpec& CommissionSpec::operator=(const CommissionSpec& o) {
  if (this == &o) return *this;
  if (const auto* m = std::get_if<Max>(&o.v)) {
    Max copy;
    copy.lhs = m->lhs ? std::make_unique<CommissionSpec>(*m->lhs) : nullptr;
    copy.rhs = m->rhs ? std::make_unique<CommissionSpec>(*m->rhs) : nullptr;
    v = std::move(copy);
  } else if (const auto* c = std::get_if<Composite>(&o.v)) {
    v = Composite{c->parts};
  } else {
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          // The lambda is instantiated for every alternative, and assigning from a const Max would
          // not compile, so the two containers, handled above, are dropped at compile time.
          if constexpr (!std::is_same_v<X, Max> && !std::is_same_v<X, Composite>) v = x;
        },
        o.v);
  }
  return *this;
}

Result<CommissionSpec> CommissionSpec::read(const Json& j, Source src) { return read_commission(j, src, 1); }

std::unique_ptr<CommissionModel> CommissionSpec::build() const {
  if (std::holds_alternative<Fixed>(v)) return std::make_unique<wallet::FixedCommission>(std::get<Fixed>(v).amount);
  if (std::holds_alternative<Percentage>(v))
    return std::make_unique<wallet::PercentageCommission>(std::get<Percentage>(v).rate);
  if (std::holds_alternative<PerUnit>(v)) return std::make_unique<wallet::PerUnitCommission>(std::get<PerUnit>(v).rate);
  if (const auto* c = std::get_if<Composite>(&v)) {
    std::vector<std::unique_ptr<CommissionModel>> parts;
    parts.reserve(c->parts.size());
    // Each part builds its own subtree, in the order of the spec, and the composite model takes
    // ownership of them.
    for (const auto& p : c->parts) parts.push_back(p.build());
    return std::make_unique<wallet::CompositeCommission>(std::move(parts));
  }
  if (const auto* m = std::get_if<Max>(&v)) {
    auto lhs = m->lhs->build();
    auto rhs = m->rhs->build();
    return std::make_unique<wallet::MaxCommission>(std::move(lhs), std::move(rhs));
  }
  // Reached when none of the variants above is held, as for None.
  return std::make_unique<wallet::NoCommission>();
}

// ---- spread ----------------------------------------------------------------

Result<SpreadSpec> SpreadSpec::read(const Json& j, Source src) {
  auto var = json::read_variant(j, kSpreadNames);
  if (!var) return fail(std::move(var).error());
  const json::Variant& v = *var;
  SpreadSpec out;
  if (v.index == 0) {
    KAVORA_TRY(json::unit_content(v));
    out.v = None{};
  } else if (v.index == 1) {
    Bps b;
    KAVORA_TRY(read_body(v, {"SpreadSpec::Bps", kBpsField, kOneRequired}, src,
                         [&](std::size_t, const Json& x) { return assign_cost(b.bps, x, "spread", "bps", "bps"); }));
    out.v = b;
  } else {
    Absolute a;
    KAVORA_TRY(read_body(v, {"SpreadSpec::Absolute", kAmount, kOneRequired}, src, [&](std::size_t, const Json& x) {
      return assign_cost(a.amount, x, "spread", "absolute", "amount");
    }));
    out.v = a;
  }
  return out;
}

std::unique_ptr<SpreadModel> SpreadSpec::build() const {
  if (const auto* b = std::get_if<Bps>(&v)) return std::make_unique<wallet::FixedBpsSpread>(b->bps);
  if (const auto* a = std::get_if<Absolute>(&v)) return std::make_unique<wallet::FixedAbsoluteSpread>(a->amount);
  return std::make_unique<wallet::NoSpread>();
}

// ---- slippage --------------------------------------------------------------

Result<SlippageSpec> SlippageSpec::read(const Json& j, Source src) {
  auto var = json::read_variant(j, kSlippageNames);
  if (!var) return fail(std::move(var).error());
  const json::Variant& v = *var;
  SlippageSpec out;
  if (v.index == 0) {
    KAVORA_TRY(json::unit_content(v));
    out.v = None{};
  } else if (v.index == 1) {
    Bps b;
    // Only `bps` is required and tested for a negative value. An absent `stop_multiplier` stays
    // empty in the spec until build fills it.
    KAVORA_TRY(read_body(v, {"SlippageSpec::Bps", kBpsSlip, kFirstOfTwo}, src, [&](std::size_t i, const Json& x) {
      return i == 0 ? assign_cost(b.bps, x, "slippage", "bps", "bps") : assign(b.stop_multiplier, read_opt_f64(x));
    }));
    out.v = b;
  } else {
    VolumeParticipation p;
    KAVORA_TRY(read_body(v, {"SlippageSpec::VolumeParticipation", kVolume, kFirstOfThree}, src,
                         [&](std::size_t i, const Json& x) {
                           if (i == 0)
                             return assign_cost(p.coefficient, x, "slippage", "volume_participation", "coefficient");
                           // Following kVolume, index 1 is `exponent` and index 2
                           // `stop_multiplier`; both are optional and get their defaults in build.
                           return assign(i == 1 ? p.exponent : p.stop_multiplier, read_opt_f64(x));
                         }));
    out.v = p;
  }
  return out;
}

std::unique_ptr<SlippageModel> SlippageSpec::build() const {
  // value_or replaces only an absent multiplier; an explicit 0 in the document is kept and handed
  // to the model.
  if (const auto* b = std::get_if<Bps>(&v))
    return std::make_unique<wallet::FixedBpsSlippage>(b->bps, b->stop_multiplier.value_or(kDefaultStopMultiplier));
  if (const auto* p = std::get_if<VolumeParticipation>(&v))
    return std::make_unique<wallet::VolumeParticipationSlippage>(p->coefficient,
                                                                 p->exponent.value_or(kDefaultParticipationExponent),
                                                                 p->stop_multiplier.value_or(kDefaultStopMultiplier));
  return std::make_unique<wallet::NoSlippage>();
}

// ---- carry -----------------------------------------------------------------

Result<CarrySpec> CarrySpec::read(const Json& j, Source src) {
  auto var = json::read_variant(j, kCarryNames);
  if (!var) return fail(std::move(var).error());
  const json::Variant& v = *var;
  CarrySpec out;
  switch (v.index) {
    case 0:
      KAVORA_TRY(json::unit_content(v));
      out.v = None{};
      break;
    case 1: {
      Funding f;
      // The field count 1 cuts the shared flags down to the single `column` entry; it must follow
      // kFunding if that table grows.
      KAVORA_TRY(read_body(v, {"CarrySpec::Funding", kFunding, {kNoneRequired.data(), 1}}, src,
                           [&](std::size_t, const Json& x) { return assign(f.column, read_opt_text(x)); }));
      out.v = std::move(f);
      break;
    }
    case 2: {
      Annual a;
      KAVORA_TRY(read_body(v, {"CarrySpec::Annual", kAnnual, {kNoneRequired.data(), 3}}, src,
                           [&](std::size_t i, const Json& x) { return read_rate_field(a.rates, i, x); }));
      out.v = a;
      break;
    }
    default: {
      Both b;
      KAVORA_TRY(read_body(v, {"CarrySpec::Both", kBoth, kNoneRequired}, src, [&](std::size_t i, const Json& x) {
        // Index 0 is the column and the rest shift down by one: `short` is at 3 in kBoth, becomes
        // 2 and lands in short_rate.
        return i == 0 ? assign(b.column, read_opt_text(x)) : read_rate_field(b.rates, i - 1, x);
      }));
      out.v = std::move(b);
      break;
    }
  }
  return out;
}

// Each side takes its own rate if given, else the shared one, else 0.0. With rate 0.05 and long
// 0.08 the result is 0.08 for long and 0.05 for short.
EffectiveRates effective_rates(const CarrySpec::Rates& r) {
  const double lng = r.long_rate ? *r.long_rate : r.rate.value_or(0.0);
  const double sht = r.short_rate ? *r.short_rate : r.rate.value_or(0.0);
  // Sanitizing comes after the choice, so a bad side rate does not fall back to the shared one:
  // with rate 0.05 and long -0.02, long becomes 0.0 and not 0.05. Negative zero also becomes 0.0,
  // since its sign bit is set.
  return {sanitize_rate(lng), sanitize_rate(sht)};
}

std::unique_ptr<CarryModel> CarrySpec::build() const {
  if (const auto* f = std::get_if<Funding>(&v))
    return std::make_unique<wallet::FundingRate>(f->column.value_or(kDefaultFundingColumn));
  if (const auto* a = std::get_if<Annual>(&v)) {
    const auto e = effective_rates(a->rates);
    return std::make_unique<wallet::AnnualRate>(e.long_rate, e.short_rate);
  }
  // The column default and the rate rules are those of the funding and annual variants above; a
  // change to either has to be repeated here to keep them alike.
  if (const auto* b = std::get_if<Both>(&v)) {
    const auto e = effective_rates(b->rates);
    return std::make_unique<wallet::CompositeCarry>(b->column.value_or(kDefaultFundingColumn), e.long_rate,
                                                    e.short_rate);
  }
  return std::make_unique<wallet::NoCarry>();
}

// The spans point at tables that live as long as the program, in the order the read methods use.
// The leg is matched exactly, case included, and an unknown one gives an empty span, not an error.
std::span<const std::string_view> model_names(std::string_view leg) noexcept {
  if (leg == "commission") return kCommissionNames;
  if (leg == "spread") return kSpreadNames;
  if (leg == "slippage") return kSlippageNames;
  if (leg == "carry") return kCarryNames;
  return {};
}

}  // namespace kavora::spec::costs
