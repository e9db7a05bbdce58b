/*
 * Exposes a bar of several assets to Python as an ordered, dict-like collection of tagged atoms.
 * Reads turn the Python key into a Selector, look it up with find and wrap a copy of the result;
 * writes check the atom, coerce the key, then change the snapshot. The entry points share one
 * borrow flag per object, taken shared by readers and exclusively by push and assign. Unlike a
 * dict, it may hold several entries under one tag, so pickling goes through a list of pairs and
 * rebuild_snapshot rather than through a mapping.
 */
#include "classes/snapshot.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/atom.hpp"
#include "classes/frame_bars.hpp"
#include "classes/selector.hpp"
#include "classes/snapshots.hpp"

namespace kavora::py::classes {

using bind::Ref;
using market::Selector;

namespace snapshot_detail {

// Unchecked cast: the object must already be known to be a Snapshot.
Snapshot& snap_of(PyObject* self) { return bind::value_of<Snapshot>(self); }
bind::BorrowFlag& flag_of(PyObject* self) { return bind::box_of<Snapshot>(self)->borrow; }

// No argument is required, so the parsed slot is null when mapping is left out.
constexpr bind::Params<1> kNew{"Snapshot", {"mapping"}, 0};

// An omitted mapping and an explicit None both give an empty snapshot. Otherwise extract_snapshot
// accepts another Snapshot or a dict and raises TypeError for anything else.
Ref make(PyTypeObject* type, PyObject* mapping) {
  if (!mapping || mapping == Py_None) return bind::make_box(type, Snapshot());
  return bind::make_box(type, classes::extract_snapshot(mapping));
}

// The tp_new route, taking an argument tuple and a keyword dict. It and snapshot_call both end in
// make, so the two ways of calling the type cannot drift apart.
Ref snapshot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return make(type, kNew.tuple(args, kwargs)[0]);
}

// The route for a direct call of the type, with arguments in a C array; snapshot_type installs it.
Ref snapshot_call(PyTypeObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return make(type, kNew.one(args, nargs, kwnames));
}

// The pointer leads into the snapshot's own entries, so call this while the borrow that covered
// the lookup is still held.
Ref atom_or_none(const market::Atom* a) { return a ? wrap_atom(*a) : bind::none(); }

constexpr bind::Params<1> kGet{"Snapshot.get", {"key"}, 1};
constexpr bind::Params<1> kFind{"Snapshot.find", {"query"}, 1};

// A key that matches no entry gives None, where subscript raises KeyError. When several entries
// match, the first inserted one is returned.
Ref get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::SharedBorrow borrow(flag_of(self));
  auto a = kGet.fast(args, nargs, kwnames);
  return atom_or_none(snap_of(self).find(coerce_selector(a[0])));
}

Ref find(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::SharedBorrow borrow(flag_of(self));
  auto a = kFind.fast(args, nargs, kwnames);
  return atom_or_none(snap_of(self).find(coerce_selector(a[0])));
}

// The selector is kept in a variable because a miss needs it again: the KeyError carries its debug
// text, which shows how the key was understood rather than the object passed in.
Ref subscript(PyObject* self, PyObject* key) {
  bind::SharedBorrow borrow(flag_of(self));
  Selector sel = coerce_selector(key);
  const market::Atom* atom = snap_of(self).find(sel);
  if (!atom) {
    Ref msg = bind::py_str(sel.debug());
    PyErr_SetObject(PyExc_KeyError, msg.get());
    bind::throw_error_set();
  }
  return wrap_atom(*atom);
}

// Follows the same coercion and matching as get, so a key is in the snapshot exactly when a lookup
// with it finds an entry.
bool contains(PyObject* self, PyObject* key) {
  bind::SharedBorrow borrow(flag_of(self));
  return snap_of(self).find(coerce_selector(key)) != nullptr;
}

// Returns a reference into the Python object, not a copy, so it is good only while that object is
// alive. The callers below use it while their arguments are still held.
const market::Atom& atom_arg(PyObject* obj) {
  if (!is_atom(obj)) bind::raise_wrong_type(obj, "Atom", "atom");
  return atom_value(obj);
}

constexpr bind::Params<2> kPush{"Snapshot.push", {"key", "atom"}, 2};

