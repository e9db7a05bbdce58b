/*
 * Keeps one work meter per thread and swaps its poll as WorkPoll objects come and go.
 */
#include "runtime/work.hpp"

namespace kavora::runtime {

namespace detail {

WorkMeter& work_meter() noexcept {
  thread_local WorkMeter meter;
  return meter;
}

void run_poll(WorkMeter& m) {
  // Cleared before the call, so that a poll that throws still leaves a full interval before the
  // next one.
  m.done = 0;
  if (m.poll) m.poll(m.context);
}

}  // namespace detail

WorkPoll::WorkPoll(void (*poll)(void*), void* context) noexcept {
  detail::WorkMeter& m = detail::work_meter();
  saved_poll_ = m.poll;
  saved_context_ = m.context;
  m.poll = poll;
  m.context = context;
  // A new poll starts with a full interval instead of inheriting units counted before it.
  m.done = 0;
}

// Puts back the poll saved at construction, so nested WorkPolls have to end in reverse order.
WorkPoll::~WorkPoll() {
  detail::WorkMeter& m = detail::work_meter();
  m.poll = saved_poll_;
  m.context = saved_context_;
}

}  // namespace kavora::runtime
