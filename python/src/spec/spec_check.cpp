// check_spec and its two result classes, SpecCheck and SpecHole.
#include "spec/spec_check.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bind/entry.hpp"
#include "errors/exceptions.hpp"
#include "spec/check/check.hpp"
#include "spec/document_text.hpp"
#include "spec/root/root.hpp"
#include "util/text.hpp"

namespace kavora::py::spec {

using bind::Ref;

namespace spec_check_detail {

// One placeholder, flattened to names so that the Python side needs no engine types. Only the name
// is owned. The other texts are views, and the record lives on inside Python objects after
// check_spec has returned, so they must point at storage that outlives the check's outcome, such
// as static names.
struct HoleRecord {
  friend bool operator==(const HoleRecord&, const HoleRecord&) = default;
  std::string name;
  std::vector<std::string_view> demanded;
  std::vector<std::string_view> used;
  std::string_view origin;
  std::optional<std::string_view> declared;

  // The declared type, else the only demand, else the only use.
  std::optional<std::string_view> required_type() const {
    // A declared type wins even when the positions demand several others.
    if (declared) return declared;
    if (demanded.size() == 1) return demanded.front();
    // Reached when demanded is empty or holds several names. A placeholder used only as an
    // expression has nothing in demanded and "expression" alone in used, so the answer is
    // "expression". With two names in both lists the type stays undecided.
    if (used.size() == 1) return used.front();
    return std::nullopt;
  }
};

// The result of one check, kept as plain records. The Python lists and dict are built from it on
// each read, so changing one of those leaves the record as it was. The kind is a view and needs
// the same long-lived storage as the names in HoleRecord.
struct CheckRecord {
  std::vector<HoleRecord> holes;
  std::vector<std::string> reads;
  std::string_view kind;
  bool built = false;
};

// Copies one engine hole into a record. The demanded names come from a method that works them out,
// the used ones from a stored field, and both keep the engine's order.
HoleRecord record_of(const kavora::spec::undefined::HoleTypes& h) {
  using kavora::spec::undefined::required_name;
  HoleRecord r;
  r.name = h.name;
  for (auto t : h.demanded()) r.demanded.push_back(required_name(t));
  for (auto t : h.used) r.used.push_back(required_name(t));
  r.origin = kavora::spec::undefined::origin_name(h.origin);
  if (h.declared) r.declared = h.declared->name();
  return r;
}

// Builds a new list sized up front, with each index filled once. It takes vectors of owned strings
// and of views alike, and an empty vector gives an empty list, not None.
Ref str_list(const auto& items) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(items[i]));
  return out;
}

Ref optional_str(const std::optional<std::string_view>& s) { return s ? bind::py_str(*s) : bind::none(); }

// ---- SpecHole ----

const HoleRecord& hole(PyObject* self) { return bind::value_of<HoleRecord>(self); }

Ref hole_name(PyObject* self) { return bind::py_str(hole(self).name); }
Ref hole_origin(PyObject* self) { return bind::py_str(hole(self).origin); }
Ref hole_declared(PyObject* self) { return optional_str(hole(self).declared); }
Ref hole_demanded(PyObject* self) { return str_list(hole(self).demanded); }
Ref hole_used(PyObject* self) { return str_list(hole(self).used); }
// Worked out on each read, not stored. The repr and param_types call the same method, so the three
// cannot disagree.
Ref hole_required(PyObject* self) { return optional_str(hole(self).required_type()); }

Ref hole_repr(PyObject* self) {
  const HoleRecord& h = hole(self);
  const auto required = h.required_type();
  return bind::py_str(fmt::format("SpecHole(name={}, origin={}, required_type={})", text::debug_str(h.name),
                                  text::debug_str(h.origin),
                                  required ? text::some(text::debug_str(*required)) : std::string("None")));
}

