// Private hooks of kavora._testing for the grammar catalogue: the grammar
// document, both JSON Schemas and the node catalogue as JSON text, and the
// slot-demand table of the type checker.
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/error.hpp"
#include "spec/expr/node.hpp"
#include "spec/grammar/descriptor.hpp"
#include "spec/grammar/document.hpp"
#include "spec/grammar/schema.hpp"
#include "spec/typecheck/demand_table.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace grammar_hooks_detail {

// The builder is a template argument, so each one gets an entry point of its own with the plain
// signature that the method table needs.
template <Json (*Build)()>
Ref json_text(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // There is no Params table here, so stray arguments are refused by hand. kwnames is null when a
  // call passes no keywords.
  if (nargs != 0 || kwnames) bind::raise_type_error("this hook takes no arguments");
  return bind::py_str(json::compact(Build()));
}

Json node_catalogue() {
  // Starts as an array, so a catalogue without tags would still be written as [] and not as null.
  Json out = Json::array();
  for (const auto& tag : spec::NodeSpec::grammar_tags()) out.push_back(spec::grammar::tag_json(tag));
  return out;
}

// Turns a set of payload types into the labels that both slot hooks return, so the two spell them
// alike.
Ref labels_of(const std::vector<runtime::PayloadType>& types) {
  Ref out = bind::new_list(0);
  for (const std::string& l : spec::grammar::demand_labels(types)) bind::list_append(out.get(), bind::py_str(l));
  return out;
}

constexpr bind::Params<1> kDemands{"slot_demands", {"tag"}, 1};

// slot_demands(tag) -> [(slot, [output labels])]
Ref slot_demands(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDemands.fast(args, nargs, kwnames);
  // Returns the slots of one tag together. A tag with no demands in the result gives an empty
  // list, whereas slot_demand answers None for a missing one.
  const auto demands = spec::typecheck::slot_demands(bind::to_str(a[0], "tag"));
  Ref out = bind::new_list(0);
  for (const auto& [slot, types] : demands)
    bind::list_append(out.get(), bind::tuple_of({bind::py_str(slot), labels_of(types)}));
  return out;
}

constexpr bind::Params<2> kDemand{"slot_demand", {"tag", "slot"}, 2};

// slot_demand(tag, slot) -> None or [output labels]
Ref slot_demand(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDemand.fast(args, nargs, kwnames);
  const auto types = spec::typecheck::slot_demand(bind::to_str(a[0], "tag"), bind::to_str(a[1], "slot"));
  // None means that the table has no demand for this slot. It is kept apart from an empty list,
  // which would be a demand without labels.
  if (!types) return bind::none();
  return labels_of(*types);
}

// The local node_catalogue is published as grammar_tags. The constructor hooks put a
// node_catalogue on the same module, and a second function of that name would replace the first.
PyMethodDef functions[] = {
    bind::fast_method<json_text<spec::grammar::spec_grammar_document>>("grammar_document",
                                                                       "grammar_document()\n--\n\n"),
    bind::fast_method<json_text<spec::grammar::spec_json_schema>>("expression_schema", "expression_schema()\n--\n\n"),
    bind::fast_method<json_text<spec::grammar::spec_document_json_schema>>("document_schema",
                                                                           "document_schema()\n--\n\n"),
    bind::fast_method<json_text<node_catalogue>>("grammar_tags", "grammar_tags()\n--\n\n"),
    bind::fast_method<slot_demands>("slot_demands", "slot_demands(tag)\n--\n\n"),
    bind::fast_method<slot_demand>("slot_demand", "slot_demand(tag, slot)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace grammar_hooks_detail

void fill_grammar_hooks(PyObject* module) { add_hooks(module, grammar_hooks_detail::functions); }

}  // namespace kavora::py::testing
