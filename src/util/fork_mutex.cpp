#include "util/fork_mutex.hpp"

namespace kavora {

// The live mutexes, in a list guarded by its own lock (held across a fork
// as well, so none is added or removed meanwhile).
struct ForkMutexList {
  static pthread_mutex_t guard;
  static ForkMutex* head;

  static void prepare() noexcept {
    pthread_mutex_lock(&guard);
    for (ForkMutex* m = head; m != nullptr; m = m->next_) pthread_mutex_lock(&m->m_);
  }
  static void parent() noexcept {
    for (ForkMutex* m = head; m != nullptr; m = m->next_) pthread_mutex_unlock(&m->m_);
    pthread_mutex_unlock(&guard);
  }
  static void child() noexcept {
    for (ForkMutex* m = head; m != nullptr; m = m->next_) m->m_ = PTHREAD_MUTEX_INITIALIZER;
    guard = PTHREAD_MUTEX_INITIALIZER;
  }
  static void hook() noexcept {
    // Registered once, before the first mutex joins the list.
    static const bool hooked = pthread_atfork(prepare, parent, child) == 0;
    (void)hooked;
  }
};

pthread_mutex_t ForkMutexList::guard = PTHREAD_MUTEX_INITIALIZER;
ForkMutex* ForkMutexList::head = nullptr;

ForkMutex::ForkMutex() noexcept {
  ForkMutexList::hook();
  pthread_mutex_lock(&ForkMutexList::guard);
  next_ = ForkMutexList::head;
  if (next_ != nullptr) next_->prev_ = this;
  ForkMutexList::head = this;
  pthread_mutex_unlock(&ForkMutexList::guard);
}

ForkMutex::~ForkMutex() {
  pthread_mutex_lock(&ForkMutexList::guard);
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    ForkMutexList::head = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  pthread_mutex_unlock(&ForkMutexList::guard);
}

}  // namespace kavora