// Equal when every field is; no ordering.
Ref hole_compare(PyObject* self, PyObject* other, int op) {
  // The type test guards hole(other), which would otherwise read a foreign object as a HoleRecord
  // box.
  if ((op != Py_EQ && op != Py_NE) || !bind::is_instance(other, spec_hole_type())) return bind::not_implemented();
  // Comparing the two booleans covers both operators: for equal holes, == gives true == true, so
  // True, and != gives true == false, so False.
  return bind::py_bool((hole(self) == hole(other)) == (op == Py_EQ));
}

PyGetSetDef hole_getset[] = {
    {"name", &bind::getter_entry<hole_name>, nullptr,
     "The `params=` key of a `!param`, or the document path of an `!undefined`.", nullptr},
    {"origin", &bind::getter_entry<hole_origin>, nullptr, "\"param\" or \"undefined\".", nullptr},
    {"declared", &bind::getter_entry<hole_declared>, nullptr, "The placeholder's declared `type:`, or None.", nullptr},
    {"demanded", &bind::getter_entry<hole_demanded>, nullptr,
     "What the positions holding the placeholder require of its value (without \"expression\", and without "
     "\"string\" beside \"symbol\" or \"frequency\").",
     nullptr},
    {"used", &bind::getter_entry<hole_used>, nullptr,
     "Every demand the positions holding the placeholder made, \"expression\" included.", nullptr},
    {"required_type", &bind::getter_entry<hole_required>, nullptr,
     "The declared type, else the one demand, else the one use; None when undecided.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is a comparison slot but no hash slot, so CPython makes SpecHole unhashable: it cannot be
// a dict key or a set member.
PyType_Slot hole_slots[] = {
    {Py_tp_doc, const_cast<char*>("One placeholder `check_spec` left unresolved, and what it has to be.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<HoleRecord>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<hole_repr>)},
    {Py_tp_richcompare, bind::slot(&bind::compare_entry<hole_compare>)},
    {Py_tp_getset, hole_getset},
    {0, nullptr},
};

// Calling the class from Python raises TypeError. Instances come from the holes getter alone, so
// each one holds a filled record.
PyType_Spec hole_spec = {"kavora.SpecHole", sizeof(bind::Box<HoleRecord>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, hole_slots};
bind::OnceCell hole_cell;

// ---- SpecCheck ----

const CheckRecord& checked(PyObject* self) { return bind::value_of<CheckRecord>(self); }

Ref check_kind(PyObject* self) { return bind::py_str(checked(self).kind); }
Ref check_built(PyObject* self) { return bind::py_bool(checked(self).built); }
Ref check_reads(PyObject* self) { return str_list(checked(self).reads); }

// Each read copies the records into new SpecHole objects. Two reads therefore give different
// objects that still compare equal, field by field.
Ref check_holes(PyObject* self) {
  const auto& holes = checked(self).holes;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(holes.size()));
  for (std::size_t i = 0; i < holes.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::make_box(spec_hole_type(), holes[i]));
  return out;
}

Ref check_param_types(PyObject* self) {
  Ref out = bind::check(PyDict_New());
  for (const HoleRecord& h : checked(self).holes) {
    // An undefined hole is named by its document path, which is no key for params, so it is left
    // out here and appears only in holes.
    if (h.origin != "param") continue;
    // The dict takes its own references, so the temporary key and value may be released when the
    // statement ends. An undecided type is stored as None, which keeps the name in the dict.
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(h.name).get(), optional_str(h.required_type()).get()));
  }
  return out;
}

// Shows the number of holes, not the holes themselves, and writes built in lower case, unlike
// Python's own True and False.
Ref check_repr(PyObject* self) {
  const CheckRecord& c = checked(self);
  return bind::py_str(fmt::format("SpecCheck(kind={}, holes={}, built={})", text::debug_str(c.kind), c.holes.size(),
                                  c.built ? "true" : "false"));
}

PyGetSetDef check_getset[] = {
    {"kind", &bind::getter_entry<check_kind>, nullptr,
     "The kind of the checked document (the detected one for "
     "kind=\"auto\").",
     nullptr},
    {"holes", &bind::getter_entry<check_holes>, nullptr,
     "The unresolved placeholders (`SpecHole`), params first, each group by name.", nullptr},
    {"param_types", &bind::getter_entry<check_param_types>, nullptr,
     "Each unbound `!param` name and the type it has to be (`required_type`).", nullptr},
    {"reads", &bind::getter_entry<check_reads>, nullptr,
     "The symbols named by an explicit `!pick { symbol: ... }`, sorted.", nullptr},
    {"built", &bind::getter_entry<check_built>, nullptr,
     "Whether the document was concrete enough to be built, and built.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no comparison slot, two SpecCheck objects are equal only when they are the same object,
// even if they came from the same text.
PyType_Slot check_slots[] = {
    {Py_tp_doc, const_cast<char*>("What `check_spec` found: the document's kind, its unresolved placeholders and "
                                  "whether it was built.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<CheckRecord>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<check_repr>)},
    {Py_tp_getset, check_getset},
    {0, nullptr},
};

// The description CPython builds the class from, not the class itself, which spec_check_type()
// returns.
PyType_Spec check_spec_type = {"kavora.SpecCheck", sizeof(bind::Box<CheckRecord>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               check_slots};
bind::OnceCell check_cell;

// ---- check_spec ----

Ref check_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Runs in three stages: read the text and its arguments, refuse unknown params, then check the
  // tree. A name in params that matches no placeholder is a ValueError, while a document the check
  // refuses is a SpecError.
  DocumentText doc = read_document_text("check_spec", args, nargs, kwnames);
  // Must come before the check, because it reads doc.tree and the check is given that tree by
  // move. The keys are collected after the default for the document's kind is applied, so
  // placeholders are looked for in the same shape for each spelling the default covers.
  if (auto unknown = kavora::spec::params::unknown_key("`params`", doc.params,
                                                       kavora::spec::params::placeholder_keys(
                                                           kavora::spec::root::apply_default(doc.tree, doc.kind))))
    bind::raise_value_error(*unknown);
  auto outcome = kavora::spec::check::check_value(std::move(doc.tree), doc.kind, doc.params);
  if (!outcome) throw errors::spec_failure("checking strategy: " + outcome.error().render());
  CheckRecord record;
  // Holes are copied in the order the check returned them, and nothing here sorts them again, so
  // the order that the holes attribute promises rests on the check.
  for (const auto& h : outcome->holes) record.holes.push_back(record_of(h));
  record.reads = std::move(outcome->reads);
  // Read from doc, which is still valid here because only its tree was moved away.
  record.kind = kavora::spec::kind_word(doc.kind);
  record.built = outcome->built;
  return bind::make_box(spec_check_type(), std::move(record));
}

}  // namespace spec_check_detail

// The first call builds the class and later calls return the same object, which the instance test
// in hole_compare relies on.
PyTypeObject* spec_hole_type() {
  return reinterpret_cast<PyTypeObject*>(
      spec_check_detail::hole_cell.get([] { return bind::make_heap_type(&spec_check_detail::hole_spec); }));
}

PyTypeObject* spec_check_type() {
  return reinterpret_cast<PyTypeObject*>(
      spec_check_detail::check_cell.get([] { return bind::make_heap_type(&spec_check_detail::check_spec_type); }));
}

// Python function objects keep a pointer to their definition instead of copying it, so this needs
// static storage and must not become a local.
PyMethodDef check_spec_def = bind::fast_method<spec_check_detail::check_spec>(
    "check_spec",
    "check_spec(text, *, params=None, base_dir=None, kind=\"auto\", imports=True, import_root=None)\n--\n\n"
    "Check a strategy document without values for its placeholders.\n\n"
    "Takes the arguments of `load_spec`; placeholders `params` binds are substituted\n"
    "and checked, every other `!param` (and every `!undefined`) is read as a typed\n"
    "hole. Returns a `SpecCheck`: the document's kind, its holes with the type each\n"
    "has to be (`param_types`), and whether the document was built. Raises SpecError\n"
    "(\"loading strategy: ...\", \"checking strategy: ...\") for a document the pass\n"
    "refuses, a contradictory placeholder included.");

}  // namespace kavora::py::spec
