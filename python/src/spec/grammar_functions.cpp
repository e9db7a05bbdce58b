/*
 * Answers questions about the document language from the engine's own tables, without a document
 * at hand. Some of the callables build dicts and lists entry by entry from the tag catalogue or
 * the type checker's demand table; the others fetch a whole JSON document and pass it through the
 * bridge. Each is a free function without state between calls, which `fast_method` wraps into a
 * method definition.
 */
#include "spec/grammar_functions.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "spec/grammar/descriptor.hpp"
#include "spec/grammar/document.hpp"
#include "spec/grammar/schema.hpp"
#include "spec/json_bridge.hpp"
#include "spec/typecheck/demand_table.hpp"

namespace kavora::py::spec {

using bind::Ref;

namespace grammar_functions_detail {

constexpr bind::Params<0> kNoArgs{"spec_tags", {}, 0};

// Works in two passes: the first collects the group names, the second walks all tags once per
// group. Tags of one group need not stand together: for tags in groups a, b, a the dict gets a
// with two names, then b with one. The insertion order of the dict carries the group order to the
// caller.
Ref spec_tags(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Called for its check alone: no parameters are declared, so there is nothing to read from the
  // result.
  kNoArgs.fast(args, nargs, kwnames);
  const auto tags = kavora::spec::grammar::spec_grammar();
  std::vector<std::string> groups;  // in order of first appearance
  for (const auto& t : tags)
    if (std::find(groups.begin(), groups.end(), t.group) == groups.end()) groups.push_back(t.group);
  Ref out = bind::check(PyDict_New());
  for (const std::string& g : groups) {
    Ref names = bind::new_list(0);
    for (const auto& t : tags)
      if (t.group == g) bind::list_append(names.get(), bind::py_str(t.name));
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(g).get(), names.get()));
  }
  return out;
}

// The list is made at full length and filled by index, so the loop has to set each slot before the
// list is returned. No labels give an empty list, which callers read as a slot that admits
// anything.
Ref labels(const std::vector<runtime::PayloadType>& types) {
  const auto words = kavora::spec::grammar::demand_labels(types);
  Ref out = bind::new_list(static_cast<Py_ssize_t>(words.size()));
  for (std::size_t i = 0; i < words.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(words[i]));
  return out;
}

constexpr bind::Params<2> kDemand{"slot_demand", {"tag", "slot"}, 2};

// The optional keeps two answers apart: no value becomes None, while an empty vector is still a
// value and becomes an empty list. Testing for emptiness instead would merge "no such slot" with
// "admits anything".
Ref slot_demand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDemand.fast(args, nargs, kwnames);
  const std::string_view tag = bind::to_str(a[0], "tag");
  const std::string_view slot = bind::to_str(a[1], "slot");
  const auto types = kavora::spec::typecheck::slot_demand(tag, slot);
  return types ? labels(*types) : bind::none();
}

constexpr bind::Params<1> kDemands{"slot_demands", {"tag"}, 1};

// Shares `labels` with `slot_demand`, so both use the same words for a type. When the lookup
// yields no slots the loop does not run and the empty dict is the answer.
Ref slot_demands(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDemands.fast(args, nargs, kwnames);
  Ref out = bind::check(PyDict_New());
  for (const auto& [slot, types] : kavora::spec::typecheck::slot_demands(bind::to_str(a[0], "tag")))
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(slot).get(), labels(types).get()));
  return out;
}

// The builder and the signature are template arguments so that each instantiation is a plain
// function for `fast_method` to wrap. `Build` runs on each call, after the argument check; its
// result is not kept.
template <Json (*Build)(), const bind::Params<0>& Sig>
Ref json_document(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Sig.fast(args, nargs, kwnames);
  return json_to_py(Build());
}

// These go to `json_document` by reference as template arguments, which requires objects with
// static storage. Each carries its function's name beside an empty parameter list.
constexpr bind::Params<0> kGrammar{"spec_grammar", {}, 0};
constexpr bind::Params<0> kSchema{"spec_json_schema", {}, 0};
constexpr bind::Params<0> kDocumentSchema{"spec_document_json_schema", {}, 0};

}  // namespace grammar_functions_detail

namespace gf = grammar_functions_detail;

PyMethodDef spec_tags_def = bind::fast_method<gf::spec_tags>(
    "spec_tags",
    "spec_tags()\n--\n\nThe document language's tags by group: a dict of group name (\"node\",\n\"selection\", "
    "\"universe\", \"weighting\", \"document\", in catalogue order) to the\nlist of its tag names, without the "
    "leading `!`, in catalogue order.");

PyMethodDef slot_demand_def = bind::fast_method<gf::slot_demand>(
    "slot_demand",
    "slot_demand(tag, slot)\n--\n\nThe output types the expression slot `slot` of `tag` admits (\"scalar\",\n\"bool\", "
    "\"atom\", \"candle\", \"str\", \"time\", \"snapshot\"), in the type checker's order;\nan empty list for a slot "
    "that admits anything. None for an unknown tag or slot\nand for a field that takes no expression (a period, a "
    "book selector). A\nleading `!` on the tag is ignored.");

PyMethodDef slot_demands_def = bind::fast_method<gf::slot_demands>(
    "slot_demands",
    "slot_demands(tag)\n--\n\nEvery expression slot of `tag` with the output types it admits, as a dict of\nslot "
    "name to list, in the type checker's order; {} for an unknown tag or one\nwithout expression slots.");

PyMethodDef spec_grammar_def = bind::fast_method<
    gf::json_document<kavora::spec::grammar::spec_grammar_document, gf::kGrammar>>(
    "spec_grammar",
    "spec_grammar()\n--\n\nThe grammar descriptor as nested Python data: `schema_version` and `tags`,\none record per "
    "tag. Dict keys come in ascending order.");

PyMethodDef spec_json_schema_def =
    bind::fast_method<gf::json_document<kavora::spec::grammar::spec_json_schema, gf::kSchema>>(
        "spec_json_schema",
        "spec_json_schema()\n--\n\nThe JSON Schema (draft 2020-12) of one expression in the JSON form of a\ndocument, "
        "as nested Python data.");

PyMethodDef spec_document_json_schema_def =
    bind::fast_method<gf::json_document<kavora::spec::grammar::spec_document_json_schema, gf::kDocumentSchema>>(
        "spec_document_json_schema",
        "spec_document_json_schema()\n--\n\nThe JSON Schema (draft 2020-12) of a whole document in its JSON form, "
        "as\nnested Python data; validates a loaded document tree.");

}  // namespace kavora::py::spec
