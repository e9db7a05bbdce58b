/*
 * Emits the carrier instantiations that the header declares extern, and builds a resampling
 * carrier from a bar length and an inner chain.
 */
#include "carriers/bars_then.hpp"

template class ::kavora::runtime::Erased<::kavora::py::carriers::ResampleThen>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::AccumulateThen<::kavora::indicators::VolumeMeasure>>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::AccumulateThen<::kavora::indicators::DollarMeasure>>;

namespace kavora::py::carriers {

ResampleThen resample_then(Count every, runtime::Chain<market::Atom, double> inner) {
  // An every of 0 is passed on unchanged; bars_per_inner_bar counts it as 1.
  return ResampleThen(indicators::Resample<indicators::CurrentBar<>>(indicators::CurrentBar<>(), every),
                      std::move(inner));
}

}  // namespace kavora::py::carriers
