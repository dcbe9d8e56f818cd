// How the modules treat errors: which ones ordinary code may catch or clear,
// chaining, rewording, and errors while a module initialises. Pure pybind11.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>

#if PYBIND11_VERSION_MAJOR < 3
#error "CVS_MODULE follows pybind11 3's multi-phase module initialisation; torch brings an older pybind11"
#endif

// Defines extension module `name` as PYBIND11_MODULE(name, variable) does (the
// same multi-phase initialisation, the same once-per-process body), except for
// the errors of its initialisation: pybind11 turns every one into
// ImportError("initialization failed"), so a Ctrl-C while the module imports its
// dependencies would reach a driver's `except ImportError` fallback, and a
// missing dependency would no longer be a ModuleNotFoundError. Here every error
// reaches the importer as itself, as a Python module's import gives it.
#define CVS_MODULE(name, variable)                                                         \
  static int PYBIND11_CONCAT(cvs_exec_, name)(PyObject *);                                 \
  static void PYBIND11_CONCAT(cvs_init_, name)(::pybind11::module_ &);                     \
  PYBIND11_PLUGIN_IMPL(name) {                                                             \
    PYBIND11_CHECK_PYTHON_VERSION                                                          \
    try {                                                                                  \
      ::pybind11::detail::ensure_internals();                                              \
      static ::pybind11::detail::slots_array slots =                                       \
          ::pybind11::detail::init_slots(&PYBIND11_CONCAT(cvs_exec_, name));               \
      static PyModuleDef def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0,   \
                             nullptr, slots.data(), nullptr, nullptr, nullptr};            \
      return PyModuleDef_Init(&def);                                                       \
    } catch (...) {                                                                        \
      ::cvs::module_init_failed();                                                         \
      return nullptr;                                                                      \
    }                                                                                      \
  }                                                                                        \
  static int PYBIND11_CONCAT(cvs_exec_, name)(PyObject * module) {                         \
    return ::cvs::exec_module(module, &PYBIND11_CONCAT(cvs_init_, name));                  \
  }                                                                                        \
  void PYBIND11_CONCAT(cvs_init_, name)(::pybind11::module_ & variable)

namespace cvs {
namespace py = pybind11;

// For CVS_MODULE. Called in a catch handler: sets the exception being handled
// as the Python error of the module's initialisation (a C++ one in its Python form).
void module_init_failed() noexcept;
// The module's exec step: runs `init` on the module unless this process
// already completed it; 0, or -1 with the error set.
int exec_module(PyObject *module, void (*init)(py::module_ &)) noexcept;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

[[noreturn]] void raise(PyObject *type, const std::string &msg);

// Whether code that handles ordinary failures may catch `e`: what `except
// Exception` catches, less MemoryError. KeyboardInterrupt, SystemExit and
// MemoryError always reach the caller as they are.
bool is_ordinary(const py::error_already_set &e);

// For code that rewords a library's error: a library that catches `Exception`
// and raises its own error from it (torchinfo's "Failed to run torchinfo")
// wraps a MemoryError too, and one catching more wraps a KeyboardInterrupt.
// Raises the first error along e's chain (e, then each __cause__, or the
// __context__ where there is no cause and no `from None`) that is not
// ordinary, as itself with its own traceback; returns when every one is ordinary.
void raise_wrapped_interrupt(const py::error_already_set &e);

// For code that translates one kind of Python error into its own: clears the
// pending error when it is an instance of one of the `expected` classes and no
// MemoryError; any other is thrown as it is. Does nothing when no error is
// pending.
void clear_only(std::initializer_list<PyObject *> expected);
inline void clear_only(PyObject *expected) { clear_only({expected}); }
[[noreturn]] inline void value_error(const std::string &msg) { raise(PyExc_ValueError, msg); }
[[noreturn]] inline void type_error(const std::string &msg) { raise(PyExc_TypeError, msg); }

// The text of an error as str() gives it, or its type's name when that text is
// empty (EOFError()), so a message never ends in ": " with nothing after it.
std::string error_text(const py::error_already_set &e);

// Raises an error of e's own type whose text is `msg`, with e as its cause, as
// `raise type(e)(msg) from e` does. A type that cannot be built from one text
// gets `msg` as a note on e, and e is raised again.
[[noreturn]] void raise_with_text(const py::error_already_set &e, const std::string &msg);

// Runs `body`; if it raises an ordinary error (Python's `except Exception`, or a
// C++ exception), calls `on_error` with its text (error_text) and returns false.
// KeyboardInterrupt, SystemExit, MemoryError (std::bad_alloc) and friends propagate.
bool catch_ordinary(const std::function<void()> &body,
                    const std::function<void(const std::string &)> &on_error);

// Runs `cleanup` in a handler of another error (catch (...)), as a Python
// `finally` block would: an ordinary error of its own is dropped (reported to
// sys.unraisablehook under `what`, unless that is null) and the handled error
// goes on; KeyboardInterrupt, SystemExit or MemoryError replaces it.
void cleanup_after_error(const std::function<void()> &cleanup, const char *what);

}  // namespace cvs
