#include "bind/deferred.hpp"

#include "util/fork_mutex.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace kavora::py::bind {

namespace {

struct DeferredQueue {
  ForkMutex m;
  std::vector<PyObject*> objects;
  std::atomic<std::size_t> size{0};
};

DeferredQueue& deferred_queue() {
  // Never destroyed: references may be queued while the process exits.
  static DeferredQueue* q = new DeferredQueue();
  return *q;
}

}  // namespace

void release_reference(PyObject* obj) noexcept {
  if (!obj) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  DeferredQueue& q = deferred_queue();
  try {
    std::lock_guard g(q.m);
    q.objects.push_back(obj);
    q.size.store(q.objects.size(), std::memory_order_release);
  } catch (...) {
    // No memory for the queue entry: the reference is leaked rather than
    // released without the lock.
  }
}

void apply_deferred_releases() noexcept {
  DeferredQueue& q = deferred_queue();
  if (q.size.load(std::memory_order_acquire) == 0) return;
  std::vector<PyObject*> taken;
  {
    std::lock_guard g(q.m);
    taken.swap(q.objects);
    q.size.store(0, std::memory_order_release);
  }
  for (PyObject* o : taken) Py_DECREF(o);
}

std::size_t deferred_release_count() noexcept { return deferred_queue().size.load(std::memory_order_acquire); }

SharedPyRef SharedPyRef::borrow(PyObject* obj) {
  SharedPyRef r;
  Py_INCREF(obj);
  try {
    r.p_ = std::make_shared<Held>(obj);
  } catch (...) {
    Py_DECREF(obj);
    throw;
  }
  return r;
}

}  // namespace kavora::py::bind
