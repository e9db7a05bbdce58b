// Private hooks of kavora._testing for the load-time placeholders and roots:
// loading with imports, the three substitution walks, coercion and its
// rendering, symbol reads, default roots and the root reader. Trees and
// parameter maps travel as JSON text.
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "spec/load/loaders.hpp"
#include "spec/load/reads.hpp"
#include "spec/params/param_type.hpp"
#include "spec/params/params.hpp"
#include "spec/root/root.hpp"
#include "spec/undefined/observations.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace spec_params_hooks_detail {

constexpr std::string_view kInline = "(inline)";

// Trees handed in as text are held to the document nesting limit, so the
// recursive walks below stay within their stack.
void check_depth(const Json& tree, const char* what) {
  std::vector<std::pair<const Json*, int>> todo{{&tree, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (d > 256) bind::raise_value_error(std::string(what) + " nests deeper than 256 levels");
    if (v->is_array() || v->is_object())
      for (const auto& e : *v) todo.emplace_back(&e, d + 1);
  }
}

Json json_arg(PyObject* obj, const char* name) {
  auto r = json::parse(bind::to_str(obj, name));
  if (!r) bind::raise_value_error(std::string(name) + ": " + r.error());
  check_depth(*r, name);
  return std::move(*r);
}

spec::params::ParamMap param_map_arg(PyObject* obj, const char* name) {
  spec::params::ParamMap m;
  if (!obj || obj == Py_None) return m;
  Json values = json_arg(obj, name);
  if (!values.is_object()) bind::raise_value_error(std::string(name) + " must be a JSON object");
  for (auto it = values.begin(); it != values.end(); ++it) m.emplace(it.key(), std::move(it.value()));
  return m;
}

template <class T>
T value_or_raise(Result<T, spec::Error> r) {
  if (!r) bind::raise_value_error(r.error().render());
  return std::move(*r);
}

Ref json_out(const Json& j) { return bind::py_str(json::compact(j)); }

constexpr bind::Params<5> kLoadTree{"load_tree", {"text", "base_dir", "import_root", "imports", "params"}, 1, 1};

// load_tree(text, *, base_dir=".", import_root=None, imports=True, params=None)
// -> the tree as JSON text. With imports every !import is resolved (below
// import_root, default base_dir) and, when params is given, the placeholders
// are then substituted; without imports any !import is refused and the
// placeholders are always substituted (from an empty map when params is
// None).
Ref load_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kLoadTree.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "text");
  const std::string base = a.given(1) ? std::string(bind::to_str(a[1], "base_dir")) : std::string(".");
  const std::string root = a.given(2) ? std::string(bind::to_str(a[2], "import_root")) : base;
  const bool imports = a.given(3) ? bind::to_bool(a[3], "imports") : true;
  const bool substitute = a.given(4) || !imports;
  const auto params = param_map_arg(a[4], "params");
  std::optional<Result<Json, spec::Error>> r;
  {
    bind::GilRelease unlocked;
    if (imports) {
      r.emplace(spec::load_value_pre_params(text, base, root, kInline));
      if (*r && substitute) r.emplace(spec::params::substitute(std::move(**r), params));
    } else {
      r.emplace(spec::load_value_no_imports(text, params, kInline));
    }
  }
  return json_out(value_or_raise(std::move(*r)));
}

Json observations_json(const std::vector<spec::undefined::HoleTypes>& holes) {
  Json out = Json::array();
  for (const auto& h : holes) {
    Json used = Json::array(), demanded = Json::array();
    for (auto t : h.used) used.push_back(spec::undefined::required_name(t));
    for (auto t : h.demanded()) demanded.push_back(spec::undefined::required_name(t));
    Json declared = h.declared ? Json(h.declared->name()) : Json();
    out.push_back({{"name", h.name},
                   {"origin", spec::undefined::origin_name(h.origin)},
                   {"declared", std::move(declared)},
                   {"used", std::move(used)},
                   {"demanded", std::move(demanded)}});
  }
  return out;
}

constexpr bind::Params<3> kSubstitute{"substitute", {"tree", "params", "mode"}, 3};

// substitute(tree, params, mode) -> JSON text; mode "full", "partial" or
// "check", which returns (tree, observations) with the observations drained
// from the calling thread's records.
Ref substitute(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSubstitute.fast(args, nargs, kwnames);
  Json tree = json_arg(a[0], "tree");
  const auto params = param_map_arg(a[1], "params");
  const std::string_view mode = bind::to_str(a[2], "mode");
  if (mode == "full") return json_out(value_or_raise(spec::params::substitute(std::move(tree), params)));
  if (mode == "partial") return json_out(value_or_raise(spec::params::substitute_partial(std::move(tree), params)));
  if (mode != "check") bind::raise_value_error("mode must be \"full\", \"partial\" or \"check\"");
  spec::undefined::take_observations();  // leftovers of an earlier failed check
  auto r = spec::params::substitute_for_check(std::move(tree), params);
  const auto holes = spec::undefined::take_observations();
  Ref out = json_out(value_or_raise(std::move(r)));
  return bind::tuple_of({out, json_out(observations_json(holes))});
}

