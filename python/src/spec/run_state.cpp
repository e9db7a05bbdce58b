/*
 * Exposes a saved run to Python as one boxed engine value that is set at construction and only
 * read afterwards. State arrives by two routes: JSON text parsed by the constructor, or an engine
 * state moved in by wrap_run_state after a chunk. The getters, the repr, the comparison and the
 * hash read that one value in place, and the JSON writers share one helper that turns a writer's
 * exception into ValueError. Pickling joins the two ends: it stores the text to_json writes and
 * has the constructor parse it again.
 */
#include "spec/run_state.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/frequency.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace kavora::py::spec {

using bind::Ref;
using kavora::spec::RunState;

namespace run_state_detail {

constexpr bind::Params<1> kNew{"RunState", {"json"}, 1};

// The reference points into the Python object itself, so it holds only while self is alive.
const RunState& held(PyObject* self) { return run_state_value(self); }

// The held values always write; a writer failure is still reported, not thrown through.
template <class F>
Ref written(F&& write) {
  // The Python string is built after the try block, so a failure to create it is not reworded as a
  // serialization error.
  std::string text;
  try {
    text = write();
  } catch (const std::exception& e) {
    bind::raise_value_error(fmt::format("serializing run state: {}", e.what()));
  }
  return bind::py_str(text);
}

// Text that does not parse comes back as an error value, not an exception, and becomes ValueError
// here before an object exists, so there is never a half-filled RunState.
Ref state_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  std::string_view text = bind::to_str(a[0], "json");
  auto state = RunState::from_text(text);
  if (!state) bind::raise_value_error("parsing resume state: " + state.error());
  return bind::make_box(type, std::move(*state));
}

Ref to_json(PyObject* self) {
  return written([&] { return held(self).to_text(); });
}
Ref get_kind(PyObject* self) { return bind::py_str(held(self).kind); }
Ref get_last_bar(PyObject* self) {
  // Tests presence, not value: a last bar at time 0 gives 0, and only an absent one gives None.
  const auto& t = held(self).last_bar;
  return t ? bind::py_int(*t) : bind::none();
}
Ref get_bars_seen(PyObject* self) { return bind::py_uint(held(self).bars_seen); }
Ref get_format_version(PyObject* self) { return bind::py_uint(held(self).format_version); }
Ref get_strategy(PyObject* self) {
  return written([&] { return json::compact(held(self).strategy); });
}
// A null book is written out like the rest, so Python receives the four-letter text null and not
// None.
Ref get_wallet(PyObject* self) {
  return written([&] { return json::compact(held(self).wallet); });
}

Ref repr(PyObject* self) {
  const RunState& s = held(self);
  return bind::py_str(fmt::format("RunState(kind='{}', bars_seen={}, last_bar={})", s.kind, s.bars_seen,
                                  s.last_bar ? std::to_string(*s.last_bar) : std::string("None")));
}

// Unpickling calls RunState(text), so a pickled state passes the same parse as hand-written JSON
// and is refused with the same ValueError.
Ref reduce(PyObject* self) {
  Ref args = bind::tuple_of({to_json(self)});
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(run_state_type())), args});
}

Py_hash_t hash(PyObject* self) { return classes::python_hash(run_state_digest(held(self))); }

// Only == has a meaning; != negates it, and ordering is left to the
// interpreter, which refuses it.
Ref compare(PyObject* self, PyObject* other, int op) {
  // The type test has to come before held(other), which reads the object as a RunState box. With
  // another type, returning NotImplemented lets Python try the other operand and then fall back to
  // identity, so == gives False and raises nothing.
  if (!is_run_state(other) || (op != Py_EQ && op != Py_NE)) return bind::not_implemented();
  const bool equal = held(self) == held(other);
  return bind::py_bool(op == Py_EQ ? equal : !equal);
}

PyMethodDef methods[] = {
    bind::noargs_method<to_json>("to_json",
                                 "to_json($self)\n--\n\n"
                                 "The state as one compact JSON object, its keys in the order format_version, kind,\n"
                                 "last_bar, bars_seen, strategy, wallet: the text to persist between chunks and to\n"
                                 "read back with `RunState(text)`."),
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make these attributes read-only. That matters beyond tidiness, because a state
// used as a dict key must keep its hash.
PyGetSetDef getset[] = {
    {"kind", &bind::getter_entry<get_kind>, nullptr,
     "The document shape the state was captured from: \"single\", \"pairs\", \"basket\", \"multi\" or \"portfolio\".",
     nullptr},
    {"last_bar", &bind::getter_entry<get_last_bar>, nullptr,
     "The time of the last bar processed, in Unix milliseconds (UTC), or None when the bars carried no time.", nullptr},
    {"bars_seen", &bind::getter_entry<get_bars_seen>, nullptr, "The bars the run had seen when the state was taken.",
     nullptr},
    {"format_version", &bind::getter_entry<get_format_version>, nullptr,
     "The version of the state's shape; this build writes and resumes 2.", nullptr},
    {"strategy", &bind::getter_entry<get_strategy>, nullptr,
     "The strategy's saved state as compact JSON text (opaque; parse it to look inside).", nullptr},
    {"wallet", &bind::getter_entry<get_wallet>, nullptr,
     "The paper account's saved book as compact JSON text, or \"null\" for a run on a live wallet.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "RunState(json)\n--\n\n"
    "A persisted run: what `StrategySpec.run_resumable` and `StrategySpec.warm_up` return and take back\n"
    "as `resume=`. It holds the strategy's runtime state and the paper account's book, not the document,\n"
    "which is rebuilt on every resume.\n\n"
    "Read it back from the text `to_json` wrote (or the six-element array form). States are immutable,\n"
    "compare equal when every field is equal (integers and floats inside are never equal), hash over\n"
    "their plain fields and pickle through their JSON text.";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<state_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<RunState>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_hash, bind::slot(&bind::hash_entry<hash>)},
    {Py_tp_richcompare, bind::slot(&bind::compare_entry<compare>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Without the base-type flag Python code cannot subclass RunState, so the type handed to state_new
// is this one.
PyType_Spec spec = {"kavora.RunState", sizeof(bind::Box<RunState>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

// Holds the one type object. The instance checks compare against it, so it must not be built
// twice.
bind::OnceCell cell;

}  // namespace run_state_detail

PyTypeObject* run_state_type() {
  return reinterpret_cast<PyTypeObject*>(
      run_state_detail::cell.get([] { return bind::make_heap_type(&run_state_detail::spec); }));
}

Ref wrap_run_state(RunState state) { return bind::make_box(run_state_type(), std::move(state)); }

// The strategy and wallet are left out, so two states that differ only there share a digest and
// are told apart by ==. A field added here must also take part in ==, or equal states could hash
// differently. The fixed keys give the same digest in every process.
std::uint64_t run_state_digest(const RunState& state) {
  hash::SipHasher13 h(0, 0);
  h.write_u32(state.format_version);
  h.write(state.kind.data(), state.kind.size());
  // The kind has variable length and 0xFF cannot occur in UTF-8 text, so this byte marks where it
  // ends and keeps its bytes from running into bars_seen.
  h.write_u8(0xFF);
  h.write_u64(state.bars_seen);
  // The flag separates no last bar from a bar at time 0: the first writes 0 and stops, the second
  // writes 1 and then 0.
  h.write_u64(state.last_bar ? 1 : 0);
  if (state.last_bar) h.write_i64(*state.last_bar);
  return h.finish();
}

}  // namespace kavora::py::spec
