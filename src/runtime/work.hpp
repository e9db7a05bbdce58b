#pragma once
// Work metering, so that a caller can be asked to look for interrupts by the
// work a computation has done rather than by the rows it has taken: a row of
// a node that recomputes its whole window costs as much as a million rows of
// a running sum. Such nodes report their work with note_work(units), one
// unit being about one pass over one value; every kPollEvery units the
// thread's poll, if a caller installed one, runs. The poll may throw (an
// interrupt), which ends the computation like any stop.
#include <cstdint>

namespace kavora::runtime {

inline constexpr std::uint64_t kPollEvery = std::uint64_t{1} << 22;

namespace detail {
struct WorkMeter {
  std::uint64_t done = 0;
  void (*poll)(void*) = nullptr;
  void* context = nullptr;
};
WorkMeter& work_meter() noexcept;
void run_poll(WorkMeter& m);
}  // namespace detail

inline void note_work(std::uint64_t units) {
  detail::WorkMeter& m = detail::work_meter();
  m.done += units;
  if (m.done >= kPollEvery) detail::run_poll(m);
}

// Installs poll(context) as this thread's poll for its lifetime (the one it
// replaces comes back afterwards).
class WorkPoll {
 public:
  WorkPoll(void (*poll)(void*), void* context) noexcept;
  ~WorkPoll();
  WorkPoll(const WorkPoll&) = delete;
  WorkPoll& operator=(const WorkPoll&) = delete;

 private:
  void (*saved_poll_)(void*);
  void* saved_context_;
};

}  // namespace kavora::runtime
