#pragma once
// Selection rules and universes of the many-symbol strategies. A rule maps
// the bar's score map to a long and a short set; composite rules narrow the
// sets of an inner rule, so rules nest to any depth with Everything as the
// leaf. A universe says which symbols a strategy takes in and which it
// requires on every bar.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "market/symbol.hpp"
#include "market/symbol_table.hpp"
#include "wallet/types.hpp"

namespace kavora::strategies {

using market::Symbol;
using market::SymbolFxHash;

using ScoreMap = std::unordered_map<Symbol, double, SymbolFxHash>;
using SymbolSet = std::unordered_set<Symbol, SymbolFxHash>;
using PickMap = std::unordered_map<Symbol, wallet::Side, SymbolFxHash>;

// What a rule decides: the symbols to hold long and short (one symbol may
// be in both).
struct Sides {
  SymbolSet longs;
  SymbolSet shorts;
};

// A scored symbol as the flat form of a rule sees it: the symbol, its score,
// the caller's number for it (carried through untouched) and its place in
// symbol order among the scored symbols (distinct symbols, distinct ranks),
// which breaks ties of the ranking order in place of the texts.
struct Scored {
  const Symbol* symbol;
  double score;
  std::uint32_t slot;
  std::uint32_t rank;
};
// A rule's decision in flat form: each side lists its members once, in no
// promised order.
struct FlatSides {
  std::vector<Scored> longs;
  std::vector<Scored> shorts;
  // Room for the ranking's keys, kept between calls.
  std::vector<std::uint64_t> scratch;
};

class Selection {
 public:
  virtual ~Selection() = default;
  virtual Sides select(const ScoreMap& scores) const = 0;
  // The same decision taken over a list of every scored symbol, each once,
  // for callers that keep their scores in a list: fills `out` (its storage
  // reused) and returns true, or returns false, leaving `out` unspecified,
  // for a rule that decides only from a score map (function-object rules
  // and the composites over them).
  virtual bool select_flat(std::span<const Scored> scored, FlatSides& out) const;
  SymbolSet long_set(const ScoreMap& scores) const { return select(scores).longs; }
  SymbolSet short_set(const ScoreMap& scores) const { return select(scores).shorts; }
  // Long members map to Buy, short members not also long to Sell.
  PickMap pick(const ScoreMap& scores) const;
};

// A finished rule tree, held type-erased; copies share the immutable rule.
class DynSelection final : public Selection {
 public:
  DynSelection();  // Everything
  template <class R>
  requires std::is_base_of_v<Selection, R> &&(!std::is_same_v<R, DynSelection>)DynSelection(R rule)
      : rule_(std::make_shared<const R>(std::move(rule))) {}
  // Any function object from a score map to Sides is a rule.
  static DynSelection from_function(std::function<Sides(const ScoreMap&)> f);

  Sides select(const ScoreMap& scores) const override { return rule_->select(scores); }
  bool select_flat(std::span<const Scored> scored, FlatSides& out) const override {
    return rule_->select_flat(scored, out);
  }

 private:
  explicit DynSelection(std::shared_ptr<const Selection> r) : rule_(std::move(r)) {}
  std::shared_ptr<const Selection> rule_;
};

// Every scored symbol, on both sides.
class Everything final : public Selection {
 public:
  Sides select(const ScoreMap& scores) const override;
  bool select_flat(std::span<const Scored> scored, FlatSides& out) const override;
};

// A rule that picks nothing: the basket's default.
class Nothing final : public Selection {
 public:
  Sides select(const ScoreMap&) const override { return {}; }
  bool select_flat(std::span<const Scored>, FlatSides& out) const override;
};

// The `longs` highest of the inner long set, the `shorts` lowest of the inner short set.
class TopBottom final : public Selection {
 public:
  TopBottom(DynSelection of, std::uint64_t longs, std::uint64_t shorts)
      : of_(std::move(of)), longs_(longs), shorts_(shorts) {}
  Sides select(const ScoreMap& scores) const override;
  bool select_flat(std::span<const Scored> scored, FlatSides& out) const override;

