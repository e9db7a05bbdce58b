/*
 * Wraps a partial (symbol, stream) key as a hashable, read-only Python type and turns looser
 * Python keys into the same engine value. Construction, matching and comparison all pass their
 * arguments through the coercion functions near the end, so a str, a Frequency or a tuple is
 * interpreted the same way in each. An absent field is an empty optional in C++ and None in
 * Python. A few helpers for other binding code, covering overlay type errors and iteration over
 * strings, follow the coercions.
 */
#include "classes/selector.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/frequency.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::Frequency;
using market::Selector;
using market::StreamId;
using market::Symbol;

namespace selector_detail {

constexpr const char* kSelectorKeys =
    "Snapshot keys must be a Selector, a str (symbol), a Frequency, or a (symbol, stream) tuple";
constexpr const char* kStreamExpected = "expected a str stream id (e.g. \"1h\", \"dollar-1e6\") or a Frequency";
constexpr const char* kFrequencyExpected = "expected a Frequency or a str token (e.g. \"1h\", \"1d\")";

// The trailing 0 is the number of required arguments, so Selector() is legal and leaves both
// fields absent.
constexpr bind::Params<2> kNew{"Selector", {"symbol", "stream"}, 0};

// The symbol has to be a str, while the stream goes through coerce_stream and may also be a
// Frequency.
Ref selector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  Selector s;
  if (a.given(0)) s.symbol = Symbol(bind::to_str(a[0], "symbol"));
  if (a.given(1)) s.stream = coerce_stream(a[1]);
  return bind::make_box(type, std::move(s));
}

Ref get_symbol(PyObject* self) {
  const Selector& s = selector_value(self);
  return s.symbol ? bind::py_str(s.symbol->text()) : bind::none();
}

// Returns text even if the stream was given as a Frequency, because the selector stores only the
// stream id.
Ref get_stream(PyObject* self) {
  const Selector& s = selector_value(self);
  return s.stream ? bind::py_str(s.stream->text()) : bind::none();
}

Ref is_empty(PyObject* self) {
  const Selector& s = selector_value(self);
  return bind::py_bool(!s.symbol && !s.stream);
}

constexpr bind::Params<1> kMatches{"Selector.matches", {"entry"}, 1};

// The roles are not symmetric: self is the query and the argument is the tag. A query with only
// symbol "BTC" matches the entry ("BTC", "1h"), but a query with both fields doesn't match the
// entry "BTC", which has no stream to compare. An entry that can't be coerced raises instead of
// returning False.
Ref matches(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kMatches.fast(args, nargs, kwnames);
  Selector e = coerce_selector(a[0]);
  return bind::py_bool(selector_value(self).matches(e.symbol, e.stream));
}

// The arguments are in the order the constructor takes them, and each is a str or None, so a
// pickled selector doesn't depend on the Frequency class.
Ref reduce(PyObject* self) {
  Ref args = bind::tuple_of({get_symbol(self), get_stream(self)});
  return bind::tuple_of({Ref::borrow(reinterpret_cast<PyObject*>(selector_type())), args});
}

Ref repr(PyObject* self) { return bind::py_str(selector_repr_text(selector_value(self))); }

Py_hash_t hash(PyObject* self) { return selector_hash(selector_value(self)); }

// Ordering operators return NotImplemented, which leaves Python to raise TypeError. For equality
// the other side is coerced first, so Selector("BTC") == "BTC" is True.
Ref compare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) return bind::not_implemented();
  bool equal = false;
  try {
    equal = selector_value(self) == coerce_selector(other);
  } catch (const bind::ErrorSet&) {
    // An operand that can't be a selector, such as 5, simply compares unequal. The pending Python
    // error must be cleared, because returning a result with an error still set makes the
    // interpreter raise SystemError.
    bind::discard_error();
    equal = false;
  }
  return bind::py_bool(op == Py_EQ ? equal : !equal);
}

