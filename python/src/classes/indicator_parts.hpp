#pragma once
// The methods of the Indicator and Signal classes that live in files of their
// own: the derived-chain methods, and the batch feeds.
#include <vector>

#include "bind/ref.hpp"

namespace kavora::py::classes {

// Appends the rows of the derived-chain methods (sign ... exp) to a method table.
void append_derived_methods(std::vector<PyMethodDef>& table);

// Indicator.feed and Signal.feed.
bind::Ref indicator_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
bind::Ref signal_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kIndicatorFeedDoc;
extern const char* const kSignalFeedDoc;

// The identity hash of an object (its address), never -1.
Py_hash_t identity_hash(PyObject* self) noexcept;

}  // namespace kavora::py::classes
