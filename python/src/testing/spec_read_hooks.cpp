// Private hooks of kavora._testing for reading expressions: one node read
// from text through the tree form or from the YAML value with its tags, its
// static output type, and the node tags the reader knows.
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "spec/expr/parse.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/text/convert.hpp"
#include "spec/text/input.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace spec_read_hooks_detail {

enum class Demand { None, Real, Bool };

// The expression's YAML value: through the tree form ("tree") or as the
// YAML reader gives it, tags kept ("yaml").
Result<spec::YamlValue> expression_value(std::string_view text, bool tree) {
  if (!tree) {
    auto v = spec::input::parse_yaml_at(text, "(inline)");
    if (!v) return fail(v.error().render());
    return std::move(*v);
  }
  auto j = spec::input::parse_value_at(text, "(inline)");
  if (!j) return fail(j.error().render());
  return spec::convert::json_to_yaml(*j);
}

Result<spec::NodeSpec> read_expression(std::string_view text, bool tree, Demand demand) {
  auto v = expression_value(text, tree);
  if (!v) return fail(std::move(v).error());
  switch (demand) {
    case Demand::Real: {
      auto r = spec::RealNode::try_from(std::move(*v));
      if (!r) return fail(std::move(r).error());
      return std::move(r->node);
    }
    case Demand::Bool: {
      auto r = spec::BoolNode::try_from(std::move(*v));
      if (!r) return fail(std::move(r).error());
      return std::move(r->node);
    }
    case Demand::None: break;
  }
  return spec::NodeSpec::try_from(std::move(*v));
}

constexpr bind::Params<3> kReadNode{"read_node", {"text", "form", "expect"}, 1, 1};

// read_node(text, *, form="tree", expect=None) -> the node's debug text;
// ValueError with the reader's exact message when it is refused.
Ref read_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kReadNode.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "text");
  const std::string_view form = a.given(1) ? bind::to_str(a[1], "form") : std::string_view("tree");
  if (form != "tree" && form != "yaml") bind::raise_value_error("form must be 'tree' or 'yaml'");
  Demand demand = Demand::None;
  if (a.given(2)) {
    const std::string_view e = bind::to_str(a[2], "expect");
    if (e == "Real")
      demand = Demand::Real;
    else if (e == "Bool")
      demand = Demand::Bool;
    else
      bind::raise_value_error("expect must be 'Real', 'Bool' or None");
  }
  std::optional<Result<spec::NodeSpec>> r;
  std::string out;
  {
    bind::GilRelease unlocked;
    r.emplace(read_expression(text, form == "tree", demand));
    if (r->ok()) out = (*r)->debug();
  }
  if (!r->ok()) bind::raise_value_error(r->error());
  return bind::py_str(out);
}

constexpr bind::Params<1> kNodeType{"node_type", {"text"}, 1};

// node_type(text) -> "Real", "Bool", ... or None when known only at build.
Ref node_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kNodeType.fast(args, nargs, kwnames);
  auto r = read_expression(bind::to_str(a[0], "text"), true, Demand::None);
  if (!r) bind::raise_value_error(r.error());
  const auto t = spec::typecheck::output_type(*r);
  if (!t) return bind::none();
  return bind::py_str(runtime::payload_type_name(*t));
}

// known_node_tags() -> every node tag name, in table order.
Ref known_node_tags(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || kwnames) bind::raise_type_error("known_node_tags() takes no arguments");
  Ref names = bind::new_list(0);
  for (const std::string& n : spec::typecheck::known_node_tags()) bind::list_append(names.get(), bind::py_str(n));
  return names;
}

PyMethodDef read_functions[] = {
    bind::fast_method<read_node>("read_node", "read_node(text, *, form='tree', expect=None)\n--\n\n"),
    bind::fast_method<node_type>("node_type", "node_type(text)\n--\n\n"),
    bind::fast_method<known_node_tags>("known_node_tags", "known_node_tags()\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace spec_read_hooks_detail

void fill_spec_read_hooks(PyObject* module) { add_hooks(module, spec_read_hooks_detail::read_functions); }

}  // namespace kavora::py::testing
