#pragma once
// The candle-field leaves, the roots of nearly every price expression:
// Field<F, S> yields one number of the candle of the atom its source gives
// (a price, the volume, or a price derived from several fields), and
// CurrentBar<S> the whole candle. A bar whose atom has no candle gives
// nothing; the atom's time and overlays are not read.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "indicators/leaves/leaf.hpp"
#include "indicators/leaves/pick.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

// Field selectors: Candle -> double, in double precision and in exactly this
// order of operations; NaN and infinities pass through unchecked.
struct OpenField {
  static constexpr std::string_view name = "open";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Open;
  static double of(const market::Candle& c) noexcept { return c.open; }
};
struct HighField {
  static constexpr std::string_view name = "high";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::High;
  static double of(const market::Candle& c) noexcept { return c.high; }
};
struct LowField {
  static constexpr std::string_view name = "low";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Low;
  static double of(const market::Candle& c) noexcept { return c.low; }
};
struct CloseField {
  static constexpr std::string_view name = "close";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Close;
  static double of(const market::Candle& c) noexcept { return c.close; }
};
struct VolumeField {
  static constexpr std::string_view name = "volume";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Volume;
  static double of(const market::Candle& c) noexcept { return c.volume; }
};
struct MedianField {
  static constexpr std::string_view name = "median";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Median;
  static double of(const market::Candle& c) noexcept { return market::median_price(c); }
};
struct TypicalField {
  static constexpr std::string_view name = "typical";
  static constexpr runtime::HeldLeaf kHeldLeaf = runtime::HeldLeaf::Typical;
  static double of(const market::Candle& c) noexcept { return market::typical_price(c); }
};

template <class F>
struct CandleFieldReader {
  using Output = double;
  std::optional<double> read(const market::Atom& a) const noexcept {
    if (!a.candle) return std::nullopt;
    return F::of(*a.candle);
  }
};

struct CandleReader {
  using Output = market::Candle;
  std::optional<market::Candle> read(const market::Atom& a) const noexcept { return a.candle; }
};

template <class F, AtomSource S>
class Field : public AtomLeaf<S, CandleFieldReader<F>> {
 public:
  using AtomLeaf<S, CandleFieldReader<F>>::AtomLeaf;

  // Over a pick, a chain holding the leaf runs it in place: it picks the
  // atom by the pick's rule and keeps the field here (runtime/node.hpp).
  static constexpr runtime::HeldLeaf kHeldLeaf = F::kHeldLeaf;
  std::optional<double>& kept() noexcept requires std::same_as<S, Pick> { return this->stored(); }
  const snapshot::EntryPick* held_pick() const noexcept requires std::same_as<S, Pick> {
    return &this->source().rule();
  }
};

template <AtomSource S = Identity<market::Atom>>
class CurrentBar : public AtomLeaf<S, CandleReader> {
 public:
  using AtomLeaf<S, CandleReader>::AtomLeaf;
  // Over the atom it is fed.
  CurrentBar() requires std::same_as<S, Identity<market::Atom>> : AtomLeaf<S, CandleReader>(S{}) {}
};

// The selectors as data, for the builders that choose one by name.
enum class CandleFieldId : std::uint8_t { Open, High, Low, Close, Volume, Median, Typical };

inline constexpr std::array<CandleFieldId, 7> kCandleFields = {CandleFieldId::Open,   CandleFieldId::High,
                                                               CandleFieldId::Low,    CandleFieldId::Close,
                                                               CandleFieldId::Volume, CandleFieldId::Median,
                                                               CandleFieldId::Typical};

// Calls fn with a value of the selector type of `id`.
template <class Fn>
decltype(auto) visit_candle_field(CandleFieldId id, Fn&& fn) {
  switch (id) {
    case CandleFieldId::Open: return fn(OpenField{});
    case CandleFieldId::High: return fn(HighField{});
    case CandleFieldId::Low: return fn(LowField{});
    case CandleFieldId::Close: return fn(CloseField{});
    case CandleFieldId::Volume: return fn(VolumeField{});
    case CandleFieldId::Median: return fn(MedianField{});
    case CandleFieldId::Typical: return fn(TypicalField{});
  }
  stop("unknown candle field");
}

std::string_view candle_field_name(CandleFieldId id) noexcept;
std::optional<CandleFieldId> candle_field_by_name(std::string_view name) noexcept;

// The erased leaf of a field over an owned atom source.
runtime::Chain<snapshot::Snapshot, double> field_chain(CandleFieldId id, SnapAtomChain source);
runtime::Chain<market::Atom, double> field_chain(CandleFieldId id, AtomAtomChain source);
// The same over a pick held in place (no boxed chain between the leaf and
// the pick): the leaf reads the picked atom inside the bar.
runtime::Chain<snapshot::Snapshot, double> field_chain(CandleFieldId id, Pick source);

}  // namespace kavora::indicators

#define KAVORA_CANDLE_FIELDS_OVER(X, S)   \
  X(::kavora::indicators::OpenField, S)   \
  X(::kavora::indicators::HighField, S)   \
  X(::kavora::indicators::LowField, S)    \
  X(::kavora::indicators::CloseField, S)  \
  X(::kavora::indicators::VolumeField, S) \
  X(::kavora::indicators::MedianField, S) \
  X(::kavora::indicators::TypicalField, S)

namespace kavora {
#define KAVORA_EXTERN_FIELD(F, S) extern template class runtime::Erased<indicators::Field<F, S>>;
KAVORA_CANDLE_FIELDS_OVER(KAVORA_EXTERN_FIELD, indicators::SnapAtomChain)
KAVORA_CANDLE_FIELDS_OVER(KAVORA_EXTERN_FIELD, indicators::AtomAtomChain)
KAVORA_CANDLE_FIELDS_OVER(KAVORA_EXTERN_FIELD, indicators::Pick)
#undef KAVORA_EXTERN_FIELD
extern template class runtime::Erased<indicators::CurrentBar<indicators::SnapAtomChain>>;
}  // namespace kavora