PyMethodDef methods[] = {
    bind::noargs_method<is_empty>("is_empty",
                                  "is_empty($self)\n--\n\nTrue when both fields are `None` \xe2\x80\x94 the "
                                  "`Pick` no-query case."),
    bind::fast_method<matches>("matches",
                               "matches($self, entry)\n--\n\n"
                               "Match this selector as a **query** against a `(symbol, stream)` entry\n"
                               "tag: each `None` field on the query is a wildcard; a `Some` field\n"
                               "must equal the entry's value. `entry` accepts a `Selector` (its\n"
                               "fields are used as the tag) or a `(str | None, Frequency | str |\n"
                               "None)` tuple."),
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both fields read-only, which keeps a selector's hash stable while it
// serves as a dict key.
PyGetSetDef getset[] = {
    {"symbol", &bind::getter_entry<get_symbol>, nullptr, nullptr, nullptr},
    {"stream", &bind::getter_entry<get_stream>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kDoc =
    "Selector(symbol=None, stream=None)\n--\n\n"
    "A **selector**: a partial key naming *which* asset in a `Snapshot` a\n"
    "`Pick` should read. Symbol and frequency are both optional;\n"
    "an empty selector is legal and stands for the `Pick` no-query,\n"
    "single-entry-unpack path.\n\n"
    "Coerced automatically from a Python `str` (symbol only), from a\n"
    "`Frequency` (stream only), from a `(str, Frequency | str | None)` tuple, and\n"
    "from a `dict` \xe2\x80\x94 so `ta.Snapshot({\"BTC\": ...})` and\n"
    "`ta.Snapshot({ta.Selector(symbol=\"BTC\", stream=\"1h\"): ...})` both work.";

// Hash and comparison are supplied together: CPython doesn't inherit a hash for a type that
// defines only the comparison, and selectors would then be unhashable.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<selector_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Selector>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_hash, bind::slot(&bind::hash_entry<hash>)},
    {Py_tp_richcompare, bind::slot(&bind::compare_entry<compare>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"kavora.Selector", sizeof(bind::Box<Selector>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

bind::OnceCell cell;

// Writes a presence marker before the text, so an absent field and an empty string hash different
// input. The closing 0xFF, a byte that can't occur in UTF-8, marks where the text ends and keeps
// neighbouring fields apart.
void hash_field(hash::SipHasher13& h, const std::string* text) {
  if (!text) {
    h.write_u64(0);
    return;
  }
  h.write_u64(1);
  h.write(text->data(), text->size());
  h.write_u8(0xFF);
}

}  // namespace selector_detail

PyTypeObject* selector_type() {
  return reinterpret_cast<PyTypeObject*>(
      selector_detail::cell.get([] { return bind::make_heap_type(&selector_detail::spec); }));
}

Ref wrap_selector(Selector s) { return bind::make_box(selector_type(), std::move(s)); }

// Prints only the fields that are set, so the output reads as a constructor call with those same
// keywords.
std::string selector_repr_text(const Selector& s) {
  if (s.symbol && s.stream)
    return fmt::format("Selector(symbol={}, stream={})", text::debug_str(s.symbol->text()),
                       text::debug_str(s.stream->text()));
  if (s.symbol) return fmt::format("Selector(symbol={})", text::debug_str(s.symbol->text()));
  if (s.stream) return fmt::format("Selector(stream={})", text::debug_str(s.stream->text()));
  return "Selector()";
}

// Field order is part of the hash. Symbol "1h" alone feeds 1, "1h", 0xFF, 0, while stream "1h"
// alone feeds 0, 1, "1h", 0xFF. Any field added to equality has to be considered here too, since
// equal selectors must hash alike.
Py_hash_t selector_hash(const Selector& s) noexcept {
  hash::SipHasher13 h(0, 0);
  selector_detail::hash_field(h, s.symbol ? &s.symbol->text() : nullptr);
  selector_detail::hash_field(h, s.stream ? &s.stream->text() : nullptr);
  return python_hash(h.finish());
}

// Tries the exact types first, then str, then a two-item tuple that starts with a str. Whatever
// falls through, including a str whose text can't be read, ends in the TypeError at the bottom.
Selector coerce_selector(PyObject* obj) {
  if (is_selector(obj)) return selector_value(obj);
  if (is_frequency(obj)) return Selector::by_stream(StreamId(frequency_value(obj)));
  std::string_view text;
  if (PyUnicode_Check(obj)) {
    if (bind::str_view(obj, text)) return Selector::by_symbol(Symbol(text));
  } else if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 2) {
    PyObject* first = PyTuple_GET_ITEM(obj, 0);
    PyObject* second = PyTuple_GET_ITEM(obj, 1);
    if (bind::str_view(first, text)) {
      Selector s;
      // None in second place means no stream. A bad stream value raises coerce_stream's own
      // message, which names the stream instead of the whole key.
      if (second != Py_None) s.stream = coerce_stream(second);
      s.symbol = Symbol(text);
      return s;
    }
  }
  bind::raise_type_error(selector_detail::kSelectorKeys);
}

// A str is taken as it is without being parsed as a frequency, so ids such as "dollar-1e6" are
// accepted.
StreamId coerce_stream(PyObject* obj) {
  if (is_frequency(obj)) return StreamId(frequency_value(obj));
  std::string_view text;
  if (bind::str_view(obj, text)) return StreamId(text);
  bind::raise_type_error(selector_detail::kStreamExpected);
}

// Unlike coerce_stream, this parses the text: a str that is no valid frequency raises ValueError
// with the parser's message, and an object of another type raises TypeError.
Frequency coerce_frequency(PyObject* obj) {
  if (is_frequency(obj)) return frequency_value(obj);
  std::string_view text;
  if (bind::str_view(obj, text)) {
    auto f = Frequency::from_str(text);
    if (!f) bind::raise_value_error(f.error());
    return *f;
  }
  bind::raise_type_error(selector_detail::kFrequencyExpected);
}

// Goes by the type's name, not its identity, so a class from elsewhere that is also named "bool"
// passes.
bool is_python_bool(PyObject* obj) noexcept {
  std::string name;
  return bind::type_name(obj, name) && name == "bool";
}

// If the type's name can't be read, "<unknown>" takes its place so that the message still gives
// the index and the declared type.
void raise_slot_type_error(std::size_t index, market::OverlayType declared, PyObject* value) {
  std::string name;
  if (!bind::type_name(value, name)) name = "<unknown>";
  bind::raise_value_error(fmt::format("overlay value at index {}: schema declared {}, got Python {}", index,
                                      market::overlay_type_name(declared), text::debug_str(name)));
}

// The iterator holds its own reference to the list, so the list outlives the local Ref released on
// return.
Ref iter_over(const std::vector<std::string>& items) {
  Ref list = bind::new_list(static_cast<Py_ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), bind::py_str(items[i]));
  return bind::check(PyObject_GetIter(list.get()));
}

}  // namespace kavora::py::classes
