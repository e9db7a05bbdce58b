#pragma once
// Python bars into engine snapshots: one bar from a Snapshot object or a
// dict, a series from an iterable of such bars, and one-asset snapshots from
// the rows of a frame. Runs with the interpreter lock held.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bind/ref.hpp"
#include "classes/snapshot.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::classes {

// One Symbol per distinct text met during one conversion of a series, so
// repeats share one text allocation and one precomputed hash.
class SymbolInterner {
 public:
  Symbol intern(std::string_view text);
  // The symbol of the str object `key` whose text is `text`: the one made
  // for the previous key when `key` is that very object (a dict display
  // writes the same constant key in every row), else intern(text).
  Symbol intern_key(PyObject* key, std::string_view text);
  std::size_t size() const noexcept { return map_.size(); }

 private:
  bind::Ref last_key_;  // held, so its address names its text
  Symbol last_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Symbol, Hash, std::equal_to<>> map_;
};

// One bar: a Snapshot object (shared, not copied) or a dict of key -> Atom |
// Candle read in the dict's order (a str key is a symbol, any other key goes
// through coerce_selector). Anything else raises TypeError "this indicator
// consumes a Snapshot; pass a Snapshot or a dict[str, Atom|Candle]".
//
// With a fresh Symbol per key (single bars).
Snapshot extract_snapshot(PyObject* obj);
// With symbols from the interner (series).
Snapshot extract_snapshot_interned(PyObject* obj, SymbolInterner& interner);

// Every bar of an iterable of Snapshot objects or dicts, in order.
std::vector<Snapshot> snapshots_from_sequence(PyObject* obj);

namespace snapshots_detail {

// A list's or tuple's items a few places ahead of the one converted are
// fetched into the cache in stages: the object, then the snapshot's body
// (its address held in the object), then the body's first entry (its
// address held in the body), each stage on what the one before fetched
// (the last few items, not).
constexpr Py_ssize_t kFetchObject = 24;
constexpr Py_ssize_t kFetchBody = 12;
constexpr Py_ssize_t kFetchEntries = 4;

// Where item `o`'s body lies, and where its entries lie (null for an
// item that is not a Snapshot object). The fetches themselves are written
// in the loop: a function that only fetches has no effect the compiler
// keeps, and its calls are dropped.
inline const void* body_at(PyObject* o, PyTypeObject* type) noexcept {
  return Py_IS_TYPE(o, type) ? &bind::value_of<Snapshot>(o).entries() : nullptr;
}
inline const char* entries_at(PyObject* o, PyTypeObject* type) noexcept {
  return Py_IS_TYPE(o, type) ? reinterpret_cast<const char*>(bind::value_of<Snapshot>(o).entries().data()) : nullptr;
}

// An item that is not a Snapshot object free to read: the borrow error of
// a mutably borrowed one, or a dict (or an error) converted.
Snapshot other_item(PyObject* o, SymbolInterner& interner);

// Every bar of an iterable that is neither a list nor a tuple, each shown
// to `read(context, index, bar)` once it is appended.
using ReadBar = void (*)(void* context, std::size_t index, const Snapshot& bar);
std::vector<Snapshot> from_iterable(PyObject* obj, ReadBar read, void* context);

// The items of a list or tuple appended to `out` and shown to `reader`;
// `items_of()` is where they lie, asked again before each one.
template <class Reader, class Items>
[[gnu::flatten]] void convert_items(PyObject* obj, std::vector<Snapshot>& out, Reader& reader, SymbolInterner& interner,
                                    Items items_of) {
  PyTypeObject* const type = snapshot_type();
  for (Py_ssize_t i = 0; i < Py_SIZE(obj); ++i) {
    PyObject* const* items = items_of();
    if (i + kFetchObject < Py_SIZE(obj)) [[likely]] {
      __builtin_prefetch(items[i + kFetchObject]);
      __builtin_prefetch(body_at(items[i + kFetchBody], type));
      if (const char* at = entries_at(items[i + kFetchEntries], type))
        for (std::size_t off = 0; off < sizeof(snapshot::Entry); off += 64) __builtin_prefetch(at + off);
    }
    PyObject* o = items[i];
    if (Py_IS_TYPE(o, type) && snapshot_borrow(o).state >= 0) [[likely]] {
      const Snapshot& bar = bind::value_of<Snapshot>(o);
      out.push_back(bar);
      reader.read(static_cast<std::size_t>(i), bar);
    } else {
      out.push_back(other_item(o, interner));
      reader.read(static_cast<std::size_t>(i), out.back());
    }
  }
}

}  // namespace snapshots_detail

// The same, each bar shown to `reader.read(index, bar)` once it is
// appended, while its memory is at hand (one pass over the bars rather
// than one more per reader).
template <class Reader>
std::vector<Snapshot> snapshots_from_sequence(PyObject* obj, Reader& reader) {
  using namespace snapshots_detail;
  if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj)) {
    return from_iterable(
        obj, [](void* r, std::size_t i, const Snapshot& bar) { static_cast<Reader*>(r)->read(i, bar); }, &reader);
  }
  // A list or tuple is read by index as its iterator reads it (a list's
  // length and items asked again before every item, as converting a dict
  // may run Python code), fetching ahead. Copying a Snapshot runs no
  // Python code, so the sequence keeps the object alive throughout, and
  // its borrow flag is only looked at (the object's memory is read, not
  // written).
  SymbolInterner interner;
  std::vector<Snapshot> out;
  out.reserve(static_cast<std::size_t>(Py_SIZE(obj)));
  if (PyList_CheckExact(obj)) {
    convert_items(obj, out, reader, interner, [obj] { return reinterpret_cast<PyListObject*>(obj)->ob_item; });
  } else {
    convert_items(obj, out, reader, interner, [obj] { return reinterpret_cast<PyTupleObject*>(obj)->ob_item; });
  }
  return out;
}

// One one-entry snapshot per row of a frame or dict of candle columns, each
// entry keyed by `symbol` and no stream; atoms carry the candle only.
std::vector<Snapshot> single_snapshots_from_frame(PyObject* frame, const Symbol& symbol);

}  // namespace kavora::py::classes
