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

Symbol SymbolInterner::intern_key(PyObject* key, std::string_view text) {
  if (key == last_key_.get()) return last_;
  Symbol made = intern(text);
  last_ = made;
  last_key_ = Ref::borrow(key);  // the old key's release may run Python code
  return made;
}

namespace snapshots_detail {

// The symbol of a str key of one bar: that of the previous bar's key when
// the key is the same object (held, so that its address names its text),
// else a new one. Guarded by the interpreter lock; never destroyed, as
// symbols may outlive any order of destruction at exit.
struct LastKey {
  PyObject* key = nullptr;
  Symbol symbol;
};

Symbol plain_symbol(PyObject* key, std::string_view text) {
  static auto* const last = new LastKey();
  if (key == last->key) return last->symbol;
  Symbol made = market::symbol(text);
  // The slot is filled before the old key goes: its release may run Python
  // code (a str subclass's finaliser) that makes symbols of its own.
  PyObject* old = last->key;
  Py_INCREF(key);
  last->key = key;
  last->symbol = made;
  Py_XDECREF(old);
  return made;
}

template <class MakeSymbol>
Snapshot extract_snapshot_with(PyObject* obj, MakeSymbol&& make_symbol) {
  if (classes::is_snapshot(obj)) return classes::snapshot_value(obj);
  if (!PyDict_Check(obj))
    bind::raise_type_error("this indicator consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]");
  const Py_ssize_t size = PyDict_Size(obj);
  Snapshot out = Snapshot::with_room(static_cast<std::size_t>(size));
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    if (PyDict_Size(obj) != size) stop("dictionary changed size during iteration");
    ++seen;
    market::Atom atom = extract_atom(v.get());
    std::string_view text;
    if (PyUnicode_Check(k.get()) && bind::str_view(k.get(), text)) {
      out.emplace(make_symbol(k.get(), text), std::nullopt, std::move(atom));
    } else {
      market::Selector sel = classes::coerce_selector(k.get());
      out.emplace(std::move(sel.symbol), std::move(sel.stream), std::move(atom));
    }
  }
  if (PyDict_Size(obj) != size) stop("dictionary changed size during iteration");
  if (seen != size) stop("dictionary keys changed during iteration");
  return out;
}

}  // namespace snapshots_detail

Snapshot extract_snapshot(PyObject* obj) {
  return snapshots_detail::extract_snapshot_with(obj, [](PyObject* key, std::string_view t) {
    return snapshots_detail::plain_symbol(key, t);
  });
}

Snapshot extract_snapshot_interned(PyObject* obj, SymbolInterner& interner) {
  return snapshots_detail::extract_snapshot_with(obj, [&](PyObject* key, std::string_view t) {
    return interner.intern_key(key, t);
  });
}

namespace snapshots_detail {

Snapshot other_item(PyObject* o, SymbolInterner& interner) {
  if (Py_IS_TYPE(o, snapshot_type())) bind::SharedBorrow refused(snapshot_borrow(o));  // raises
  Ref item = Ref::borrow(o);
  return extract_snapshot_interned(item.get(), interner);
}

std::vector<Snapshot> from_iterable(PyObject* obj, ReadBar read, void* context) {
  PyObject* it = PyObject_GetIter(obj);
  if (!it) {
    bind::discard_error();
    bind::raise_type_error("snapshot-rooted feed(): expected an iterable of Snapshot (or dict) values");
  }
  Ref iter = Ref::steal(it);
  SymbolInterner interner;
  std::vector<Snapshot> out;
  while (PyObject* raw = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(raw);
    out.push_back(extract_snapshot_interned(item.get(), interner));
    read(context, out.size() - 1, out.back());
  }
  if (PyErr_Occurred()) bind::throw_error_set();
  return out;
}

// No reader: the bars alone.
struct NoReader {
  void read(std::size_t, const Snapshot&) noexcept {}
};

}  // namespace snapshots_detail

std::vector<Snapshot> snapshots_from_sequence(PyObject* obj) {
  snapshots_detail::NoReader none;
  return snapshots_from_sequence(obj, none);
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
