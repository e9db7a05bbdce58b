/*
 * Compiles the erased constants and the pass-through over doubles in one place; the header's
 * extern declarations keep other units from instantiating these same types again.
 */
#include "indicators/leaves/constant.hpp"

namespace kavora {
template class runtime::Erased<indicators::Value<snapshot::Snapshot>>;
template class runtime::Erased<indicators::Value<market::Atom>>;
template class runtime::Erased<indicators::Value<market::Candle>>;
template class runtime::Erased<indicators::Value<double>>;
template class runtime::Erased<indicators::ValueStr<snapshot::Snapshot>>;
template class runtime::Erased<indicators::ValueStr<market::Atom>>;
template class runtime::Erased<indicators::Identity<double>>;
}  // namespace kavora
