#pragma once
// The run methods of PairsStrategy, MultiAssetStrategy, BasketStrategy and
// Portfolio (multi_runs.cpp): the snapshots converted first, then the run
// frame with the builder's engine strategy, the report wrapped.
#include "bind/ref.hpp"

namespace kavora::py::strategy {

bind::Ref run_pairs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bind::Ref run_multi_asset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bind::Ref run_basket(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bind::Ref run_portfolio(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kPairsRunDoc[];
extern const char kMultiAssetRunDoc[];
extern const char kBasketRunDoc[];
extern const char kPortfolioRunDoc[];

}  // namespace kavora::py::strategy