// Both arguments are checked before the snapshot is touched, so a bad atom or key leaves it
// unchanged. The atom comes first: if both are wrong, its error is the one raised.
Ref push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind::ExclusiveBorrow borrow(flag_of(self));
  auto a = kPush.fast(args, nargs, kwnames);
  const market::Atom& atom = atom_arg(a[1]);
  Selector sel = coerce_selector(a[0]);
  snap_of(self).push(std::move(sel.symbol), std::move(sel.stream), atom);
  return bind::none();
}

// Python uses this one slot for both snap[key] = atom and del snap[key], passing a null value for
// the deletion. That case must be turned away before atom_arg looks at the value.
void assign(PyObject* self, PyObject* key, PyObject* value) {
  if (!value) bind::raise(PyExc_NotImplementedError, "can't delete item");
  bind::ExclusiveBorrow borrow(flag_of(self));
  const market::Atom& atom = atom_arg(value);
  Selector sel = coerce_selector(key);
  snap_of(self).assign(sel, atom);
}

// The list is created at full length and filled by index, so the loop must yield exactly size()
// entries. Callers hold the borrow, which keeps the size and the entries steady meanwhile.
Ref keys_of(const Snapshot& s) {
  Ref list = bind::new_list(static_cast<Py_ssize_t>(s.size()));
  Py_ssize_t i = 0;
  for (const auto& e : s) bind::list_set(list.get(), i++, wrap_selector(Selector{e.symbol, e.stream}));
  return list;
}

Ref keys(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return keys_of(snap_of(self));
}

// Walks the entries in the same order as keys_of, so position i here belongs to key i there,
// duplicates included.
Ref values(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  const Snapshot& s = snap_of(self);
  Ref list = bind::new_list(static_cast<Py_ssize_t>(s.size()));
  Py_ssize_t i = 0;
  for (const auto& e : s) bind::list_set(list.get(), i++, wrap_atom(e.atom));
  return list;
}

// Takes the snapshot rather than the Python object, leaving the borrow to the caller, as keys_of
// does.
Ref items_of(const Snapshot& s) {
  Ref list = bind::new_list(static_cast<Py_ssize_t>(s.size()));
  Py_ssize_t i = 0;
  for (const auto& e : s)
    bind::list_set(list.get(), i++, bind::tuple_of({wrap_selector(Selector{e.symbol, e.stream}), wrap_atom(e.atom)}));
  return list;
}

Ref items(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return items_of(snap_of(self));
}

// Iterates over a list of keys taken up front. The borrow ends when keys returns, so a loop body
// may push to the snapshot; the running loop does not see the new entries.
Ref iter(PyObject* self) {
  Ref list = keys(self);
  return bind::check(PyObject_GetIter(list.get()));
}

// Counts entries, not distinct tags: two pushes under one key give a length of 2.
Py_ssize_t snapshot_len(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return static_cast<Py_ssize_t>(snap_of(self).size());
}

Ref is_empty(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  return bind::py_bool(snap_of(self).empty());
}

// There are three outcomes: an error holding the number of candidates, a null pointer when there
// is none, and a pointer to the only one. With two candidates the message reads "carries 2
// priceable series".
Ref sole_atom(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  auto r = snap_of(self).sole_atom_or_err();
  if (!r)
    bind::raise_value_error(fmt::format(
        "sole_atom: this snapshot carries {} priceable series, so there is no single one to unpack. Name the one "
        "you want with `pick(symbol)`, or use `any_atom()` if any entry will do (calendar reads, which only touch "
        "the shared timestamp).",
        r.error()));
  // Success can still mean a null pointer, which becomes None.
  return atom_or_none(*r);
}

// Lists only the selectors, in insertion order and with duplicates repeated; the atoms are left
// out.
Ref repr(PyObject* self) {
  bind::SharedBorrow borrow(flag_of(self));
  std::string out = "Snapshot(keys=[";
  bool first = true;
  for (const auto& e : snap_of(self)) {
    if (!first) out += ", ";
    first = false;
    out += selector_repr_text(Selector{e.symbol, e.stream});
  }
  out += "])";
  return bind::py_str(out);
}

// Returns the (callable, arguments) pair that pickle and copy expect; unpickling then calls
// _rebuild_snapshot(list). The function is looked up by name on the kavora module, so it must stay
// reachable there under that name. No borrow is taken here because items takes its own.
Ref reduce(PyObject* self) {
  Ref list = items(self);
  Ref fn = bind::getattr(bind::import("kavora").get(), "_rebuild_snapshot");
  return bind::tuple_of({fn, bind::tuple_of({list})});
}

constexpr bind::Params<1> kFromFrames{"Snapshot.from_frames", {"frames"}, 1};

