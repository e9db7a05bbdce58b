// Private hooks of kavora._testing for the check pass: an expression
// template checked as its document would check it, one expression read
// under the check substitution with the holes it leaves, and the whole pass
// over the probe document kind.
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "spec/check/check.hpp"
#include "spec/check/probe_kind.hpp"
#include "spec/expr/parse.hpp"
#include "spec/template/spec_template.hpp"
#include "spec/text/convert.hpp"
#include "spec/text/input.hpp"
#include "spec/undefined/observations.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace spec_check_hooks_detail {

constexpr std::string_view kCheckLabel = "(inline)";

Json check_tree_arg(PyObject* obj) {
  auto t = spec::input::parse_value_at(bind::to_str(obj, "text"), kCheckLabel);
  if (!t) bind::raise_value_error(t.error().render());
  return std::move(*t);
}

spec::params::ParamMap check_params_arg(PyObject* obj) {
  spec::params::ParamMap m;
  if (!obj || obj == Py_None) return m;
  auto values = json::parse(bind::to_str(obj, "params"));
  if (!values) bind::raise_value_error("params: " + values.error());
  if (!values->is_object()) bind::raise_value_error("params must be a JSON object");
  for (auto it = values->begin(); it != values->end(); ++it) m.emplace(it.key(), std::move(it.value()));
  return m;
}

// [origin, name, declared or null, [used, ...], [demanded, ...]] per hole.
Json holes_json(const std::vector<spec::undefined::HoleTypes>& holes) {
  Json out = Json::array();
  for (const auto& h : holes) {
    Json used = Json::array(), demanded = Json::array();
    for (auto t : h.used) used.push_back(spec::undefined::required_name(t));
    for (auto t : h.demanded()) demanded.push_back(spec::undefined::required_name(t));
    out.push_back(Json::array({spec::undefined::origin_name(h.origin), h.name,
                               h.declared ? Json(h.declared->name()) : Json(), std::move(used), std::move(demanded)}));
  }
  return out;
}

constexpr bind::Params<1> kCheckTemplate{"check_template", {"text"}, 1};

// check_template(text) -> None when the template is accepted, else the message.
Ref check_template(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCheckTemplate.fast(args, nargs, kwnames);
  Json tree = check_tree_arg(a[0]);
  std::optional<std::string> message;
  {
    bind::GilRelease unlocked;
    auto r = spec::SpecTemplate::checked(std::move(tree));
    if (!r) message = std::move(r).error();
  }
  if (!message) return bind::none();
  return bind::py_str(*message);
}

constexpr bind::Params<2> kCheckExpression{"check_expression", {"text", "params"}, 1};

// check_expression(text, params=None) -> [(origin, name, declared, used), ...]:
// the expression read under the check substitution with the check-mode flag
// set; ValueError with the reader's message.
Ref check_expression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCheckExpression.fast(args, nargs, kwnames);
  Json tree = check_tree_arg(a[0]);
  const auto params = check_params_arg(a[1]);
  std::optional<std::string> error;
  std::vector<spec::undefined::HoleTypes> holes;
  {
    bind::GilRelease unlocked;
    (void)spec::undefined::take_observations();
    auto substituted = spec::params::substitute_for_check(std::move(tree), params);
    if (!substituted) {
      error = substituted.error().render();
    } else {
      const spec::undefined::CheckModeScope mode;
      auto node = spec::expr::node_from_json(*substituted);
      holes = spec::undefined::take_observations();
      if (!node) error = std::move(node).error();
    }
  }
  if (error) bind::raise_value_error(*error);
  Ref out = bind::new_list(static_cast<Py_ssize_t>(holes.size()));
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const auto& h = holes[i];
    Ref used = bind::new_list(static_cast<Py_ssize_t>(h.used.size()));
    for (std::size_t j = 0; j < h.used.size(); ++j)
      bind::list_set(used.get(), static_cast<Py_ssize_t>(j), bind::py_str(spec::undefined::required_name(h.used[j])));
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i),
                   bind::tuple_of({bind::py_str(spec::undefined::origin_name(h.origin)), bind::py_str(h.name),
                                   h.declared ? bind::py_str(h.declared->name()) : bind::none(), std::move(used)}));
  }
  return out;
}

constexpr bind::Params<2> kCheckValue{"check_value", {"text", "params"}, 1};

// check_value(text, params=None) -> JSON text {"holes": [[origin, name,
// declared, [used...], [demanded...]], ...], "reads": [...], "built": bool} of the check
// pass over the probe document kind; ValueError with the pass's message.
Ref check_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCheckValue.fast(args, nargs, kwnames);
  Json tree = check_tree_arg(a[0]);
  const auto params = check_params_arg(a[1]);
  std::optional<std::string> error;
  Json out;
  {
    bind::GilRelease unlocked;
    auto r = spec::check::check_value(std::move(tree), *spec::check::probe_kind_reader(), params);
    if (!r) {
      error = r.error().render();
    } else {
      out = Json::object();
      out["holes"] = holes_json(r->holes);
      out["reads"] = r->reads;
      out["built"] = r->built;
    }
  }
  if (error) bind::raise_value_error(*error);
  return bind::py_str(json::compact(out));
}

PyMethodDef functions[] = {
    bind::fast_method<check_template>("check_template", "check_template(text)\n--\n\n"),
    bind::fast_method<check_expression>("check_expression", "check_expression(text, params=None)\n--\n\n"),
    bind::fast_method<check_value>("check_value", "check_value(text, params=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace spec_check_hooks_detail

void fill_spec_check_hooks(PyObject* module) { add_hooks(module, spec_check_hooks_detail::functions); }

}  // namespace kavora::py::testing
