/*
 * Instantiates the erased form of each lift here, matching the extern declarations of the header,
 * and builds the lifts. Each function moves an atom chain into its lift and erases the result to a
 * chain over snapshots. Boolean chains are boxed in a SignalBox first, while number chains go in
 * directly.
 */
#include "strategies/atom_lift.hpp"

template class ::kavora::runtime::Erased<::kavora::strategies::SignalLift>;
template class ::kavora::runtime::Erased<::kavora::strategies::SourceLift>;
template class ::kavora::runtime::Erased<::kavora::strategies::SharedTimeLift>;
template class ::kavora::runtime::Erased<::kavora::strategies::RootedSignalLift>;
template class ::kavora::runtime::Erased<::kavora::strategies::RootedSourceLift>;

namespace kavora::strategies {

BoolChain lift_signal(runtime::Chain<market::Atom, bool> chain) {
  return runtime::erase(SignalLift(indicators::SignalBox<market::Atom>(std::move(chain))));
}

BoolChain lift_shared_time(runtime::Chain<market::Atom, bool> chain) {
  return runtime::erase(SharedTimeLift(indicators::SignalBox<market::Atom>(std::move(chain))));
}

RealChain lift_source(runtime::Chain<market::Atom, double> chain) {
  return runtime::erase(SourceLift(std::move(chain)));
}

namespace {

// Builds a new rule on each call; the lift stores it by value as its feed, so two rooted lifts
// share no rule object.
RootEntry root_entry(const market::Symbol& symbol) {
  market::Selector selector;
  selector.symbol = symbol;
  return RootEntry{snapshot::EntryPick{std::move(selector), true}};
}

}  // namespace

BoolChain lift_signal_at(const market::Symbol& symbol, runtime::Chain<market::Atom, bool> chain) {
  return runtime::erase(RootedSignalLift(indicators::SignalBox<market::Atom>(std::move(chain)), root_entry(symbol)));
}

RealChain lift_source_at(const market::Symbol& symbol, runtime::Chain<market::Atom, double> chain) {
  return runtime::erase(RootedSourceLift(std::move(chain), root_entry(symbol)));
}

}  // namespace kavora::strategies
