#pragma once
// Which chains read a shared cell: a multi-output node that whichever of its
// readers is updated first on a bar advances, the others reading what it
// stored (SharedComponent, and the shared projections of the bindings). The
// cell counts calls, not bars, so a node holding two legs that may read one
// cell must update them row by row, in order; legs that read none may each
// run a whole column before the other.
//
// A reader holds a SharedReadMark, which notes itself into this thread's
// probe whenever it is constructed, copied or moved. An Erased node runs a
// probe while it takes its node, so it learns whether anything that node
// holds by value reads a cell; a chain moved or copied notes what its
// erased node learnt.
namespace kavora::runtime {

namespace detail {
extern thread_local bool* t_shared_reads;
inline void note_shared_read(bool reads) noexcept {
  if (bool* p = t_shared_reads; p != nullptr && reads) *p = true;
}
// Notes the shared reads of what is constructed, copied or moved during
// its lifetime (probes nest).
class SharedReadProbe {
 public:
  SharedReadProbe() noexcept : saved_(t_shared_reads) { t_shared_reads = &seen_; }
  ~SharedReadProbe() { t_shared_reads = saved_; }
  SharedReadProbe(const SharedReadProbe&) = delete;
  SharedReadProbe& operator=(const SharedReadProbe&) = delete;
  bool seen() const noexcept { return seen_; }

 private:
  bool seen_ = false;
  bool* saved_;
};
}  // namespace detail

// The member that marks a reader of a shared cell.
struct SharedReadMark {
  SharedReadMark() noexcept { detail::note_shared_read(true); }
  SharedReadMark(const SharedReadMark&) noexcept { detail::note_shared_read(true); }
  SharedReadMark(SharedReadMark&&) noexcept { detail::note_shared_read(true); }
  SharedReadMark& operator=(const SharedReadMark&) noexcept = default;
  SharedReadMark& operator=(SharedReadMark&&) noexcept = default;
};

}  // namespace kavora::runtime
