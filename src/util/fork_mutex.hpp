#pragma once
// A mutex that a fork child finds unlocked. A child has only the thread
// that forked: a mutex some other thread of the parent held at that moment
// would stay locked there for good. So every live ForkMutex is locked while
// the process forks (the fork waits for the holders to leave) and is
// unlocked again in both processes afterwards, as the C library does with
// its own locks.
//
// For process-wide state only: its sections must be short and must not wait
// for anything (the interpreter lock included) nor take another ForkMutex.
#include <pthread.h>

namespace kavora {

class ForkMutex {
 public:
  ForkMutex() noexcept;
  ~ForkMutex();
  ForkMutex(const ForkMutex&) = delete;
  ForkMutex& operator=(const ForkMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&m_); }
  void unlock() noexcept { pthread_mutex_unlock(&m_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }

 private:
  friend struct ForkMutexList;
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
  ForkMutex* prev_ = nullptr;
  ForkMutex* next_ = nullptr;
};

}  // namespace kavora
