#pragma once
// The leaf and signal forms of Unstable: over a candle-field leaf held by
// value (a bare candle-field indicator such as close()), over the Identity
// of a value stream, and over a SignalBox of each root.
#include "indicators/leaves/bar_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/node/signal_box.hpp"
#include "indicators/control/unstable.hpp"

namespace kavora::indicators {

template <class F>
using UnstableBarField = Unstable<BarField<F>>;
using UnstableIdentity = Unstable<Identity<double>>;
template <class I>
using UnstableSignal = Unstable<SignalBox<I>>;

}  // namespace kavora::indicators

#define KAVORA_UNSTABLE_LEAF_(F) KAVORA_EXTERN_NODE(::kavora::indicators::Unstable<F>)
KAVORA_FOR_EACH_BAR_FIELD(KAVORA_UNSTABLE_LEAF_)
#undef KAVORA_UNSTABLE_LEAF_
KAVORA_EXTERN_NODE(::kavora::indicators::UnstableIdentity)
#define KAVORA_UNSTABLE_SIGNAL_(I) KAVORA_EXTERN_NODE(::kavora::indicators::UnstableSignal<I>)
KAVORA_FOR_EACH_ROOT(KAVORA_UNSTABLE_SIGNAL_)
#undef KAVORA_UNSTABLE_SIGNAL_
