/*
 * Instantiates the shared line reader for the Keltner and Donchian indicators over snapshots.
 */
#include "indicators/control/shared_component.hpp"

template class ::kavora::indicators::SharedComponent<::kavora::indicators::Keltner<::kavora::snapshot::Snapshot>>;
template class ::kavora::indicators::SharedComponent<::kavora::indicators::Donchian<::kavora::snapshot::Snapshot>>;
