/*
 * Holds the steps shared by strategies that learn their symbols from the data: the check for
 * required symbols, the building of level chains, and the state document. A restore takes two
 * stages: restore_shared loads the book and the gate and hands back the symbols object, then the
 * caller walks that object with the per-symbol helpers.
 */
#include "strategies/discovery.hpp"

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::strategies {

void check_required(const Universe& universe, const Snapshot& bar, std::string_view owner, Count bar_index) {
  for (const Symbol& want : universe.required())
    if (!bar.names(want)) [[unlikely]]
      throw InputStop(fmt::format(
          "{}: the installed strict universe requires every listed symbol to be present in every snapshot, but bar "
          "{} carries no {}. Either fix the data feed or install a lax universe (`any_of` / `Floating`) if silent "
          "skipping is what you want.",
          owner, bar_index, want.debug()));
}

void read_held(const shadow::Position& position, double& held, bool& open) {
  // Both values come from one state() call, so they describe the same moment.
  const shadow::PositionState s = position.state();
  held = s.size;
  open = s.entry.has_value();
}

std::string quoted(const Symbol& symbol) { return Json(symbol.text()).dump(); }

Json shared_state(const shadow::Book& book, const BoolChain& rebalance, Json symbols) {
  Json j = Json::object();
  j["book"] = book.snapshot_state();
  j["rebalance"] = rebalance.save_state();
  j["symbols"] = std::move(symbols);
  return j;
}

Result<const Json*> restore_shared(const Json& state, std::string_view owner, shadow::Book& book,
                                   BoolChain& rebalance) {
  const Json* none = nullptr;
  if (!state.is_object()) return fail(fmt::format("{}expected a state object, got {}", owner, json::compact(state)));
  // An empty object succeeds and changes nothing; a null pointer means there are no symbols to
  // restore, not a failure.
  if (state.empty()) return none;
  // Parts load in turn, so when the gate fails the book has already been restored.
  if (auto it = state.find("book"); it != state.end())
    if (auto r = book.restore_state(*it); !r) return fail("book > " + r.error());
  if (auto it = state.find("rebalance"); it != state.end())
    if (auto r = rebalance.load_state(*it); !r) return fail("rebalance > " + r.error());
  auto it = state.find("symbols");
  if (it == state.end()) return none;
  if (!it->is_object()) return fail("symbols: " + json::invalid_type(*it, "a map"));
  // Points into state, which must stay alive while the caller reads the symbols.
  return &*it;
}

Status symbol_entry_object(const Symbol& symbol, const Json& entry) {
  if (entry.is_object()) return {};
  return fail(fmt::format("symbols[{}]: expected an object, got {}", quoted(symbol), json::compact(entry)));
}

std::string symbol_failure(const Symbol& symbol, std::string_view key, std::string_view message) {
  return fmt::format("symbols[{}] > {} > {}", quoted(symbol), key, message);
}

LevelChains make_levels(const LevelFactories& f, const Symbol& symbol, const shadow::Position& position) {
  LevelChains out;
  // An unset factory leaves its slot empty. The index means the same level in kLevelKeys: 2 is the
  // short stop.
  for (int i = 0; i < 4; ++i)
    if (f.factories[i]) out.chains[i] = f.factories[i](symbol, position);
  return out;
}

void save_present_levels(Json& j, const LevelChains& levels) {
  for (int i = 0; i < 4; ++i)
    if (levels.chains[i]) j[std::string(kLevelKeys[i])] = levels.chains[i]->save_state();
}

Status restore_present_levels(const Symbol& symbol, const Json& entry, LevelChains& levels) {
  for (int i = 0; i < 4; ++i) {
    auto it = entry.find(std::string(kLevelKeys[i]));
    // A saved level with no chain is ignored, and a chain with no saved member keeps its current
    // state.
    if (!levels.chains[i] || it == entry.end()) continue;
    if (auto r = levels.chains[i]->load_state(*it); !r) return fail(symbol_failure(symbol, kLevelKeys[i], r.error()));
  }
  return {};
}

}  // namespace kavora::strategies
