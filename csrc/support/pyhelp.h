// Python-side helpers shared by every extension module. Pure pybind11: no torch,
// so the NumPy-only modules can use it too.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#if PYBIND11_VERSION_MAJOR < 3
#error "CVS_MODULE follows pybind11 3's multi-phase module initialisation; torch brings an older pybind11"
#endif

// Defines extension module `name` as PYBIND11_MODULE(name, variable) does (the
// same multi-phase initialisation, the same once-per-process body), except for
// the errors of its initialisation: pybind11 turns every one into
// ImportError("initialization failed"), so a Ctrl-C while the module imports its
// dependencies would reach a driver's `except ImportError` fallback. Here
// KeyboardInterrupt, SystemExit and MemoryError (std::bad_alloc too) reach the
// importer as themselves; an ordinary error stays that ImportError, with the
// error as its __cause__.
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

// For CVS_MODULE. Called in a catch handler: sets the Python error of a module
// initialisation that failed with the exception being handled.
void module_init_failed() noexcept;
// The module's exec step: runs `init` on the module unless this process
// already completed it; 0, or -1 with the error set.
int exec_module(PyObject *module, void (*init)(py::module_ &)) noexcept;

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
// A real number through __float__/__index__ (not a str, not a complex).
double as_real(py::handle v, const char *param);
// An integer's value (through __index__), or nothing for a value that is no
// integer (a bool included), for callers that word the refusal themselves. A
// value beyond int64 is clamped to its end of the range.
std::optional<int64_t> integer_value(py::handle v);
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
// Settings a caller hands in (configuration sections, option dictionaries)
// ---------------------------------------------------------------------------
// Checked before a method does any work. Errors name the setting as the caller
// wrote it: "generation_config['top_k'] must be an integer, got str".

// parent + "['" + key + "']"
std::string setting_name(const std::string &parent, const char *key);
bool is_mapping(py::handle obj);  // collections.abc.Mapping
// TypeError "<name> must be a dictionary of settings, got <type>".
void require_mapping(py::handle obj, const std::string &name);
// The value under `key` when the mapping holds it.
std::optional<py::object> lookup(py::handle mapping, const char *key);
// section[key] for a key read directly (no default): the value the section holds
// or, when it holds none, the one section[key] serves (a __missing__ default);
// nothing when section[key] raises KeyError.
std::optional<py::object> served_setting(py::handle section, const char *key);
// section[key] for a setting the work cannot go without: KeyError
// "<parent>['<key>'] is missing: <why>" when the section lacks it and
// section[key] raises KeyError (a __missing__ default is taken; TypeError when
// the section is no dictionary of settings).
py::object required_setting(py::handle section, const char *key, const std::string &parent,
                            const std::string &why);

enum class SettingKind {
  Mapping,  // a dictionary of settings
  Integer,  // an integer (through __index__), not a bool
  Real,     // a real number (int, float, NumPy scalars), not a bool or text
  Count,    // what count_value takes: an integer, or a float without a fraction
};
// What SettingKind::Real takes, for callers that word the refusal themselves.
bool is_real(py::handle v);
// A count a configuration gives: an integer through __index__ (NumPy integers,
// integer tensors), or a float without a fraction (2.0 as YAML and
// configuration libraries give it, a NumPy float, a float tensor of one value)
// as the equal integer; nothing for anything else (bools, text, 2.5, inf, NaN).
// A value beyond int64 is clamped to its end of the range.
std::optional<int64_t> count_value(py::handle v);
// The count as the plain int torch and Python's own functions insist on, for the
// call only; a value that is no count goes on as plain_number gives it.
py::object plain_count(py::handle v);

// What a setting given as text (str or bytes) reads as, to word its refusal:
// " (YAML reads 1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"
// for text that reads as a number (the spelling YAML 1.1 loads as that number:
// 5, 1.0e+3, .inf, .nan), " (YAML reads None as text: write null)" for text that
// reads as none or null, and "" for any other text and any other value.
std::string text_hint(py::handle v);
// For text that reads as a number, the spelling YAML 1.1 loads as that number
// ("1e-3" -> "1.0e-3", "7" -> "7", "-inf" -> "-.inf"): decimal numbers with an
// optional sign, dot and exponent, inf, infinity and nan in any letter case.
std::optional<std::string> number_spelling(py::handle v);
// Whether `v` is text (str or bytes) that reads as none or null, any case.
bool reads_as_null(py::handle v);
// TypeError "<name> must be <needs>, got <type>", with the value and its
// text_hint appended when it is text: "got str '1e-3' (YAML reads ...)".
[[noreturn]] void wrong_setting(const std::string &name, const std::string &needs, py::handle got);

// Checks `value` is of `kind` (None passes when none_ok); TypeError naming `name`.
void check_setting(py::handle value, const std::string &name, SettingKind kind,
                   bool none_ok = false);
// check_setting of mapping[key] when present; an absent key passes.
void check_setting(py::handle mapping, const char *key, const std::string &parent,
                   SettingKind kind, bool none_ok = false);
