/*
 * Raises Python errors from C++, sorts them into ordinary ones that handlers may catch and those
 * (KeyboardInterrupt, SystemExit, MemoryError) that must pass through, and rewords or chains them.
 * Everything goes through the interpreter's error indicator: raise, raise_wrapped_interrupt and
 * raise_with_text set it and then throw error_already_set, which takes it over, while clear_only
 * reads and clears it directly. Module initialisation sends every failure to module_init_failed,
 * so the importer sees the original Python error.
 */
#include "errors.h"

#include "pyhelp.h"

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

namespace cvs {

// The error is set first, so that error_already_set carries it back to Python.
void raise(PyObject *type, const std::string &msg) {
  py::str m = text(msg);
  PyErr_SetObject(type, m.ptr());
  throw py::error_already_set();
}

namespace {

// is_ordinary for an exception instance.
bool ordinary_exception(PyObject *exc) {
  // KeyboardInterrupt and SystemExit derive only from BaseException, so the first test already
  // fails for them.
  return PyErr_GivenExceptionMatches(exc, PyExc_Exception) &&
         !PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

}  // namespace

bool is_ordinary(const py::error_already_set &e) { return ordinary_exception(e.value().ptr()); }

void raise_wrapped_interrupt(const py::error_already_set &e) {
  py::object exc = e.value();
  std::vector<PyObject *> seen;  // a chain may loop back on itself
  while (exc && !exc.is_none() && PyExceptionInstance_Check(exc.ptr())) {
    // A loop in the chain ends the walk as if every error in it were ordinary.
    if (std::find(seen.begin(), seen.end(), exc.ptr()) != seen.end()) return;
    seen.push_back(exc.ptr());
    if (!ordinary_exception(exc.ptr())) {
      // PyErr_Restore steals the type, the instance released from exc, and the traceback.
      PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
      PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference, or null
      PyErr_Restore(type, exc.release().ptr(), tb);
      throw py::error_already_set();
    }
    // The cause is followed before the context.
    py::object next = py::reinterpret_steal<py::object>(PyException_GetCause(exc.ptr()));
    // `raise ... from None` hides the error it was raised while handling: that
    // one was dealt with, and is no error of this call.
    if (!next && !reinterpret_cast<PyBaseExceptionObject *>(exc.ptr())->suppress_context)
      next = py::reinterpret_steal<py::object>(PyException_GetContext(exc.ptr()));
    exc = std::move(next);
  }
}

void module_init_failed() noexcept {
  try {
    try {
      // Rethrowing the current exception sorts it by type; this only works inside a catch handler.
      throw;
    } catch (py::error_already_set &e) {
      e.restore();
    } catch (...) {
      // A C++ error gets its Python form: std::bad_alloc is a MemoryError.
      py::detail::try_translate_exceptions();
    }
  } catch (...) {
  }
  // Only when the translation itself failed: the import must still fail with an error.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "initialization failed");
}

int exec_module(PyObject *module, void (*init)(py::module_ &)) noexcept {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    // Init runs at most once per process. The module is recorded as complete only after init
    // returns, so a failed init runs again on the next import.
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      init(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (...) {
    module_init_failed();
    return -1;
  }
}

void clear_only(std::initializer_list<PyObject *> expected) {
  if (!PyErr_Occurred()) return;
  // A MemoryError propagates even when the expected classes include Exception.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
  for (PyObject *type : expected) {
    if (PyErr_ExceptionMatches(type)) {
      PyErr_Clear();
      return;
    }
  }
  throw py::error_already_set();
}

std::string error_text(const py::error_already_set &e) {
  std::string s = str(e.value());
  return s.empty() ? py_type_name(e.value()) : s;
}

void raise_with_text(const py::error_already_set &e, const std::string &msg) {
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr()));
  py::str text_obj = text(msg);
  PyObject *made = PyObject_CallOneArg(type, text_obj.ptr());
  // If the type returns something that is not an exception, that result is released and the note
  // fallback below is used.
  if (made && PyExceptionInstance_Check(made)) {
    // SetCause steals a reference, so inc_ref supplies it. The context is also set to e, since the
    // new error replaces it.
    PyException_SetCause(made, e.value().inc_ref().ptr());    // steals
    PyException_SetContext(made, e.value().inc_ref().ptr());  // steals
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(made)), made);
    Py_DECREF(made);
    throw py::error_already_set();
  }
  Py_XDECREF(made);
  // Only an ordinary failure of the constructor is cleared; anything else propagates from here.
  clear_only(PyExc_Exception);  // the type's own refusal of one text
  e.value().attr("add_note")(text_obj);
  throw e;
}

bool catch_ordinary(const std::function<void()> &body,
                    const std::function<void(const std::string &)> &on_error) {
  try {
    body();
    return true;
  } catch (py::error_already_set &e) {
    // Non-ordinary Python errors propagate unchanged.
    if (!is_ordinary(e)) throw;
    on_error(error_text(e));
  } catch (py::builtin_exception &e) {
    on_error(e.what());
  } catch (std::bad_alloc &) {
    throw;
  } catch (std::exception &e) {
    on_error(e.what());
  }
  return false;
}

void cleanup_after_error(const std::function<void()> &cleanup, const char *what) {
  try {
    cleanup();
  } catch (py::error_already_set &e) {
    if (!is_ordinary(e)) throw;
    // With a null `what`, the error is dropped without any report.
    if (what) e.discard_as_unraisable(what);
  } catch (std::bad_alloc &) {
    throw;
  } catch (std::exception &) {
  }
}

}  // namespace cvs
