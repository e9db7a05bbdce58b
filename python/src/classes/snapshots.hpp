#pragma once
// Python bars into engine snapshots: one bar from a Snapshot object or a
// dict, a series from an iterable of such bars, and one-asset snapshots from
// the rows of a frame. Runs with the interpreter lock held.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bind/ref.hpp"
#include "snapshot/snapshot.hpp"

namespace kavora::py::classes {

// One Symbol per distinct text met during one conversion of a series, so
// repeats share one text allocation and one precomputed hash.
class SymbolInterner {
 public:
  Symbol intern(std::string_view text);
  std::size_t size() const noexcept { return map_.size(); }

 private:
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

// What looks at each bar of a series as it is converted, while its memory
// is at hand (one pass over the bars rather than one more per reader).
class SnapshotReader {
 public:
  virtual void read(std::size_t index, const Snapshot& bar) = 0;

 protected:
  ~SnapshotReader() = default;
};
// The same, each bar shown to `reader` once it is appended.
std::vector<Snapshot> snapshots_from_sequence(PyObject* obj, SnapshotReader& reader);

// One one-entry snapshot per row of a frame or dict of candle columns, each
// entry keyed by `symbol` and no stream; atoms carry the candle only.
std::vector<Snapshot> single_snapshots_from_frame(PyObject* frame, const Symbol& symbol);

}  // namespace kavora::py::classes
