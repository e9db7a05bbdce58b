#include "strategies/discovery.hpp"

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::strategies {

void check_required(const Universe& universe, const Snapshot& bar, const std::string& message) {
  for (const Symbol& want : universe.required()) {
    bool found = false;
    for (const auto& e : bar)
      if (e.symbol && *e.symbol == want) {
        found = true;
        break;
      }
    if (!found) stop(message);
  }
}

std::string quoted(const Symbol& symbol) { return Json(symbol.text()).dump(); }

Result<const Json*> symbols_member(const Json& state) {
  auto it = state.find("symbols");
  if (it == state.end()) return static_cast<const Json*>(nullptr);
  if (!it->is_object()) return fail("symbols: " + json::invalid_type(*it, "a map"));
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
    if (!levels.chains[i] || it == entry.end()) continue;
    if (auto r = levels.chains[i]->load_state(*it); !r) return fail(symbol_failure(symbol, kLevelKeys[i], r.error()));
  }
  return {};
}

}  // namespace kavora::strategies
