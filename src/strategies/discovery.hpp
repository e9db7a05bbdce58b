#pragma once
// What the basket and multi-asset strategies share about symbols learnt
// from the data: the strict-universe check, symbols quoted in messages, the
// "symbols" member of their state documents, and their level chains.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market/symbol_table.hpp"
#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "snapshot/snapshot.hpp"
#include "strategies/chains.hpp"
#include "strategies/factories.hpp"
#include "strategies/selection.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::strategies {

// Stops unless every required symbol names an entry of the bar, with the
// strict-universe message of `owner` ("BasketStrategy", ...) naming the bar
// (its index among the bars this strategy was updated with since it was made
// or reset) and the first required symbol it lacks.
void check_required(const Universe& universe, const Snapshot& bar, std::string_view owner, Count bar_index);

// Each entry's slot in `table` (npos for an entry that names no symbol or
// an unknown one) into `slots`, and into `fresh` every unknown symbol the
// universe admits, in entry order (a symbol named twice is listed twice).
// `slots` comes in holding the last bar's slots: an entry whose symbol still
// sits in the slot found for the entry at its position last time (bars that
// list their symbols in the same order) needs no lookup.
template <class V>
void find_slots(const market::SymbolTable<V>& table, const Universe& universe, const Snapshot& bar,
                std::vector<std::uint32_t>& slots, std::vector<Symbol>& fresh) {
  constexpr std::uint32_t npos = market::SymbolTable<V>::npos;
  fresh.clear();
  slots.resize(bar.size(), npos);
  std::size_t i = 0;
  for (const auto& e : bar) {
    std::uint32_t& k = slots[i++];
    if (!e.symbol) {
      k = npos;
      continue;
    }
    if (k >= table.size() || !(table.entry(k).first == *e.symbol)) k = table.slot_of(*e.symbol);
    if (k == npos && universe.admits(*e.symbol)) fresh.push_back(*e.symbol);
  }
}
// Looks up again the entries still without a slot, once new symbols were added.
template <class V>
void refind_slots(const market::SymbolTable<V>& table, const Snapshot& bar, std::vector<std::uint32_t>& slots) {
  std::size_t i = 0;
  for (const auto& e : bar) {
    if (slots[i] == market::SymbolTable<V>::npos && e.symbol) slots[i] = table.slot_of(*e.symbol);
    ++i;
  }
}

// The position's size into `held` and whether it has an entry price into
// `open` (without one a bar changes nothing in it), read once after each
// change the strategy makes, so that the per-bar loops take no lock for them.
void read_held(const shadow::Position& position, double& held, bool& open);

// The symbol's text as a JSON string literal, quotes included.
std::string quoted(const Symbol& symbol);

// The parts every many-symbol state document shares: "book", "rebalance"
// and "symbols" (the per-symbol members, written by the caller).
Json shared_state(const shadow::Book& book, const BoolChain& rebalance, Json symbols);
// Restores the book and the rebalance gate of such a document and returns
// its "symbols" object, null when there is none. `owner` is the word before
// "expected a state object" ("basket: ", "multi: ").
Result<const Json*> restore_shared(const Json& state, std::string_view owner, shadow::Book& book, BoolChain& rebalance);

// "symbols[\"A\"]: expected an object, got 3" unless the entry is an object.
Status symbol_entry_object(const Symbol& symbol, const Json& entry);
// "symbols[\"A\"] > key > message".
std::string symbol_failure(const Symbol& symbol, std::string_view key, std::string_view message);

// The four protective levels of one symbol, in the order long stop, long
// target, short stop, short target; a level exists when its factory was set
// when the symbol was met.
struct LevelChains {
  std::optional<RealChain> chains[4];
};
struct LevelFactories {
  LevelFactory factories[4];
};
// Whether any of the four exists.
inline bool has_levels(const LevelChains& levels) noexcept {
  for (const auto& c : levels.chains)
    if (c) return true;
  return false;
}
LevelChains make_levels(const LevelFactories& f, const Symbol& symbol, const shadow::Position& position);
// Writes the levels that exist under their keys.
void save_present_levels(Json& j, const LevelChains& levels);
// Restores the levels that exist from their members when present; failures
// are "symbols[...] > key > ...".
Status restore_present_levels(const Symbol& symbol, const Json& entry, LevelChains& levels);

}  // namespace kavora::strategies
