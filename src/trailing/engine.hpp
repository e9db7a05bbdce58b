#pragma once
// StrategyEngine: a whole strategy run inside an expression node. It owns
// the strategy and a private paper account opened at 1000.0, replays every
// bar it is stepped with through both (fill, update, trade, mark) and yields
// the marked equity with the one-bar return since the previous step. Nothing
// it does reaches an outer run's account.
#include <memory>

#include "market/symbol.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::trailing {

using market::Symbol;
using snapshot::Snapshot;

// The opening equity of every embedded run.
inline constexpr double kEngineEquity = 1000.0;

struct EngineStep {
  double equity = 0.0;
  double bar_return = 0.0;
};

// The engine's operations, whatever strategy it embeds.
class Engine {
 public:
  virtual ~Engine() = default;
  // Advances the embedded run by one bar (never called with an empty snapshot).
  virtual EngineStep step(const Snapshot& bar) = 0;
  // Strategy, then wallet, then the previous equity back to the opening one.
  virtual void reset() = 0;
  // {"prev_equity", "strategy", "wallet"}.
  virtual Json save_state() const = 0;
  virtual Status restore_state(const Json& state) = 0;
  double initial_equity() const noexcept { return kEngineEquity; }
};

// An engine around `strategy` (built with an initial equity of 1000.0)
// whose entries without a symbol are given `symbol`. Instantiated for the
// document-built strategies, the Python-built single-asset strategy and a
// boxed strategy of any kind (std::unique_ptr<strategy::Strategy>).
template <class S>
std::unique_ptr<Engine> make_engine(S strategy, Symbol symbol);

}  // namespace kavora::trailing