// A class method, so the first argument is the type, which is not needed: the result is a list of
// snapshots, not an instance built from it.
Ref from_frames(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return snapshots_from_frames(kFromFrames.one(args, nargs, kwnames));
}

// from_frames is written out by hand because it needs METH_CLASS in its flags. The table must
// outlive the type, whose method descriptors point into it.
PyMethodDef methods[] = {
    bind::fast_method<get>(
        "get", "get($self, key)\n--\n\nNon-raising variant of `snap[key]` \xe2\x80\x94 returns `None` on a miss."),
    bind::fast_method<find>("find",
                            "find($self, query)\n--\n\n"
                            "Non-raising find: returns the first atom whose tag matches `query`,\n"
                            "or `None`."),
    bind::fast_method<push>("push",
                            "push($self, key, atom)\n--\n\n"
                            "Append `atom` under `key`. `key` supplies the `(symbol, freq)` tag and may be\n"
                            "any selector-coercible value: a `Selector`, a `str` symbol, a `Frequency`,\n"
                            "or a `(symbol, stream)` tuple. Duplicates are allowed \xe2\x80\x94 later reads\n"
                            "return the first-inserted match; item assignment (`snap[key] = atom`) is\n"
                            "the deduplicating write."),
    bind::noargs_method<keys>("keys",
                              "keys($self)\n--\n\n"
                              "The list of `(symbol, freq)` selectors present in this snapshot, in\n"
                              "insertion order. Duplicates on the same tag surface as multiple\n"
                              "selectors with the same fields."),
    bind::noargs_method<values>("values",
                                "values($self)\n--\n\n"
                                "Every atom in this snapshot, in insertion order \xe2\x80\x94 the `values()` half of\n"
                                "the mapping shape `keys()` starts."),
    bind::noargs_method<items>("items",
                               "items($self)\n--\n\n"
                               "`(selector, atom)` pairs, in insertion order \xe2\x80\x94 so `dict(snapshot.items())`\n"
                               "and `for sel, atom in snapshot.items()` work."),
    bind::noargs_method<is_empty>("is_empty", "is_empty($self)\n--\n\nTrue if this snapshot carries no assets."),
    bind::noargs_method<sole_atom>("sole_atom",
                                   "sole_atom($self)\n--\n\n"
                                   "The sole atom of this snapshot that carries a candle, or `None` when none\n"
                                   "does (an empty snapshot included). When several entries carry one this\n"
                                   "raises `ValueError` \xe2\x80\x94 the same ambiguity the no-argument `pick()`\n"
                                   "refuses \xe2\x80\x94 a `ValueError` you can catch rather than an uncatchable\n"
                                   "internal failure."),
    PyMethodDef{"from_frames",
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind::fast_entry<from_frames>)),
                METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
                "from_frames($type, frames)\n--\n\n"
                "The bars of a run, made from frames of candle columns: a list of\n"
                "snapshots, one per row, each holding one entry per frame in the order\n"
                "`frames` gives them. `frames` maps a key (a symbol, or any snapshot\n"
                "key) to a pandas or polars DataFrame or a dict of OHLCV columns, read\n"
                "as `Strategy.run` reads one (`close` required; a missing open, high or\n"
                "low is the close, a missing volume 0). A frame with a `time` column (or\n"
                "a DatetimeIndex) stamps its atoms with those times, in milliseconds\n"
                "rounded down; numbers are taken as milliseconds. Frames that carry\n"
                "times are aligned on them: one snapshot per distinct time, in order,\n"
                "a frame without a row at that time absent from it; a time repeated or\n"
                "out of order within a frame is refused. Frames without times are\n"
                "paired by row and must have as many rows as the first.\n\n"
                "    bars = ta.Snapshot.from_frames({\"BTC\": btc, \"ETH\": eth})\n"
                "    report = spec.run(wallet, bars)"},
    bind::noargs_method<reduce>("__reduce__",
                                "__reduce__($self)\n--\n\n"
                                "Rebuild by replaying `push` over `items()`.\n\n"
                                "Deliberately **not** the `Snapshot(mapping)` constructor: a snapshot may\n"
                                "legitimately carry two entries under one tag \xe2\x80\x94 the same symbol at two\n"
                                "cadences \xe2\x80\x94 and routing those through a `dict` would silently collapse\n"
                                "them. `push` keeps duplicates and insertion order, so the round-trip is\n"
                                "exact."),
    {nullptr, nullptr, 0, nullptr},
};

