// Python-side helpers shared by every extension module. Pure pybind11: no torch,
// so the NumPy-only modules can use it too.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "errors.h"

#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace cvs {
namespace py = pybind11;


// A name of Python's builtins module (open, sorted, super, range, ...).
inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// ---------------------------------------------------------------------------
// Classes derived from Python classes
// ---------------------------------------------------------------------------

// Creates `name` in `module` by calling the metaclass of the first base
// (type(...), abc.ABCMeta(...), ...), with `__module__`, `__qualname__` and
// `__doc__` set so pickling, subclassing and help() behave. The class is also
// stored as a module attribute. `bases` is a class or a tuple of classes.
py::object make_class(py::module_ &module, const char *name, py::handle bases,
                      const char *doc = nullptr);

// Attaches a C++ callable as an ordinary method: builtin functions do not bind
// to instances, so it is wrapped in an instancemethod descriptor.
void attach_method(py::handle cls, const char *name, const py::cpp_function &fn);

// `self` is an explicit first parameter: name it with py::arg("self") along
// with the others.
// pybind11 treats functions named __init__/__setstate__ as constructors of
// pybind11-owned instances; those are built under a neutral name and renamed.
const char *method_build_name(const char *name);
void rename_function(const py::cpp_function &fn, const char *name);

template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
  py::cpp_function fn(std::forward<Func>(f), py::name(method_build_name(name)), py::scope(cls),
                      extra...);
  rename_function(fn, name);
  attach_method(cls, name, fn);
}

// A Python function named `name` in class `cls` (its __module__ and
// __qualname__) that forwards to `impl`: unlike a builtin it pickles by
// reference, as a Python static method does; inspect.signature follows
// __wrapped__ to impl's signature.
py::object forwarding_function(py::handle cls, const char *name, py::handle impl);

template <typename Func, typename... Extra>
void def_staticmethod(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
  py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls), extra...);
  py::setattr(cls, name, py::staticmethod(forwarding_function(cls, name, fn)));
}

template <typename Getter>
void def_property(py::handle cls, const char *name, Getter &&g) {
  py::cpp_function fget(std::forward<Getter>(g), py::scope(cls));
  py::setattr(cls, name, builtin("property")(fget));
}

// Docstring that also gives a builtin function an inspectable signature:
// CPython reads "name(params)\n--\n\n" at the head of a builtin's doc as its
// __text_signature__. Use with py::options().disable_function_signatures().
std::string sig_doc(const char *name, const char *params, const char *doc = "");

// Gives method `name` of `cls` annotation texts (e.g. {"epochs": "int",
// "return": "List[int]"}), which a builtin function cannot carry: the method
// becomes a thin Python function that calls the builtin, with the builtin's
// signature (through __wrapped__), doc, name and the class's qualified name.
void annotate_method(py::handle cls, const char *name, const py::dict &annotations);

// The function class `cls` holds as method `name`: what its instances bind.
// Taken once the class is complete, it tells the class's own method from one a
// subclass, a patch or the instance puts in its place (see resolves_to).
py::object own_function(py::handle cls, const char *name);
// Whether `self.<name>` is `fn` bound to self. Checks made up front for work a
// method does stand in for that method only while it is the one that runs.
bool resolves_to(py::handle self, const char *name, py::handle fn);

// Marks the listed method names abstract (real Python stubs carrying
// __isabstractmethod__) and refreshes the class's abstract set.
void make_abstract(py::handle cls, const std::vector<std::string> &names);

// An abstract operation with its parameter list as Python source ("self,
// dataloader"), optional docstring and optional return annotation text (kept
// as a string, as under `from __future__ import annotations`).
struct AbstractMethod {
  std::string name;
  std::string params;
  std::string doc;      // empty: no docstring
  std::string returns;  // empty: no return annotation
};
// Stubs with exactly these signatures whose bodies do nothing and return None,
// so a subclass may still call them through super(); the class's abstract set
// is refreshed, so instantiating it (or an incomplete subclass) is refused.
void make_abstract(py::handle cls, const std::vector<AbstractMethod> &methods);

// ---------------------------------------------------------------------------
// Output and text forms
// ---------------------------------------------------------------------------

// str(obj) / format(obj, format_spec) / repr(obj) as Python computes them, as
// UTF-8. File names that are not valid UTF-8 reach Python as surrogate-escaped
// str; they come out as their original bytes (what os.fsencode gives), so the
// text is also a usable path, and text() (as print() and the error helpers use
// it) turns it back into the same str.
std::string str(py::handle obj);
std::string repr(py::handle obj);
std::string format(py::handle obj, const char *format_spec);
// The same for C++ values (numbers, strings), converted to Python first.
template <typename T, typename = std::enable_if_t<!std::is_base_of_v<py::handle, T>>>
std::string format(const T &v, const char *format_spec) {
  return format(py::handle(py::cast(v)), format_spec);
}
template <typename T, typename = std::enable_if_t<!std::is_base_of_v<py::handle, T>>>
std::string str(const T &v) {
  return str(py::handle(py::cast(v)));
}

// A Python str as UTF-8, surrogate escapes as their bytes (see str()); text()
// is the reverse (bytes that are not UTF-8 come back surrogate-escaped).
std::string utf8(py::handle s);
py::str text(const std::string &s);

