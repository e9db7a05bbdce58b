#include "bind/error.hpp"

#include <new>

#include "bind/once_cell.hpp"
#include "util/stop.hpp"

namespace kavora::py::bind {

void raise(PyObject* cls, std::string_view message) {
  Ref msg = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!msg) throw_error_set();
  PyErr_SetObject(cls, msg.get());
  throw_error_set();
}

FetchedError FetchedError::fetch() noexcept {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  FetchedError e;
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.traceback_ = Ref::steal(tb);
  return e;
}

void FetchedError::restore() noexcept {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void reraise_for_argument(const char* name) {
  FetchedError e = FetchedError::fetch();
  if (!e) raise(PyExc_SystemError, "argument conversion failed without an error set");
  PyObject* text = PyObject_Str(e.value());
  if (!text) {
    // The message cannot be read: keep the original error as it is.
    PyErr_Clear();
    e.restore();
    throw_error_set();
  }
  Ref t = Ref::steal(text);
  Ref msg = check(PyUnicode_FromFormat("argument '%s': %U", name, t.get()));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.value())), msg.get());
  throw_error_set();
}

std::string panic_message(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Stop& s) {
    return s.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown error");
  } catch (const ErrorSet&) {
    return "unknown error";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

OnceCell panic_cell;

constexpr const char* kPanicDoc =
    "A broken invariant inside kavora halted the current operation.\n\n"
    "Derived from `BaseException`, not `Exception`: it reports a fault of the library, not a refusal "
    "of the caller's input, so ordinary `except Exception` handlers do not swallow it. The message is "
    "the one the engine stopped with.";

void raise_panic(const std::string& message) noexcept {
  PyObject* cls = nullptr;
  try {
    cls = panic_exception_type();
  } catch (...) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, message.c_str());
    return;
  }
  PyObject* msg = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!msg) {
    PyErr_Clear();
    msg = PyUnicode_FromString("unknown error");
    if (!msg) return;
  }
  PyErr_SetObject(cls, msg);
  Py_DECREF(msg);
}

}  // namespace

PyObject* panic_exception_type() {
  return panic_cell.get([] {
    PyObject* cls = PyErr_NewExceptionWithDoc("kavora.PanicException", kPanicDoc, PyExc_BaseException, nullptr);
    if (!cls) throw_error_set();
    return cls;
  });
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const Raisable& r) {
    r.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    raise_panic(panic_message(std::current_exception()));
  }
}

}  // namespace kavora::py::bind
