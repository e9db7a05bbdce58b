#pragma once
// The data API's Python surface: the seven provider classes, the module
// functions `fetch` and `tickers`, and the default hosts the tests replace.
#include "bind/ref.hpp"

namespace kavora::py::data {

PyTypeObject* binance_type();
PyTypeObject* okx_type();
PyTypeObject* kraken_type();
PyTypeObject* coinbase_type();
PyTypeObject* yahoo_type();
PyTypeObject* coingecko_type();
PyTypeObject* binance_vision_type();

extern PyMethodDef fetch_def;
extern PyMethodDef tickers_def;

// kavora._testing.data_hosts(mapping): replaces the base URLs that default
// clients start from, per provider id ("binance", ..., "binance-vision-futures")
// and, under "binance-vision:exchange-info" and
// "binance-vision-futures:exchange-info", BinanceVision's exchange-information
// address; returns the previous mapping.
extern PyMethodDef data_hosts_def;

}  // namespace kavora::py::data