// The first line up to the -- marker is the form CPython parses into the type's text signature, so
// inspect.signature and help depend on its exact layout.
constexpr const char* kDoc =
    "Snapshot(mapping=None)\n--\n\n"
    "A per-bar snapshot of several assets: keyed collection of `Atom`s.\n\n"
    "The multi-asset input frame \xe2\x80\x94 a strategy or cross-asset indicator's\n"
    "`update` is fed one `Snapshot` per bar and the `Pick` leaf projects one\n"
    "asset out by `Selector`. Dict-like: `snap[selector]` reads,\n"
    "`snap[selector] = atom` writes, `selector in snap` tests membership,\n"
    "`len(snap)` counts assets.";

// Without the contains slot, Python would answer "in" by iterating over the selectors and
// comparing each with the key, bypassing the coercion that lets a plain str match. The length slot
// also decides truth, so an empty snapshot is falsy.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<snapshot_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Snapshot>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_iter, bind::slot(&bind::unary_entry<iter>)},
    {Py_mp_subscript, bind::slot(&bind::binary_entry<subscript>)},
    {Py_mp_ass_subscript, bind::slot(&bind::assign_entry<assign>)},
    {Py_mp_length, bind::slot(&bind::len_entry<snapshot_len>)},
    {Py_sq_contains, bind::slot(&bind::contains_entry<contains>)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is not set, so Python code cannot subclass Snapshot, and the immutable flag
// stops attributes from being set on the type.
PyType_Spec spec = {"kavora.Snapshot", sizeof(bind::Box<Snapshot>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

bind::OnceCell cell;

constexpr bind::Params<1> kRebuild{"_rebuild_snapshot", {"items"}, 1};

// The inverse of reduce. It uses push, not assign, so two pairs with the same selector come back
// as two entries in their original order.
Ref rebuild_snapshot(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  Snapshot snap;
  Ref it = bind::check(PyObject_GetIter(a[0]));
  // The index objects are made once and reused for each pair. Going through PyObject_GetItem means
  // a pair may be anything that answers to 0 and 1, not just a tuple.
  Ref zero = bind::py_int(0), one = bind::py_int(1);
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    Ref key = bind::check(PyObject_GetItem(item.get(), zero.get()));
    Ref atom = bind::check(PyObject_GetItem(item.get(), one.get()));
    // atom_value casts unchecked, so the type has to be settled first. If even the type's name
    // cannot be read, the message falls back to <unknown>.
    if (!is_atom(atom.get())) {
      std::string got;
      if (!bind::type_name(atom.get(), got)) got = "<unknown>";
      bind::raise_type_error(fmt::format("'{}' object cannot be converted to 'Atom'", got));
    }
    Selector sel = coerce_selector(key.get());
    snap.push(std::move(sel.symbol), std::move(sel.stream), atom_value(atom.get()));
  }
  // PyIter_Next returns null both at the end and on failure; only a pending exception tells them
  // apart. Without this test a failing iterator would yield a truncated snapshot as if it were
  // complete.
  if (PyErr_Occurred()) bind::throw_error_set();
  return wrap_snapshot(std::move(snap));
}

}  // namespace snapshot_detail

// The name given here has to match the one reduce looks up and the one in kRebuild, which is used
// for argument parsing.
PyMethodDef rebuild_snapshot_def = bind::fast_method<snapshot_detail::rebuild_snapshot>(
    "_rebuild_snapshot",
    "_rebuild_snapshot(items)\n--\n\n"
    "Rebuild a `Snapshot` from `(selector, atom)` pairs, preserving\n"
    "duplicates and insertion order.");

// Built on the first call and reused afterwards. The second argument supplies the array-based
// constructor beside the tp_new in the slots.
PyTypeObject* snapshot_type() {
  return reinterpret_cast<PyTypeObject*>(snapshot_detail::cell.get([] {
    return bind::make_heap_type(&snapshot_detail::spec, &bind::call_new_entry<snapshot_detail::snapshot_call>);
  }));
}

// The return value is copied before the borrow is released, so the caller gets a consistent
// snapshot to use without holding the flag. The argument must be a Snapshot; nothing here checks
// it.
Snapshot snapshot_value(PyObject* o) {
  bind::SharedBorrow borrow(snapshot_detail::flag_of(o));
  return snapshot_detail::snap_of(o);
}

Ref wrap_snapshot(Snapshot s) { return bind::make_box(snapshot_type(), std::move(s)); }

}  // namespace kavora::py::classes
