#pragma once
// CopySession: the scope in which the bindings copy existing chains into a
// new object (an operator's operands, a constructor's source, the working
// copy of a batch feed).
//
// A chain may hold projections of a shared multi-output cell (SharedProjector).
// A copy made outside any session shares the cell with the original, which is
// what the engine's own batch copies need. A copy made inside a session gets
// a cell of its own - a deep copy of the original cell, state included - so
// the new object never drives the indicator its source objects read; every
// projection of one cell copied in the same session lands on the same new
// cell, so an expression built from several lines of one handle still
// advances its indicator once per bar.
//
// Sessions nest: an inner session (Python code run in the middle of a copy
// and building objects of its own) has its own remapping. A session is a
// per-thread scope; open it with the interpreter lock held, around copies
// only (no Python code runs inside).
#include <map>
#include <memory>
#include <utility>

namespace kavora::py::carriers {

class CopySession {
 public:
  CopySession();
  ~CopySession();
  CopySession(const CopySession&) = delete;
  CopySession& operator=(const CopySession&) = delete;

  static bool active() noexcept;

  // The cell copies in the innermost session use in place of `original`:
  // made by `make()` on the first request, the same one afterwards. Outside a
  // session, `original` itself.
  template <class Cell, class Make>
  static std::shared_ptr<Cell> remap(const std::shared_ptr<Cell>& original, Make&& make) {
    Map* m = current();
    if (!m || !original) return original;
    auto it = m->find(original.get());
    if (it != m->end()) return std::static_pointer_cast<Cell>(it->second);
    std::shared_ptr<Cell> fresh = make();
    m->emplace(original.get(), fresh);
    return fresh;
  }

 private:
  using Map = std::map<const void*, std::shared_ptr<void>>;
  static Map* current() noexcept;

  Map map_;
  CopySession* outer_;
};

// A deep copy of `x` made in a session of its own.
template <class T>
T session_copy(const T& x) {
  CopySession session;
  return T(x);
}

}  // namespace kavora::py::carriers
