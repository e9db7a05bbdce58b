#pragma once
// What load_spec and check_spec share: their six arguments converted, the
// parameter map, the document text read into its tree (imports resolved
// below the import root, or refused) and the document kind chosen.
#include <string_view>

#include "bind/ref.hpp"
#include "spec/params/params.hpp"
#include "spec/root/document_kind.hpp"
#include "util/json.hpp"

namespace kavora::py::spec {

struct DocumentText {
  kavora::spec::params::ParamMap params;
  Json tree;  // as read: imports resolved, placeholders in place, no default root
  kavora::spec::DocumentKind kind;
};

// The arguments of `name` (load_spec or check_spec), in this order: the
// argument types (TypeError naming the argument), params (its own
// TypeErrors), the text read ("loading strategy: {chain}" as SpecError),
// then the kind (ValueError "unknown strategy kind `{}` (expected
// auto/single/pairs/basket/multi/portfolio)").
DocumentText read_document_text(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A kind word of the five; ValueError as above otherwise.
kavora::spec::DocumentKind kind_of(std::string_view word);

}  // namespace kavora::py::spec
