#include "strategies/atom_lift.hpp"

template class ::kavora::runtime::Erased<::kavora::strategies::SignalLift>;
template class ::kavora::runtime::Erased<::kavora::strategies::SourceLift>;
template class ::kavora::runtime::Erased<::kavora::strategies::SharedTimeLift>;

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

}  // namespace kavora::strategies
