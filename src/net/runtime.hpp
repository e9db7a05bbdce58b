#pragma once
// The download runtime: two worker threads named "kavora-sources", built on
// first use and never shut down, that drive every libcurl transfer and every
// pause. An operation waits on its calling thread. A child made by fork()
// builds its own runtime and never touches the parent's threads or pooled
// connections.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/http.hpp"

namespace kavora::net {

// A wait of the calling thread on work the runtime finishes.
struct Completion {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard<std::mutex> l(m);
      done = true;
    }
    cv.notify_all();
  }
  // Waits until finished (true) or until the token is set (false).
  bool wait(const CancelToken& token);
};

struct CancelToken::Waiter {
  Completion* c;
};

// True on one of the runtime's own threads (where waiting is refused).
bool on_runtime_thread() noexcept;
// Stops when called from a runtime thread.
void refuse_runtime_thread();

// Waits the duration on the runtime's timer; throws Cancelled when the token
// is set first.
void runtime_pause(std::chrono::nanoseconds duration, const CancelToken& token);

}  // namespace kavora::net
