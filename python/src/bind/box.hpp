#pragma once
// Python objects that hold one C++ value, their heap types and borrow flags.
#include <new>
#include <utility>

#include "bind/error.hpp"
#include "bind/once_cell.hpp"
#include "bind/ref.hpp"

namespace kavora::py::bind {

// The borrow state of a mutable object: 0 free, n > 0 shared by n readers,
// -1 held by one writer. Guarded by the interpreter lock; it turns
// re-entrant misuse (a finalizer writing to an object being read) into an
// error instead of a data race.
struct BorrowFlag {
  Py_ssize_t state = 0;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : f_(f) {
    if (f_.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++f_.state;
  }
  ~SharedBorrow() { --f_.state; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& f_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : f_(f) {
    if (f_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    f_.state = -1;
  }
  ~ExclusiveBorrow() { f_.state = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& f_;
};

// A shared borrow of an argument: the borrow error carries the note
// "while processing 'name'" like any failed argument conversion.
inline void check_shared_borrow(BorrowFlag& f, const char* name) {
  if (f.state < 0) {
    try {
      SharedBorrow refused(f);
    } catch (const ErrorSet&) {
      reraise_for_argument(name);
    }
  }
}
inline SharedBorrow shared_borrow_of_argument(BorrowFlag& f, const char* name) {
  check_shared_borrow(f, name);
  return SharedBorrow(f);
}

template <class T>
struct Box {
  PyObject_HEAD
  BorrowFlag borrow;
  T value;
};

template <class T>
Box<T>* box_of(PyObject* o) noexcept {
  return reinterpret_cast<Box<T>*>(o);
}
template <class T>
T& value_of(PyObject* o) noexcept {
  return box_of<T>(o)->value;
}

// A new instance of `type` holding `value`.
template <class T>
Ref make_box(PyTypeObject* type, T value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) throw_error_set();
  auto* b = box_of<T>(o);
  new (&b->borrow) BorrowFlag{};
  new (&b->value) T(std::move(value));
  return Ref::steal(o);
}

template <class T>
void box_dealloc(PyObject* o) noexcept {
  PyTypeObject* type = Py_TYPE(o);
  box_of<T>(o)->value.~T();
  type->tp_free(o);
  Py_DECREF(type);
}

// The garbage-collector slots of a box whose value holds Python references
// (SharedPyRef) through its `each_reference(f)`: a copy it shares with
// another holder is not its own and is not reported; clearing drops the
// value's references (the object is unreachable, so nothing reads it again
// but its methods, which treat a dropped reference as never given).
template <class T>
int box_traverse(PyObject* o, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(o));
  int r = 0;
  box_of<T>(o)->value.each_reference([&](const auto& ref) {
    if (r == 0 && ref.sole()) r = visit(ref.get(), arg);
  });
  return r;
}
template <class T>
int box_clear(PyObject* o) noexcept {
  T& v = box_of<T>(o)->value;
  v.clear_references();
  return 0;
}
// A box that can be the target of a weak reference: the type's basic size
// is sizeof(WeakBox<T>) and its members slot weak_members<T>.
template <class T>
struct WeakBox {
  Box<T> box;
  PyObject* weaklist;  // zeroed by the allocator
};
template <class T>
inline PyMemberDef weak_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(sizeof(Box<T>)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
// The dealloc of a collected WeakBox.
template <class T>
void gc_box_dealloc(PyObject* o) noexcept {
  PyObject_GC_UnTrack(o);
  if (reinterpret_cast<WeakBox<T>*>(o)->weaklist != nullptr) PyObject_ClearWeakRefs(o);
  box_dealloc<T>(o);
}

// Builds a heap type from a spec, for a OnceCell's init. Every class of the
// module is built this way: immutable type objects, named "kavora.<Name>"
// so that `__module__` is "kavora" and pickle finds them.
PyObject* make_heap_type(PyType_Spec* spec);
// The same, the class called through `call` (a call of the class with its
// arguments in place, no tuple or dict made for them) rather than through
// its tp_new, which stays for `Class.__new__`.
PyObject* make_heap_type(PyType_Spec* spec, vectorcallfunc call);

inline bool is_instance(PyObject* obj, PyTypeObject* type) noexcept { return PyObject_TypeCheck(obj, type); }

}  // namespace kavora::py::bind
