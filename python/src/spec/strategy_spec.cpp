// StrategySpec: the class object, its attributes and load_spec. The run
// methods live in document_run.cpp and evaluate.cpp.
#include "spec/strategy_spec.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/entry.hpp"
#include "errors/exceptions.hpp"
#include "spec/document_text.hpp"
#include "spec/json_bridge.hpp"
#include "spec/load/reads.hpp"
#include "spec/root/root.hpp"

namespace kavora::py::spec {

using bind::Ref;

// Defined beside the drivers they call.
Ref spec_run_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref spec_evaluate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref spec_run_resumable_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
Ref spec_warm_up_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kRunResumableDoc;
extern const char* const kWarmUpDoc;
// The two texts above are pointers and these two are arrays. Each declaration must keep the kind
// of its definition: an array declared as a pointer would link and then have its characters read
// as an address.
extern const char kSpecRunDoc[];
extern const char kSpecEvaluateDoc[];

namespace strategy_spec_detail {

// A reference into the object, not a copy, so it must not outlive `self`. The getters below build
// new Python values from it before they return.
const SpecHolder& held(PyObject* self) { return bind::value_of<SpecHolder>(self); }

Ref get_kind(PyObject* self) { return bind::py_str(held(self).doc.kind_word()); }

Ref get_meta(PyObject* self) {
  const auto& meta = held(self).doc.meta();
  return meta ? json_to_py(*meta) : bind::none();
}

Ref get_reads(PyObject* self) {
  const auto& reads = held(self).reads;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(reads.size()));
  for (std::size_t i = 0; i < reads.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(reads[i]));
  return out;
}

Ref repr(PyObject* self) { return bind::py_str(fmt::format("StrategySpec(kind='{}')", held(self).doc.kind_word())); }

Ref load_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  DocumentText doc = read_document_text("load_spec", args, nargs, kwnames);
  // The root goes in before the placeholders are gathered, so that the check and the substitution
  // see the same tree.
  Json tree = kavora::spec::root::apply_default(std::move(doc.tree), doc.kind);
  // The names in `params` are checked against the tree's placeholders while these still exist, as
  // substitution takes the tree. With `!param fast` alone, params of fast=10 and slw=30 are
  // refused for slw.
  if (auto unknown =
          kavora::spec::params::unknown_key("`params`", doc.params, kavora::spec::params::placeholder_keys(tree)))
    bind::raise_value_error(*unknown);
  auto substituted = kavora::spec::params::substitute(std::move(tree), doc.params);
  if (!substituted) throw errors::spec_failure("loading strategy: " + substituted.error().render());
  const std::string_view word = kavora::spec::kind_word(doc.kind);
  // The tree is passed without a move because the picks are read from it below. The word also
  // labels the error: a failing pairs document reports "parsing pairs strategy: ...".
  auto parsed = kavora::spec::spec_from_value(*substituted, word);
  if (!parsed) throw errors::spec_failure(fmt::format("parsing {} strategy: {}", word, parsed.error()));
  // The explicit picks of the tree just read (roots hold the traded series, not picks).
  kavora::spec::reads::SymbolSet picks;
  // Reading the tree after substitution means a symbol bound through `params` is listed under its
  // bound value. The set sorts and drops repeats: picks of ETH, BTC, ETH give BTC, ETH.
  kavora::spec::reads::collect_field(*substituted, "symbol", true, picks);
  // No StrategySpec object exists until every step above has succeeded, so a failure leaves
  // nothing half loaded.
  return bind::make_box(strategy_spec_type(),
                        SpecHolder{std::move(*parsed), std::vector<std::string>(picks.begin(), picks.end())});
}

PyMethodDef methods[] = {
    bind::fast_method<spec_run_method>("run", kSpecRunDoc),
    bind::fast_method<spec_run_resumable_method>("run_resumable", kRunResumableDoc),
    bind::fast_method<spec_warm_up_method>("warm_up", kWarmUpDoc),
    bind::fast_method<spec_evaluate_method>("evaluate", kSpecEvaluateDoc),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter, which makes assignment from Python raise
// AttributeError.
PyGetSetDef getset[] = {
    {"kind", &bind::getter_entry<get_kind>, nullptr,
     "The document's kind: \"single\", \"pairs\", \"basket\", \"multi\" or \"portfolio\".", nullptr},
    {"meta", &bind::getter_entry<get_meta>, nullptr,
     "The document's `meta:` as Python data (a new object on every read), or None.", nullptr},
    {"reads", &bind::getter_entry<get_reads>, nullptr,
     "The symbols the document names through an explicit `!pick { symbol: ... }`, sorted, each once.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No traverse or clear slot is given and the type lacks the GC flag, so a SpecHolder that came to
// hold Python references could form cycles the collector never sees.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A loaded strategy document of one of the five kinds (single, pairs, basket,\nmulti, portfolio), "
                    "made by `load_spec` and never changed afterwards.\n\n`run` drives it against a wallet, "
                    "`evaluate` reduces a paper run to the full\nmetrics document. A strategy is built afresh on every "
                    "call, so several threads\nmay use one document at once.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<SpecHolder>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// With instantiation disallowed, calling StrategySpec() raises TypeError and objects come from
// make_box in load_spec. The size must be that of the box built in that memory.
PyType_Spec spec = {"kavora.StrategySpec", sizeof(bind::Box<SpecHolder>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
bind::OnceCell cell;

// CPython takes the part before `--` as the text signature, which needs the function's name first
// and the blank line after the dashes.
constexpr const char kLoadDoc[] =
    "load_spec(text, *, params=None, base_dir=None, kind=\"auto\", imports=True, import_root=None)\n--\n\n"
    "Load a YAML strategy document into a `StrategySpec`.\n\n"
    "`params` binds the document's `!param` placeholders by name. `kind` is one of\n"
    "\"auto\" (decided from the document's top-level keys), \"single\", \"pairs\",\n"
    "\"basket\", \"multi\" or \"portfolio\"; only `kind=\"single\"` splices the default\n"
    "root into a document written without `root:`. `!import` paths resolve\n"
    "against `base_dir` (default \".\") and may not leave `import_root` (default:\n"
    "`base_dir`), links resolved; `imports=False` refuses every `!import` and\n"
    "opens no file.\n\n"
    "Raises SpecError (\"loading strategy: ...\", \"parsing {kind} strategy: ...\") for a\n"
    "document that cannot be read, ValueError for an unknown `kind`.";

}  // namespace strategy_spec_detail

// The first call makes the type and later ones return that same object, which the instance checks
// compare against.
PyTypeObject* strategy_spec_type() {
  return reinterpret_cast<PyTypeObject*>(
      strategy_spec_detail::cell.get([] { return bind::make_heap_type(&strategy_spec_detail::spec); }));
}

PyMethodDef load_spec_def =
    bind::fast_method<strategy_spec_detail::load_spec>("load_spec", strategy_spec_detail::kLoadDoc);

}  // namespace kavora::py::spec
