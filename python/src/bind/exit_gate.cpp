#include "bind/exit_gate.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstddef>

#include "bind/ref.hpp"
#include "util/stop.hpp"

namespace kavora::py::bind {

namespace exit_gate_detail {
std::atomic<bool> closed{false};
}  // namespace exit_gate_detail

namespace {

// Plain pthread objects, never destroyed: a stopped thread may still be
// counted when the process's static destructors run.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
bool g_closed = false;
pthread_t g_closer{};
std::size_t g_waiting = 0;  // threads past the gate, not yet holding the lock

[[noreturn]] void stop_here() {
  for (;;) ::pause();
}

// A fork child has only the forking thread: nobody else waits for the lock
// there, and the mutex may have been held by a thread that is gone.
void atfork_prepare() { pthread_mutex_lock(&g_mutex); }
void atfork_parent() { pthread_mutex_unlock(&g_mutex); }
void atfork_child() {
  g_mutex = PTHREAD_MUTEX_INITIALIZER;
  g_cond = PTHREAD_COND_INITIALIZER;
  g_waiting = 0;
}

PyObject* close_gate(PyObject*, PyObject*) noexcept {
  PyThreadState* ts = PyEval_SaveThread();
  pthread_mutex_lock(&g_mutex);
  g_closed = true;
  g_closer = pthread_self();
  exit_gate_detail::closed.store(true, std::memory_order_relaxed);
  while (g_waiting != 0) pthread_cond_wait(&g_cond, &g_mutex);
  pthread_mutex_unlock(&g_mutex);
  PyEval_RestoreThread(ts);
  Py_RETURN_NONE;
}

PyMethodDef g_close_def = {"_close_exit_gate", close_gate, METH_NOARGS, nullptr};

}  // namespace

void before_taking_lock() noexcept {
  pthread_mutex_lock(&g_mutex);
  // The thread that closed the gate runs the finalization itself.
  if (g_closed && !pthread_equal(g_closer, pthread_self())) {
    pthread_mutex_unlock(&g_mutex);
    stop_here();
  }
  ++g_waiting;
  pthread_mutex_unlock(&g_mutex);
}

void lock_taken() noexcept {
  pthread_mutex_lock(&g_mutex);
  if (--g_waiting == 0 && g_closed) pthread_cond_broadcast(&g_cond);
  pthread_mutex_unlock(&g_mutex);
}

void register_exit_gate() {
  static const bool hooked = [] { return pthread_atfork(atfork_prepare, atfork_parent, atfork_child) == 0; }();
  if (!hooked) stop("registering the fork handlers of the exit gate failed");
  Ref fn = check(PyCFunction_NewEx(&g_close_def, nullptr, nullptr));
  Ref atexit = import("atexit");
  Ref registered = check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
}

}  // namespace kavora::py::bind