// One line through builtins.print, so sys.stdout redirection and capture work.
void print(const std::string &line);
inline void print() { print(std::string()); }

// ---------------------------------------------------------------------------
// Configuration dictionaries and Python values
// ---------------------------------------------------------------------------

// obj[key]: Python's own KeyError/TypeError when missing.
py::object cfg_req(py::handle obj, const char *key);
// obj.get(key, default): a present None stays None.
py::object cfg_get(py::handle obj, const char *key, py::handle dflt = py::none());
bool truthy(py::handle obj);  // PyObject_IsTrue, errors propagate

// Owns the new reference a C API call returned; a null result raises the
// pending Python error (PyNumber_*, PyObject_* and friends).
inline py::object steal(PyObject *result) {
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Python arithmetic on values that may be ints, floats or tensors: the types,
// floor semantics and errors (ZeroDivisionError, TypeError) stay Python's.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object floordiv(py::handle a, py::handle b) {
  return steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object mod(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
// a <op> b as Python compares them (op: Py_LT, Py_GT, Py_GE, ...).
bool compare(py::handle a, py::handle b, int op);
inline bool less_than(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
// Python's integer conversion (__index__): ints, bools and NumPy integers pass,
// a float raises TypeError, a value beyond int64 OverflowError.
int64_t as_index(py::handle v);

// ---------------------------------------------------------------------------
// Conversions of a caller's value
// ---------------------------------------------------------------------------
// Each fails with a TypeError that names the parameter, what it got and what it
// needs, e.g. "d_model must be an integer, got float". `param` is the name the
// caller knows (a parameter name, possibly qualified: "Linear.forward(): A").

// The type as messages name it, from its __module__ and __qualname__: "list",
// "numpy.ndarray", "NoneType", "re.Pattern"; by the module a user imports it
// from ("pathlib.PosixPath", not "pathlib._local.PosixPath"; "io.StringIO", not
// "_io.StringIO").
std::string py_type_name(py::handle obj);
[[noreturn]] void wrong_type(const char *param, const char *needs, py::handle got);
// An integer through __index__ (ints, NumPy integers; bool too, as Python allows).
int64_t as_index(py::handle v, const char *param);
// A count or size: an integer through __index__, bool refused.
int64_t as_count(py::handle v, const char *param);
// A real number through __float__/__index__ (not a bool, a str or a complex of
// any kind: is_complex_number).
double as_real(py::handle v, const char *param);
// An integer's value (through __index__), or nothing for a value that is no
// integer (a bool included), for callers that word the refusal themselves. A
// value beyond int64 is clamped to its end of the range.
std::optional<int64_t> integer_value(py::handle v);
// bool, numpy.bool_ and bool tensors or arrays: truth values, never counts or amounts.
bool is_truth_value(py::handle v);
// A complex number of any kind, whatever its imaginary part: Python's complex,
// NumPy's complex scalars and arrays (np.complex64 and np.clongdouble are no
// subclass of complex), complex tensors, and any other numbers.Complex that is
// not a numbers.Real. float() takes some of them as their real part (NumPy's
// with only a ComplexWarning, a tensor silently): none is a real number.
bool is_complex_number(py::handle v);
// A str (surrogate-escaped file names included), as UTF-8 (see utf8()).
std::string as_text(py::handle v, const char *param);

// getattr(obj, name, dflt) that treats only AttributeError as absent.
py::object getattr_or(py::handle obj, const char *name, py::handle dflt);

// Whether iter(obj) works; only its TypeError means no (py::iterable's check
// takes any error, a Ctrl-C in __iter__ included, for a no).
bool is_iterable(py::handle obj);

// Unpacks an iterable into exactly n items with Python's error texts.
std::vector<py::object> unpack(py::handle iterable, size_t n);

// A module-level name looked up at call time (tests may patch it).
py::object modattr(const char *module, const char *name);

// Imports `name` from the package of extension module `m` (a relative
// ".name" import), e.g. corvane.model.blockparts from corvane.model.sourcestack.
py::module_ import_sibling(const py::module_ &m, const char *name);

// A relative import from the package of extension module `m`, as
// `from ..decoding import tokensearch` would resolve it: ".fitcore",
// "..decoding.tokensearch", "..model".
py::module_ import_relative(const py::module_ &m, const char *relative_name);

// ---------------------------------------------------------------------------
// File-system paths
// ---------------------------------------------------------------------------

// A path (str, bytes or os.PathLike) as the bytes the system call gets, as
// os.fsencode gives them; fs_str is the reverse (os.fsdecode). Names that are
// not valid UTF-8 survive the round trip.
std::string fs_bytes(py::handle path);
py::str fs_str(const std::string &bytes);

// ---------------------------------------------------------------------------
// Context managers
// ---------------------------------------------------------------------------

// Runs `body` inside Python context manager `cm` as a `with` statement does:
// `body` gets what __enter__ returned; on an error __exit__ gets it (and may
// suppress it), and an error __exit__ raises propagates with the body's error
// as its __context__; on the normal path an error from __exit__ propagates too
// (a file that cannot flush at close must not pass as written).
void with_context(py::handle cm, const std::function<void(py::object)> &body);

}  // namespace cvs
