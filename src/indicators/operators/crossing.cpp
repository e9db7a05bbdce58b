/*
 * Instantiates, for each root, the boxed-chain crossings that the header declares extern.
 */
#include "indicators/operators/crossing.hpp"

#define KAVORA_CROSSING_INSTANTIATE_ONE(...) \
  template class __VA_ARGS__;                \
  KAVORA_INSTANTIATE_NODE(__VA_ARGS__)
// Names the base too, as explicitly instantiating a derived class leaves out inherited members.
#define KAVORA_CROSSING_INSTANTIATE(R)                                               \
  template class ::kavora::indicators::Crossing<::kavora::indicators::RealChain<R>,  \
                                                ::kavora::indicators::RealChain<R>>; \
  KAVORA_CROSSING_MEMBERS(KAVORA_CROSSING_INSTANTIATE_ONE, R)
KAVORA_FOR_EACH_ROOT(KAVORA_CROSSING_INSTANTIATE)