 private:
  DynSelection of_;
  std::uint64_t longs_, shorts_;
};

// Inner long members scoring at or above long_min, inner short members at or below short_max.
class Threshold final : public Selection {
 public:
  Threshold(DynSelection of, double long_min, double short_max)
      : of_(std::move(of)), long_min_(long_min), short_max_(short_max) {}
  Sides select(const ScoreMap& scores) const override;
  bool select_flat(std::span<const Scored> scored, FlatSides& out) const override;

 private:
  DynSelection of_;
  double long_min_, short_max_;
};

// The top long_q fraction of the inner long set, the bottom short_q fraction of the short set.
class Quantile final : public Selection {
 public:
  Quantile(DynSelection of, double long_q, double short_q) : of_(std::move(of)), long_q_(long_q), short_q_(short_q) {}
  Sides select(const ScoreMap& scores) const override;
  bool select_flat(std::span<const Scored> scored, FlatSides& out) const override;

 private:
  DynSelection of_;
  double long_q_, short_q_;
};

// The first k candidates with a score in the ranking order: numbers before
// NaN, then by score (highest first when `highest`), ties by symbol order.
SymbolSet ranked_take(const SymbolSet& candidates, const ScoreMap& scores, std::uint64_t k, bool highest);

// Keeps in `list` its first k members in the ranking order of ranked_take
// (all of them when k is at least its size), in no promised order; ties of
// score go by rank. `scratch` is room it reuses.
void ranked_take_flat(std::vector<Scored>& list, std::uint64_t k, bool highest, std::vector<std::uint64_t>& scratch);

// ceil(q * m) saturated to a count; 0 when q <= 0 or NaN.
std::uint64_t quantile_count(double q, std::size_t m);

class Universe {
 public:
  virtual ~Universe() = default;
  virtual bool admits(const Symbol& symbol) const = 0;
  virtual std::span<const Symbol> required() const = 0;
};

// Admits every symbol, requires none.
class Floating final : public Universe {
 public:
  bool admits(const Symbol&) const override { return true; }
  std::span<const Symbol> required() const override { return {}; }
};

// Membership of a universe's list: a scan of a short list, a table over a
// longer one (built with the list, which it never changes).
class ListedSymbols {
 public:
  explicit ListedSymbols(const std::vector<Symbol>& symbols);
  bool contains(const std::vector<Symbol>& symbols, const Symbol& s) const noexcept;

 private:
  static constexpr std::size_t kScanned = 8;
  struct Unit {
    friend bool operator==(Unit, Unit) noexcept { return true; }
  };
  market::SymbolTable<Unit> table_;
};

// Admits the listed symbols; requires none (lax).
class AnyOf final : public Universe {
 public:
  explicit AnyOf(std::vector<Symbol> symbols) : symbols_(std::move(symbols)), listed_(symbols_) {}
  bool admits(const Symbol& symbol) const override;
  std::span<const Symbol> required() const override { return {}; }
  const std::vector<Symbol>& symbols() const noexcept { return symbols_; }

 private:
  std::vector<Symbol> symbols_;
  ListedSymbols listed_;
};

// Admits the listed symbols and requires every one of them (strict).
class AllOf final : public Universe {
 public:
  explicit AllOf(std::vector<Symbol> symbols) : symbols_(std::move(symbols)), listed_(symbols_) {}
  bool admits(const Symbol& symbol) const override;
  std::span<const Symbol> required() const override { return symbols_; }

 private:
  std::vector<Symbol> symbols_;
  ListedSymbols listed_;
};

using UniversePtr = std::shared_ptr<const Universe>;
UniversePtr floating_universe();
// Names made into symbols, in the given order.
std::vector<Symbol> symbols_of(std::span<const std::string> names);

}  // namespace kavora::strategies
