/*
 * Carries failures between C++ and Python. Raising sets a Python error and throws ErrorSet, so the
 * pending error holds the details while C++ frames unwind. At the boundary,
 * set_error_from_current_exception keeps that error or builds one from the C++ exception, with
 * raise_panic as the last resort. Code that has to call Python while an error is pending takes the
 * error out first and puts it back afterwards.
 */
#include "bind/error.hpp"

#include <cstring>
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
  // A fetched value may still be null or bare arguments; normalizing makes it an exception
  // instance, which add_note and the traceback need.
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  FetchedError e;
  e.type_ = Ref::steal(t);
  e.value_ = Ref::steal(v);
  e.traceback_ = Ref::steal(tb);
  return e;
}

void FetchedError::restore() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

void reraise_for_argument(const char* name) {
  if (!PyErr_Occurred()) raise(PyExc_SystemError, "argument conversion failed without an error set");
  // The error is taken out because add_note is a Python call and must not run with an exception
  // pending.
  FetchedError e = FetchedError::fetch();
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  PyObject* done = note ? PyObject_CallMethod(e.value(), "add_note", "O", note) : nullptr;
  Py_XDECREF(note);
  if (done) {
    Py_DECREF(done);
  } else if (pending_error_is_fatal()) {
    // Attaching the note was interrupted: that is the newer error to raise.
    throw_error_set();
  } else {
    // An ordinary failure to attach the note is dropped, so the conversion error is restored
    // without it.
    PyErr_Clear();
  }
  e.restore();
  throw_error_set();
}

bool pending_error_is_fatal() noexcept {
  PyObject* type = PyErr_Occurred();
  if (!type) return false;
  if (!PyErr_GivenExceptionMatches(type, PyExc_Exception)) return true;
  if (PyErr_GivenExceptionMatches(type, PyExc_MemoryError) || PyErr_GivenExceptionMatches(type, PyExc_RecursionError))
    return true;
  if (!PyErr_GivenExceptionMatches(type, PyExc_RuntimeError)) return false;
  // The borrow errors of the module's own objects.
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // PyObject_Str can run Python code, so the error is held aside for the text check and restored
  // whatever the result.
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  bool borrow = false;
  if (v) {
    if (PyObject* text = PyObject_Str(v)) {
      const char* s = PyUnicode_AsUTF8(text);
      if (s) {
        // Both borrow messages start with the eight characters compared and contain "borrowed"; a
        // RuntimeError saying "Already closed" passes the first test, fails the second and is not
        // fatal.
        borrow = std::strncmp(s, "Already ", 8) == 0 && std::strstr(s, "borrowed") != nullptr;
      } else {
        PyErr_Clear();
      }
      Py_DECREF(text);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(t, v, tb);
  return borrow;
}

void discard_error() {
  if (pending_error_is_fatal()) throw_error_set();
  PyErr_Clear();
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
    // Without the class, the error from creating it stays pending; if there is none, SystemError
    // carries the message instead.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, message.c_str());
    return;
  }
  PyObject* msg = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!msg) {
    // The message may not be valid UTF-8; the decoding error is replaced by a fixed text so that
    // the panic is still raised.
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
    // Rethrows the exception being handled so the handlers below can sort it by type; with none
    // active, this would terminate the process.
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const Raisable& r) {
    // The specific handlers must come before the catch-all, which would turn these errors into
    // PanicException and slip past except Exception.
    r.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const LimitStop& s) {
    PyErr_SetString(PyExc_ValueError, s.what());
  } catch (const InputStop& s) {
    PyErr_SetString(PyExc_ValueError, s.what());
  } catch (...) {
    raise_panic(panic_message(std::current_exception()));
  }
}

}  // namespace kavora::py::bind