constexpr bind::Params<2> kCoerce{"coerce", {"type", "value"}, 2};

// coerce(type, value) -> the coerced value as JSON text; ValueError with the
// refusal (no subject) otherwise.
Ref coerce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCoerce.fast(args, nargs, kwnames);
  const std::string_view word = bind::to_str(a[0], "type");
  const auto type = spec::ParamType::from_name(word);
  if (!type) bind::raise_value_error("unknown type " + std::string(word));
  auto r = type->coerce(json_arg(a[1], "value"));
  if (!r) bind::raise_value_error(r.error());
  return json_out(*r);
}

constexpr bind::Params<1> kShown{"shown", {"value"}, 1};

// shown(value) -> the value as a message shows it.
Ref shown(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kShown.fast(args, nargs, kwnames);
  return bind::py_str(spec::param_type::shown(json_arg(a[0], "value")));
}

constexpr bind::Params<3> kPicked{"picked_symbols", {"text", "imports", "params"}, 1, 1};

// picked_symbols(text, *, imports=True, params=None) -> the sorted list of
// symbols the document picks beside its roots (imports read from the
// current directory).
Ref picked_symbols(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPicked.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "text");
  const bool imports = a.given(1) ? bind::to_bool(a[1], "imports") : true;
  const auto params = param_map_arg(a[2], "params");
  std::optional<Result<spec::reads::SymbolSet, spec::Error>> r;
  {
    bind::GilRelease unlocked;
    if (imports)
      r.emplace(spec::reads::picked_symbols_of(text, kInline, ".", ".", params));
    else
      r.emplace(spec::reads::picked_symbols_of_no_imports(text, kInline, params));
  }
  const auto symbols = value_or_raise(std::move(*r));
  Ref out = bind::new_list(0);
  for (const auto& s : symbols) bind::list_append(out.get(), bind::py_str(s));
  return out;
}

constexpr bind::Params<2> kApplyDefault{"apply_default", {"tree", "kind"}, 2};

// apply_default(tree, kind) -> the tree with default roots, kind one of
// "single", "pairs", "basket", "multi", "portfolio".
Ref apply_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kApplyDefault.fast(args, nargs, kwnames);
  Json tree = json_arg(a[0], "tree");
  const std::string_view word = bind::to_str(a[1], "kind");
  for (auto k : {spec::DocumentKind::Single, spec::DocumentKind::Pairs, spec::DocumentKind::Basket,
                 spec::DocumentKind::Multi, spec::DocumentKind::Portfolio})
    if (spec::kind_word(k) == word) return json_out(spec::root::apply_default(std::move(tree), k));
  bind::raise_value_error("unknown document kind " + std::string(word));
}

constexpr bind::Params<1> kReadRoot{"read_root", {"tree"}, 1};

// read_root(tree) -> (the root's tree as JSON text, its node's debug text);
// ValueError with the reader's message.
Ref read_root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kReadRoot.fast(args, nargs, kwnames);
  auto r = spec::root::read(json_arg(a[0], "tree"));
  if (!r) bind::raise_value_error(r.error());
  return bind::tuple_of({json_out(r->tree), bind::py_str(r->node->debug())});
}

PyMethodDef functions[] = {
    bind::fast_method<load_tree>(
        "load_tree", "load_tree(text, *, base_dir='.', import_root=None, imports=True, params=None)\n--\n\n"),
    bind::fast_method<substitute>("substitute", "substitute(tree, params, mode)\n--\n\n"),
    bind::fast_method<coerce>("coerce", "coerce(type, value)\n--\n\n"),
    bind::fast_method<shown>("shown", "shown(value)\n--\n\n"),
    bind::fast_method<picked_symbols>("picked_symbols", "picked_symbols(text, *, imports=True, params=None)\n--\n\n"),
    bind::fast_method<apply_default>("apply_default", "apply_default(tree, kind)\n--\n\n"),
    bind::fast_method<read_root>("read_root", "read_root(tree)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace spec_params_hooks_detail

void fill_spec_params_hooks(PyObject* module) { add_hooks(module, spec_params_hooks_detail::functions); }

}  // namespace kavora::py::testing
