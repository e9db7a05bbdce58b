/*
 * Instantiates the boxed ternary, and the signal ternary for each root type.
 */
#include "indicators/control/if_else.hpp"

KAVORA_INSTANTIATE_NODE(::kavora::indicators::BoxedIfElse)
#define KAVORA_SIGNAL_IF_ELSE_INSTANTIATE(I) KAVORA_INSTANTIATE_NODE(::kavora::indicators::SignalIfElse<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_SIGNAL_IF_ELSE_INSTANTIATE)
