#pragma once
// A guard for code that recurses over Python or JSON nesting: each level
// enters the interpreter's recursion check (RecursionError past the limit),
// and a fixed bound holds when a program raises that limit beyond what the
// C stack can carry, as does the end of the thread's own stack (a thread
// started with a small stack meets it long before either bound).
#include "bind/ref.hpp"

namespace kavora::py::bind {

// Whether less than a safe margin of the calling thread's stack is left.
bool stack_nearly_full() noexcept;

class RecursionGuard {
 public:
  static constexpr int kMaxDepth = 4096;
  // `depth` counts the levels entered so far by this walk.
  RecursionGuard(int& depth, const char* where) : depth_(depth) {
    if (depth_ >= kMaxDepth || stack_nearly_full()) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw_error_set();
    }
    if (Py_EnterRecursiveCall(where)) throw_error_set();
    ++depth_;
  }
  ~RecursionGuard() {
    --depth_;
    Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace kavora::py::bind
