// Private hooks of kavora._testing for the spec language's text front: the
// tree form of a text, the tag table and the trail splitter, which no public
// entry point exposes on their own.
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "spec/expr/tag_table.hpp"
#include "spec/text/diagnostics.hpp"
#include "spec/text/input.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace spec_hooks_detail {

constexpr bind::Params<2> kTree{"spec_tree", {"text", "label"}, 1};

// spec_tree(text, label="(inline)") -> the tree form as compact JSON text;
// ValueError with the full message when the text is refused.
Ref spec_tree(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kTree.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "text");
  const std::string_view label = a.given(1) ? bind::to_str(a[1], "label") : std::string_view("(inline)");
  std::optional<Result<Json, spec::Error>> r;
  std::string out;
  {
    bind::GilRelease unlocked;
    r.emplace(spec::input::parse_value_at(text, label));
    if (r->ok()) out = json::compact(**r);
  }
  if (!r->ok()) bind::raise_value_error(r->error().render());
  return bind::py_str(out);
}

Json default_json(const spec::expr::FieldRow& f) {
  switch (f.def) {
    case spec::expr::DefaultKind::Count: return Json(spec::expr::default_count(f));
    case spec::expr::DefaultKind::Number: return Json(spec::expr::default_number(f));
    case spec::expr::DefaultKind::Leaf:
      return Json("!" + std::string(spec::expr::row(spec::expr::default_leaf(f)).name));
    default: return Json();
  }
}

// tag_table() -> compact JSON: one object per row, in table order, with
// name, variant, shape, fields (name, kind, need and, when defaulted,
// default) and, for a newtype tag, payload.
Ref tag_table(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || kwnames) bind::raise_type_error("tag_table() takes no arguments");
  Json rows = Json::array();
  for (const auto& r : spec::expr::kTagTable) {
    Json fields = Json::array();
    for (const auto& f : r.fields()) {
      Json field = {{"name", f.name}, {"kind", spec::expr::kind_text(f.kind)}, {"need", spec::expr::need_text(f.need)}};
      if (f.def != spec::expr::DefaultKind::None) field["default"] = default_json(f);
      fields.push_back(std::move(field));
    }
    Json row = {{"name", r.name},
                {"variant", r.variant},
                {"shape", spec::expr::shape_text(r.shape)},
                {"fields", std::move(fields)}};
    if (r.shape == spec::expr::Shape::Newtype) row["payload"] = spec::expr::kind_text(r.payload);
    rows.push_back(std::move(row));
  }
  return bind::py_str(json::compact(rows));
}

constexpr bind::Params<1> kSplit{"split_trail", {"text"}, 1};

// split_trail(text) -> ([segments], rest)
Ref split_trail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kSplit.fast(args, nargs, kwnames);
  const spec::diagnostics::Trail t = spec::diagnostics::split_trail(bind::to_str(a[0], "text"));
  Ref segments = bind::new_list(0);
  for (std::string_view s : t.segments) bind::list_append(segments.get(), bind::py_str(s));
  return bind::tuple_of({segments, bind::py_str(t.rest)});
}

PyMethodDef functions[] = {
    bind::fast_method<spec_tree>("spec_tree", "spec_tree(text, label='(inline)')\n--\n\n"),
    bind::fast_method<tag_table>("tag_table", "tag_table()\n--\n\n"),
    bind::fast_method<split_trail>("split_trail", "split_trail(text)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace spec_hooks_detail

void fill_spec_hooks(PyObject* module) { add_hooks(module, spec_hooks_detail::functions); }

}  // namespace kavora::py::testing
