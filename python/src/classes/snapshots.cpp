#include "classes/snapshots.hpp"

#include "bind/convert.hpp"
#include "bind/error.hpp"
#include "classes/selector.hpp"
#include "classes/snapshot.hpp"
#include "convert/columns.hpp"
#include "classes/extract_atom.hpp"
#include "util/stop.hpp"

namespace kavora::py::classes {

using bind::Ref;

Symbol SymbolInterner::intern(std::string_view text) {
  auto it = map_.find(text);
  if (it != map_.end()) return it->second;
  Symbol s(text);
  map_.emplace(std::string(text), s);
  return s;
}

namespace snapshots_detail {

template <class MakeSymbol>
Snapshot extract_snapshot_with(PyObject* obj, MakeSymbol&& make_symbol) {
  if (classes::is_snapshot(obj)) return classes::snapshot_value(obj);
  if (!PyDict_Check(obj))
    bind::raise_type_error("this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]");
  Snapshot snap;
  const Py_ssize_t size = PyDict_Size(obj);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    if (PyDict_Size(obj) != size) stop("dictionary changed size during iteration");
    ++seen;
    market::Atom atom = extract_atom(v.get());
    std::string_view text;
    if (PyUnicode_Check(k.get()) && bind::str_view(k.get(), text)) {
      snap.push(make_symbol(text), std::nullopt, std::move(atom));
    } else {
      market::Selector sel = classes::coerce_selector(k.get());
      snap.push(std::move(sel.symbol), std::move(sel.stream), std::move(atom));
    }
  }
  if (PyDict_Size(obj) != size) stop("dictionary changed size during iteration");
  if (seen != size) stop("dictionary keys changed during iteration");
  return snap;
}

}  // namespace snapshots_detail

Snapshot extract_snapshot(PyObject* obj) {
  return snapshots_detail::extract_snapshot_with(obj, [](std::string_view t) { return market::symbol(t); });
}

Snapshot extract_snapshot_interned(PyObject* obj, SymbolInterner& interner) {
  return snapshots_detail::extract_snapshot_with(obj, [&](std::string_view t) { return interner.intern(t); });
}

namespace snapshots_detail {

// The list's items a few places ahead of the one converted are fetched
// into the cache in stages: the object, then the snapshot's body (its
// address held in the object), then the body's first entry (its address
// held in the body), each stage on what the one before fetched.
constexpr Py_ssize_t kFetchObject = 24;
constexpr Py_ssize_t kFetchBody = 12;
constexpr Py_ssize_t kFetchEntries = 4;

void fetch_list_ahead(PyObject* list, Py_ssize_t i) noexcept {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (i + kFetchObject < n) __builtin_prefetch(PyList_GET_ITEM(list, i + kFetchObject));
  PyTypeObject* type = snapshot_type();
  if (i + kFetchBody < n) {
    PyObject* o = PyList_GET_ITEM(list, i + kFetchBody);
    if (Py_IS_TYPE(o, type)) __builtin_prefetch(&bind::value_of<Snapshot>(o).entries());
  }
  if (i + kFetchEntries < n) {
    PyObject* o = PyList_GET_ITEM(list, i + kFetchEntries);
    if (Py_IS_TYPE(o, type)) {
      const char* at = reinterpret_cast<const char*>(bind::value_of<Snapshot>(o).entries().data());
      for (std::size_t off = 0; off < sizeof(snapshot::Entry); off += 64) __builtin_prefetch(at + off);
    }
  }
}

std::vector<Snapshot> convert_sequence(PyObject* obj, SnapshotReader* reader) {
  SymbolInterner interner;
  if (PyList_CheckExact(obj)) {
    // A list is read by index as its iterator reads it (its length asked
    // again before every item), fetching ahead.
    std::vector<Snapshot> out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
    PyTypeObject* snapshot = snapshot_type();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      fetch_list_ahead(obj, i);
      PyObject* o = PyList_GET_ITEM(obj, i);
      if (Py_IS_TYPE(o, snapshot)) {
        // Copying a Snapshot runs no Python code, so the list keeps the
        // object alive throughout, and the borrow flag is only looked at
        // (the object's memory is read, not written).
        bind::BorrowFlag& flag = snapshot_borrow(o);
        if (flag.state < 0) bind::SharedBorrow refused(flag);  // raises
        out.push_back(bind::value_of<Snapshot>(o));
      } else {
        Ref item = Ref::borrow(o);
        out.push_back(extract_snapshot_interned(item.get(), interner));
      }
      if (reader) reader->read(out.size() - 1, out.back());
    }
    return out;
  }
  PyObject* it = PyObject_GetIter(obj);
  if (!it) {
    bind::discard_error();
    bind::raise_type_error("snapshot-rooted feed(): expected an iterable of Snapshot (or dict) values");
  }
  Ref iter = Ref::steal(it);
  std::vector<Snapshot> out;
  // A tuple says how long it is: one allocation, no moves.
  if (PyTuple_CheckExact(obj)) out.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(obj)));
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(raw);
    out.push_back(extract_snapshot_interned(item.get(), interner));
    if (reader) reader->read(out.size() - 1, out.back());
  }
  if (PyErr_Occurred()) bind::throw_error_set();
  return out;
}

}  // namespace snapshots_detail

std::vector<Snapshot> snapshots_from_sequence(PyObject* obj) {
  return snapshots_detail::convert_sequence(obj, nullptr);
}

std::vector<Snapshot> snapshots_from_sequence(PyObject* obj, SnapshotReader& reader) {
  return snapshots_detail::convert_sequence(obj, &reader);
}

std::vector<Snapshot> single_snapshots_from_frame(PyObject* frame, const Symbol& symbol) {
  convert::CandleColumns cols = convert::columns_from_frame(frame);
  std::vector<Snapshot> out;
  out.reserve(cols.rows());
  for (std::size_t i = 0; i < cols.rows(); ++i) {
    Snapshot s;
    s.push(symbol, std::nullopt, market::Atom::of_candle(cols.candle_at(i)));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavora::py::classes