// A count setting of at least `min` (count_value: 2.0 counts 2): TypeError
// "<name> must be an integer, got float" for another kind (bools included; text
// shows with its text_hint), ValueError "<name> must be at least 1, got 0" below
// `min`.
int64_t integer_setting(py::handle value, const std::string &name, int64_t min);
// A count (count_value) of at least 1; ValueError "<name> must be an integer of
// at least 1, got X" for anything else (2.5, bools, text, None, NaN included;
// text shows quoted with its text_hint, got '2' (write 2 without quotes)) and
// "<name> must be at least 1, got 0" for a smaller count.
int64_t positive_integer(py::handle value, const std::string &name);
// A numeric setting given as text (str or bytes): YAML 1.1 reads 3e-3, written
// without a dot, as the string '3e-3', and torch keeps such a value until a
// step fails on it. TypeError naming the setting, its value and text_hint;
// every other kind (tensors, NumPy scalars, ints, bools) is left for torch.
void refuse_text_number(py::handle value, const std::string &name);

// ---------------------------------------------------------------------------
// Declared settings: one rule for every key a call reads from a configuration
// ---------------------------------------------------------------------------
// Each section's keys are declared next to the code that reads them and checked
// when that call starts, before anything is printed, built or trained:
//
//   check_section(cosine, "scheduler_config['cosine']",
//                 {{"T_max", Need::Number, above(0)}, {"eta_min", Need::Number, at_least(0)}});
//   check_section(plateau, "scheduler_config['reduce_lr']",
//                 {{.key = "mode", .need = Need::Text, .one_of = {"min", "max"}}});
//
// What a key may hold:
enum class Need {
  Section,   // a dictionary of settings
  Number,    // a real number: int, float, bool (True counts 1), NumPy scalar, one-element
             // strided tensor; never text, None, a container or a sparse tensor
  Integer,   // a count (count_value: 2.0 counts 2; bools count 0/1, as torch takes them)
  Flag,      // anything, tested for truth; text is taken only when it reads as true ('true',
             // 'yes', 'on', 'y', '1', any case, blanks around), any other text is refused
  Text,      // a str
  Path,      // a file-system path: str, bytes or os.PathLike (what os.fspath takes)
  TextList,  // a list of str (never one str, whose letters would be its items)
  Numbers,   // a list of Numbers (a 1-D NumPy array too); `count` fixes its length when >= 0
  NumberOrNumbers,  // a Number, or a list of them (a per-group min_lr)
};
// A "list" is what a configuration holds as one: a list or tuple, or any other
// collections.abc.Sequence that is not text (a configuration library's list).

// The items of a list setting, or nothing for a value that is no list; with
// `numbers`, a 1-D NumPy array counts as one too.
std::optional<py::list> list_items(py::handle v, bool numbers = false);

// A setting's value in the plain Python type torch's own checks insist on, for
// the call only (the configuration keeps what it holds): an int through
// __index__ (np.int64, a 0-d integer tensor), a float through float() (an int,
// np.float32, a one-element tensor). A value already of that type, and one
// without that conversion, pass unchanged (torch judges them).
py::object plain_int(py::handle v);
py::object plain_float(py::handle v);
// Either, as the value holds: an int through __index__, else a float; a bool, an
// exact int or float, text and what float() refuses pass unchanged. For settings
// torch keeps and updates in place, which a tensor of the configuration would
// share (a cooldown counted down, a last_epoch counted up).
py::object plain_number(py::handle v);

// An end of an allowed range; `open` leaves the end itself out.
struct Bound {
  double value;
  bool open = false;
};
inline Bound at_least(double v) { return {v, false}; }
inline Bound above(double v) { return {v, true}; }
inline Bound at_most(double v) { return {v, false}; }
inline Bound below(double v) { return {v, true}; }

// How torch uses a Number given as a tensor (a sparse one is never a number).
enum class TensorUse {
  Any,     // in its own arithmetic: any one-element tensor
  Scalar,  // as a Scalar argument of an operation (alpha=1 - dampening): no dimensions
  Float,   // as a float argument of its functions (a loss, dropout): no dimensions, no gradient
};

struct Rule {
  const char *key;
  Need need;
  std::optional<Bound> min = std::nullopt;  // for Number, Integer and the items of Numbers
  std::optional<Bound> max = std::nullopt;
  bool none_ok = false;                     // None has a meaning here (the key left unset)
  int count = -1;                           // Numbers: the exact length, when >= 0
  std::vector<std::string> one_of = {};     // Text: the values it may take, when given
  TensorUse tensor = TensorUse::Any;        // Number: what torch does with a tensor given here
};

// Why torch cannot use the tensor `v` as a number the way `use` says, as
// " (...)" to append to a refusal, or "" when it can or `v` is no tensor.
std::string tensor_shortfall(py::handle v, TensorUse use);
// TypeError or ValueError naming `name` when `value` breaks `rule` (rule.key unused).
void check_value(py::handle value, const std::string &name, const Rule &rule);
// `section` must be a dictionary of settings (TypeError naming `name`, unless it
// is None and none_ok); each declared key it holds is checked by check_value. An
// absent key passes: the code that reads it decides whether it is required.
void check_section(py::handle section, const std::string &name, std::initializer_list<Rule> rules,
                   bool none_ok = false);
// section[key] when the section holds it, else std::nullopt (a None section holds nothing).
std::optional<py::object> setting(py::handle section, const char *key);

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
