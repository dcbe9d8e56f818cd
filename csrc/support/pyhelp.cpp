#include "pyhelp.h"

#include <pybind11/eval.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace cvs {

py::object make_class(py::module_ &module, const char *name, py::handle bases,
                      const char *doc) {
  py::tuple base_tuple = py::isinstance<py::tuple>(bases)
                             ? py::reinterpret_borrow<py::tuple>(bases)
                             : py::make_tuple(bases);
  py::object meta = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject *>(Py_TYPE(base_tuple[0].ptr())));
  py::dict ns;
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  py::object cls = meta(name, base_tuple, ns);
  module.attr(name) = cls;
  return cls;
}

void attach_method(py::handle cls, const char *name, const py::cpp_function &fn) {
  PyObject *m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  py::setattr(cls, name, py::reinterpret_steal<py::object>(m));
}

const char *method_build_name(const char *name) {
  if (std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0)
    return "_cvs_method";
  return name;
}

void rename_function(const py::cpp_function &fn, const char *name) {
  auto *rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(fn.ptr()));
  if (!rec || std::strcmp(rec->name, name) == 0) return;
  std::free(rec->name);
  rec->name = strdup(name);
  rec->def->ml_name = rec->name;
}

py::object forwarding_function(py::handle cls, const char *name, py::handle impl) {
  py::dict ns;  // built at class creation only
  {
    py::exec(R"(
def make(impl, name, qualname, module):
    def forward(*args, **kwargs):
        return impl(*args, **kwargs)
    forward.__name__ = name
    forward.__qualname__ = qualname
    forward.__module__ = module
    forward.__doc__ = impl.__doc__
    forward.__wrapped__ = impl
    return forward
)", ns);
  }
  py::object make = ns["make"];
  py::str qualname = py::str(cls.attr("__qualname__")) + py::str(".") + py::str(name);
  return make(impl, name, qualname, cls.attr("__module__"));
}

std::string sig_doc(const char *name, const char *params, const char *doc) {
  return std::string(name) + "(" + params + ")\n--\n\n" + doc;
}

void make_abstract(py::handle cls, const std::vector<std::string> &names) {
  py::dict ns;
  py::exec(R"(
def _stub(name):
    def f(self, *args, **kwargs):
        raise NotImplementedError
    f.__name__ = name
    f.__isabstractmethod__ = True
    return f
)", ns);
  for (const auto &n : names) {
    py::object f = ns["_stub"](n);
    f.attr("__qualname__") = py::str(cls.attr("__qualname__")) + py::str(".") + py::str(n);
    f.attr("__module__") = cls.attr("__module__");
    py::setattr(cls, n.c_str(), f);
  }
  py::module_::import("abc").attr("update_abstractmethods")(cls);
}

void make_abstract(py::handle cls, const std::vector<AbstractMethod> &methods) {
  py::object abstractmethod = py::module_::import("abc").attr("abstractmethod");
  for (const auto &m : methods) {
    std::string src = "from __future__ import annotations\ndef " + m.name + "(" + m.params + ")";
    if (!m.returns.empty()) src += " -> " + m.returns;
    src += ":\n    return None\n";
    py::dict ns;
    py::exec(py::str(src), ns);
    py::object f = ns[py::str(m.name)];
    f.attr("__doc__") = m.doc.empty() ? py::object(py::none()) : py::object(py::str(m.doc));
    f.attr("__qualname__") = py::str(cls.attr("__qualname__")) + py::str(".") + py::str(m.name);
    f.attr("__module__") = cls.attr("__module__");
    py::setattr(cls, m.name.c_str(), abstractmethod(f));
  }
  py::module_::import("abc").attr("update_abstractmethods")(cls);
}

py::object own_function(py::handle cls, const char *name) {
  py::object entry = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[py::str(name)];
  if (!PyInstanceMethod_Check(entry.ptr())) return entry;
  return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()));
}

bool resolves_to(py::handle self, const char *name, py::handle fn) {
  py::object bound = self.attr(name);
  return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn.ptr() &&
         PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

void annotate_method(py::handle cls, const char *name, const py::dict &annotations) {
  py::object method = forwarding_function(cls, name, own_function(cls, name));
  method.attr("__annotations__") = py::dict(annotations);
  py::setattr(cls, name, method);
}

std::string utf8(py::handle s) {
  // surrogateescape gives back the very bytes an undecodable file name had, so
  // the result also serves as a path; other lone surrogates (not a file name)
  // are kept with surrogatepass.
  PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!b) {
    clear_only(PyExc_UnicodeEncodeError);
    b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  }
  py::object owned = steal(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::str text(const std::string &s) {
  const auto n = static_cast<Py_ssize_t>(s.size());
  // surrogateescape after strict: bytes that are not UTF-8 come back as the
  // str Python gives a file name with those bytes (os.fsdecode).
  for (const char *errors : {"strict", "surrogateescape"}) {
    PyObject *r = PyUnicode_DecodeUTF8(s.data(), n, errors);
    if (r) return py::reinterpret_steal<py::str>(r);
    clear_only(PyExc_UnicodeDecodeError);
  }
  throw py::error_already_set();  // unreachable: surrogateescape decodes any bytes
}

std::string str(py::handle obj) { return utf8(py::str(obj)); }

std::string repr(py::handle obj) { return utf8(py::repr(obj)); }

std::string format(py::handle obj, const char *format_spec) {
  return utf8(steal(PyObject_Format(obj.ptr(), py::str(format_spec).ptr())));
}

void print(const std::string &line) {
  builtin("print")(text(line));
}

py::object cfg_req(py::handle obj, const char *key) { return obj[py::str(key)]; }

py::object cfg_get(py::handle obj, const char *key, py::handle dflt) {
  return obj.attr("get")(py::str(key), dflt);
}

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

int64_t as_index(py::handle v) {
  py::object i = steal(PyNumber_Index(v.ptr()));
  long long n = PyLong_AsLongLong(i.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

namespace {

// sys.modules[name] where it is a module, else null. Read from the
// interpreter's table, so nothing is imported and no code runs.
py::object loaded_module(const std::string &name) {
  PyObject *modules = PyImport_GetModuleDict();
  if (!modules || !PyDict_Check(modules)) return {};
  PyObject *mod = PyDict_GetItemWithError(modules, py::str(name).ptr());
  if (!mod) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  // Anything else there (a stand-in object, None) is not searched as a module.
  if (!PyModule_Check(mod)) return {};
  return py::reinterpret_borrow<py::object>(mod);
}

// The module's own dictionary entry, or null: no module __getattr__ runs.
py::object module_entry(const py::object &mod, const std::string &key) {
  PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(mod.ptr()), py::str(key).ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v);
}

// Whether the module `parent` holds the class named `qualname` in `module`:
// the class itself for "Name", the same outer class for "Outer.Name".
bool holds(const std::string &parent, const std::string &module, PyTypeObject *type,
           const std::string &qualname) {
  py::object mod = loaded_module(parent);
  if (!mod) return false;
  const size_t dot = qualname.find('.');
  py::object held = module_entry(mod, qualname.substr(0, dot));
  if (!held) return false;
  if (dot == std::string::npos) return held.ptr() == reinterpret_cast<PyObject *>(type);
  py::object own = loaded_module(module);
  if (!own) return false;
  py::object outer = module_entry(own, qualname.substr(0, dot));
  return outer && outer.ptr() == held.ptr();
}

bool is_private(const std::string &part) {
  bool dunder = part.size() > 4 && part.compare(0, 2, "__") == 0 &&
                part.compare(part.size() - 2, 2, "__") == 0;
  return !part.empty() && part[0] == '_' && !dunder;
}

// The module a user imports `type` from: a class defined in a private module
// ("pathlib._local" on Python 3.13, "numpy.random._generator", "torch._C") is
// named after the nearest public parent package that holds the same class
// under the same name ("pathlib", "numpy.random", "torch"); a private
// top-level module ("_io") after its public twin ("io") where that holds it.
std::string public_module(const std::string &module, PyTypeObject *type, const std::string &qualname) {
  size_t start = 0, end = 0;
  for (;; start = end + 1) {
    end = module.find('.', start);
    if (is_private(module.substr(start, end == std::string::npos ? end : end - start))) break;
    if (end == std::string::npos) return module;
  }
  if (start == 0) {
    const std::string first = module.substr(0, end);
    const size_t letter = first.find_first_not_of('_');
    if (letter != std::string::npos && holds(first.substr(letter), module, type, qualname))
      return first.substr(letter);
    return module;
  }
  // Public prefixes, longest first: "a.b._c" tries "a.b", then "a".
  for (size_t cut = start - 1; cut != std::string::npos && cut > 0; cut = module.rfind('.', cut - 1)) {
    std::string parent = module.substr(0, cut);
    if (holds(parent, module, type, qualname)) return parent;
  }
  return module;
}

// type.__module__ as the type's own getter gives it, without running a
// metaclass's code: a class's entry, else the part of a C type's tp_name
// before the last dot ("builtins" without one).
py::object module_of(PyTypeObject *t) {
  if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject *m = PyDict_GetItemWithError(t->tp_dict, py::str("__module__").ptr());
    if (!m && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(m);
  }
  const char *dot = std::strrchr(t->tp_name, '.');
  return dot ? py::str(t->tp_name, static_cast<size_t>(dot - t->tp_name)) : py::str("builtins");
}

}  // namespace

std::string py_type_name(py::handle obj) {
  PyTypeObject *t = Py_TYPE(obj.ptr());
  // __qualname__: a C type's tp_name may already carry its module ("re.Pattern").
  const std::string qualname = utf8(steal(PyType_GetQualName(t)));
  py::object module = module_of(t);
  if (!module || !PyUnicode_Check(module.ptr())) return qualname;
  const std::string ms = utf8(module);
  return ms == "builtins" ? qualname : public_module(ms, t, qualname) + "." + qualname;
}

void wrong_type(const char *param, const char *needs, py::handle got) {
  type_error(std::string(param) + " must be " + needs + ", got " + py_type_name(got));
}

int64_t as_index(py::handle v, const char *param) {
  PyObject *i = PyNumber_Index(v.ptr());
  if (!i) {
    clear_only(PyExc_TypeError);
    wrong_type(param, "an integer", v);
  }
  py::object owned = py::reinterpret_steal<py::object>(i);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (overflow) raise(PyExc_OverflowError, std::string(param) + " is too large: " + str(owned) +
                                               " does not fit in a 64-bit integer");
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

namespace {

// bool and numpy.bool_ are truth values, not counts or amounts.
bool is_truth_value(py::handle v) {
  return PyBool_Check(v.ptr()) || py_type_name(v) == "numpy.bool_" || py_type_name(v) == "numpy.bool";
}

}  // namespace

int64_t as_count(py::handle v, const char *param) {
  if (is_truth_value(v)) wrong_type(param, "an integer", v);
  return as_index(v, param);
}

std::optional<int64_t> integer_value(py::handle v) {
  if (PyBool_Check(v.ptr())) return std::nullopt;
  PyObject *i = PyNumber_Index(v.ptr());
  if (!i) {
    // Whatever the reason (a meta tensor has no value to give): no integer.
    clear_only(PyExc_Exception);
    return std::nullopt;
  }
  py::object owned = py::reinterpret_steal<py::object>(i);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(i, &overflow);
  if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

double as_real(py::handle v, const char *param) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyComplex_Check(v.ptr()))
    wrong_type(param, "a real number", v);
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    clear_only(PyExc_TypeError);
    wrong_type(param, "a real number", v);
  }
  return d;
}

std::string as_text(py::handle v, const char *param) {
  if (!PyUnicode_Check(v.ptr())) wrong_type(param, "a str", v);
  return utf8(v);
}

py::object getattr_or(py::handle obj, const char *name, py::handle dflt) {
  PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  clear_only(PyExc_AttributeError);
  return py::reinterpret_borrow<py::object>(dflt);
}

bool is_iterable(py::handle obj) {
  if (PyObject *it = PyObject_GetIter(obj.ptr())) {
    Py_DECREF(it);
    return true;
  }
  clear_only(PyExc_TypeError);
  return false;
}

std::vector<py::object> unpack(py::handle iterable, size_t n) {
  std::vector<py::object> out;
  out.reserve(n);
  for (py::handle item : py::iter(iterable)) {
    if (out.size() == n)
      value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    out.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (out.size() < n)
    value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                std::to_string(out.size()) + ")");
  return out;
}

py::object modattr(const char *module, const char *name) {
  return py::module_::import(module).attr(name);
}

py::module_ import_sibling(const py::module_ &m, const char *name) {
  std::string full = py::str(m.attr("__name__"));
  auto dot = full.rfind('.');
  std::string package = dot == std::string::npos ? std::string() : full.substr(0, dot);
  return py::module_::import((package.empty() ? std::string(name) : package + "." + name).c_str());
}

py::module_ import_relative(const py::module_ &m, const char *relative_name) {
  std::string full = py::str(m.attr("__name__"));
  auto dot = full.rfind('.');
  py::str package(dot == std::string::npos ? std::string() : full.substr(0, dot));
  return py::module_::import("importlib").attr("import_module")(relative_name, package);
}

void raise(PyObject *type, const std::string &msg) {
  py::str m = text(msg);
  PyErr_SetObject(type, m.ptr());
  throw py::error_already_set();
}

namespace {

// is_ordinary for an exception instance.
bool ordinary_exception(PyObject *exc) {
  return PyErr_GivenExceptionMatches(exc, PyExc_Exception) &&
         !PyErr_GivenExceptionMatches(exc, PyExc_MemoryError);
}

}  // namespace

bool is_ordinary(const py::error_already_set &e) { return ordinary_exception(e.value().ptr()); }

void raise_wrapped_interrupt(const py::error_already_set &e) {
  py::object exc = e.value();
  std::vector<PyObject *> seen;  // a chain may loop back on itself
  while (exc && !exc.is_none() && PyExceptionInstance_Check(exc.ptr())) {
    if (std::find(seen.begin(), seen.end(), exc.ptr()) != seen.end()) return;
    seen.push_back(exc.ptr());
    if (!ordinary_exception(exc.ptr())) {
      PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())));
      PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference, or null
      PyErr_Restore(type, exc.release().ptr(), tb);
      throw py::error_already_set();
    }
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
      throw;
    } catch (py::error_already_set &e) {
      e.restore();
    } catch (...) {
      // A C++ error gets its Python form first: std::bad_alloc is a MemoryError.
      py::detail::try_translate_exceptions();
    }
    py::error_already_set e;
    if (is_ordinary(e)) {
      py::raise_from(e, PyExc_ImportError, "initialization failed");
    } else {
      e.restore();
    }
  } catch (...) {
    // Only when the translation itself failed: the import must still fail with an error.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "initialization failed");
  }
}

int exec_module(PyObject *module, void (*init)(py::module_ &)) noexcept {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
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
  if (made && PyExceptionInstance_Check(made)) {
    PyException_SetCause(made, e.value().inc_ref().ptr());    // steals
    PyException_SetContext(made, e.value().inc_ref().ptr());  // steals
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(made)), made);
    Py_DECREF(made);
    throw py::error_already_set();
  }
  Py_XDECREF(made);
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
    if (what) e.discard_as_unraisable(what);
  } catch (std::bad_alloc &) {
    throw;
  } catch (std::exception &) {
  }
}

namespace {

// Sets `context` as the __context__ of the error in `err`, as Python chains an
// error raised while another is being handled.
void chain_context(const py::error_already_set &err, const py::error_already_set &context) {
  if (err.value().is(context.value())) return;
  PyObject *existing = PyException_GetContext(err.value().ptr());  // new reference
  if (existing) {
    Py_DECREF(existing);
    return;
  }
  PyException_SetContext(err.value().ptr(), context.value().inc_ref().ptr());  // steals
}

}  // namespace

void with_context(py::handle cm_in, const std::function<void(py::object)> &body) {
  py::object cm = py::reinterpret_borrow<py::object>(cm_in);
  py::object exit = cm.attr("__exit__");
  py::object value = cm.attr("__enter__")();
  try {
    try {
      body(value);
    } catch (py::error_already_set &) {
      throw;
    } catch (...) {
      // A C++ error: give it its Python form, so __exit__ sees what the caller will.
      py::detail::try_translate_exceptions();
      throw py::error_already_set();
    }
  } catch (py::error_already_set &e) {
    py::object suppress;
    try {
      py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                                : py::object(py::none());
      suppress = exit(e.type(), e.value(), tb);
    } catch (py::error_already_set &exit_error) {
      chain_context(exit_error, e);
      throw;
    }
    if (truthy(suppress)) return;
    throw;
  }
  exit(py::none(), py::none(), py::none());
}

std::string fs_bytes(py::handle path) {
  py::object p = steal(PyOS_FSPath(path.ptr()));
  if (PyBytes_Check(p.ptr()))
    return std::string(PyBytes_AS_STRING(p.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.ptr())));
  py::object b = steal(PyUnicode_EncodeFSDefault(p.ptr()));
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str fs_str(const std::string &bytes) {
  return py::reinterpret_steal<py::str>(
      steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())))
          .release());
}

std::string setting_name(const std::string &parent, const char *key) {
  return parent + "['" + key + "']";
}

bool is_mapping(py::handle obj) {
  return py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"));
}

void require_mapping(py::handle obj, const std::string &name) {
  if (!is_mapping(obj)) wrong_type(name.c_str(), "a dictionary of settings", obj);
}

std::optional<py::object> lookup(py::handle mapping, const char *key) {
  py::str k(key);
  int has = PySequence_Contains(mapping.ptr(), k.ptr());
  if (has < 0) throw py::error_already_set();
  if (!has) return std::nullopt;
  return py::reinterpret_borrow<py::object>(mapping)[k];
}

std::optional<py::object> served_setting(py::handle section, const char *key) {
  if (auto value = lookup(section, key)) return value;
  // Read as section[key] all the same: a dictionary whose __missing__ supplies a
  // default (a defaultdict) serves keys it does not hold.
  py::str k(key);
  if (PyObject *served = PyObject_GetItem(section.ptr(), k.ptr())) return steal(served);
  clear_only(PyExc_KeyError);
  return std::nullopt;
}

py::object required_setting(py::handle section, const char *key, const std::string &parent,
                            const std::string &why) {
  require_mapping(section, parent);
  if (auto value = served_setting(section, key)) return *value;
  raise(PyExc_KeyError, setting_name(parent, key) + " is missing: " + why);
}

namespace {

// The text a str or bytes value holds, blanks around it removed; nothing for
// any other value.
std::optional<std::string> trimmed_text(py::handle v) {
  std::string t;
  if (PyUnicode_Check(v.ptr()))
    t = utf8(v);
  else if (PyBytes_Check(v.ptr()))
    t.assign(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr())));
  else
    return std::nullopt;
  const size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

std::string lower(std::string t) {
  for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

bool all_digits(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// How YAML 1.1 (PyYAML) reads a plain scalar as a decimal number: an integer
// without leading zeros, or a float with a dot in the mantissa and a sign in
// the exponent. Anything else of number_spelling's kind it keeps as text.
bool yaml_reads_as_number(const std::string &t) {
  std::string s = t;
  const bool signed_ = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_) s.erase(0, 1);
  // Infinity takes a sign, NaN none; each in three spellings only.
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return !signed_;
  const std::string word = lower(s);
  if (word.find("inf") != std::string::npos || word.find("nan") != std::string::npos) return false;
  if (all_digits(s)) return s == "0" || s[0] != '0';  // 010 is octal to YAML
  const size_t e = s.find_first_of("eE");
  const std::string mantissa = s.substr(0, e);
  const size_t dot = mantissa.find('.');
  if (dot == std::string::npos) return false;
  // A leading dot takes no sign: -.5 is text to PyYAML.
  if (dot == 0 && signed_) return false;
  if (e == std::string::npos) return true;
  return s.size() > e + 1 && (s[e + 1] == '+' || s[e + 1] == '-');
}

}  // namespace

std::optional<std::string> number_spelling(py::handle v) {
  std::optional<std::string> text = trimmed_text(v);
  if (!text || text->empty()) return std::nullopt;
  std::string s = *text;
  std::string sign;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = "-";
    s.erase(0, 1);
  }
  const std::string word = lower(s);
  if (word == "inf" || word == "infinity" || word == ".inf") return sign + ".inf";
  if (word == "nan" || word == ".nan") return std::string(".nan");
  const size_t e = s.find_first_of("eE");
  const std::string mantissa = s.substr(0, e);
  std::string exponent = e == std::string::npos ? std::string() : s.substr(e + 1);
  const size_t dot = mantissa.find('.');
  const std::string whole = mantissa.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? std::string() : mantissa.substr(dot + 1);
  if (!(whole.empty() || all_digits(whole)) || !(fraction.empty() || all_digits(fraction)) ||
      (whole.empty() && fraction.empty()))
    return std::nullopt;
  if (e != std::string::npos) {
    std::string exp_sign = "+";
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      exp_sign = exponent.substr(0, 1);
      exponent.erase(0, 1);
    }
    if (!all_digits(exponent)) return std::nullopt;
    exponent = "e" + exp_sign + exponent;
  }
  if (dot == std::string::npos && e == std::string::npos) {
    // An integer: without the leading zeros that make YAML read it as octal.
    const size_t nz = whole.find_first_not_of('0');
    const std::string digits = nz == std::string::npos ? "0" : whole.substr(nz);
    return (digits == "0" ? "" : sign) + digits;
  }
  return sign + (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction) + exponent;
}

bool reads_as_null(py::handle v) {
  std::optional<std::string> text = trimmed_text(v);
  if (!text) return false;
  const std::string t = lower(*text);
  return t == "none" || t == "null";
}

std::string text_hint(py::handle v) {
  std::optional<std::string> text = trimmed_text(v);
  if (!text) return "";
  if (reads_as_null(v))
    return lower(*text) == "null" ? " (write null without quotes)"
                                  : " (YAML reads " + *text + " as text: write null)";
  std::optional<std::string> spelled = number_spelling(v);
  if (!spelled) return "";
  // Quoted, or an integer (YAML reads 010 as octal 8: the decimal digits are meant).
  const bool integer = spelled->find_first_not_of("-0123456789") == std::string::npos;
  if (integer || yaml_reads_as_number(*text)) return " (write " + *spelled + " without quotes)";
  const std::string word = lower(*text);
  const bool exponent = word.find("inf") == std::string::npos && word.find('e') != std::string::npos;
  return " (YAML reads " + *text + " as text: write " + *spelled +
         (exponent ? ", with a dot and a signed exponent)" : ")");
}

void wrong_setting(const std::string &name, const std::string &needs, py::handle got) {
  std::string msg = name + " must be " + needs + ", got " + py_type_name(got);
  if (PyUnicode_Check(got.ptr()) || PyBytes_Check(got.ptr()))
    msg += " " + cvs::repr(got) + text_hint(got);
  type_error(msg);
}

std::optional<int64_t> count_value(py::handle v) {
  if (is_truth_value(v) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
      PyByteArray_Check(v.ptr()) || PyComplex_Check(v.ptr()))
    return std::nullopt;
  if (std::optional<int64_t> i = integer_value(v)) return i;
  if (!PyNumber_Check(v.ptr())) return std::nullopt;
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    clear_only(PyExc_Exception);  // float() refuses it, whatever its reason
    return std::nullopt;
  }
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

bool is_real(py::handle v) {
  if (is_truth_value(v)) return false;
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyComplex_Check(v.ptr())) return false;
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  // NumPy scalars and other numbers: what float() takes.
  if (!PyNumber_Check(v.ptr())) return false;
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    clear_only(PyExc_Exception);  // float() refuses it, whatever its reason
    return false;
  }
  return true;
}

void check_setting(py::handle value, const std::string &name, SettingKind kind, bool none_ok) {
  if (none_ok && value.is_none()) return;
  const char *needs = "";
  bool ok = false;
  switch (kind) {
    case SettingKind::Mapping:
      ok = is_mapping(value);
      needs = "a dictionary of settings";
      break;
    case SettingKind::Integer:
      ok = integer_value(value).has_value();
      needs = "an integer";
      break;
    case SettingKind::Real:
      ok = is_real(value);
      needs = "a real number";
      break;
    case SettingKind::Count:
      ok = count_value(value).has_value();
      needs = "an integer";
      break;
  }
  if (!ok) {
    const std::string what = std::string(needs) + (none_ok ? " or None" : "");
    // Also for call arguments (max_length, epochs), named bare as Python does.
    if (kind == SettingKind::Mapping || kind == SettingKind::Integer) wrong_type(name.c_str(), what.c_str(), value);
    wrong_setting(name, what, value);
  }
}

void check_setting(py::handle mapping, const char *key, const std::string &parent,
                   SettingKind kind, bool none_ok) {
  if (auto v = lookup(mapping, key)) check_setting(*v, setting_name(parent, key), kind, none_ok);
}

int64_t integer_setting(py::handle value, const std::string &name, int64_t min) {
  check_setting(value, name, SettingKind::Count);
  const int64_t n = *count_value(value);
  if (n < min) value_error(name + " must be at least " + std::to_string(min) + ", got " + str(value));
  return n;
}

int64_t positive_integer(py::handle value, const std::string &name) {
  std::optional<int64_t> n = count_value(value);
  if (!n) {
    // '2' is text: shown bare it would read as the integer asked for.
    const bool text = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
    value_error(name + " must be an integer of at least 1, got " +
                (text ? cvs::repr(value) + text_hint(value) : str(value)));
  }
  if (*n < 1) value_error(name + " must be at least 1, got " + str(value));
  return *n;
}

void refuse_text_number(py::handle value, const std::string &name) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) wrong_setting(name, "a number", value);
}

namespace {

std::string number_text(double v) {
  // 0.0 reads "0", 1e-08 stays as Python writes it; the range test comes first,
  // as converting inf or NaN to an integer is undefined.
  if (std::abs(v) < 1e15 && v == std::trunc(v)) return std::to_string(static_cast<int64_t>(v));
  return str(py::float_(v));
}

std::string range_text(const Rule &rule) {
  if (rule.min && rule.max) {
    std::string lo = number_text(rule.min->value), hi = number_text(rule.max->value);
    if (!rule.min->open && !rule.max->open) return "between " + lo + " and " + hi;
    return std::string(rule.min->open ? "greater than " : "at least ") + lo +
           (rule.max->open ? " and less than " : " and at most ") + hi;
  }
  if (rule.min) return (rule.min->open ? "greater than " : "at least ") + number_text(rule.min->value);
  return (rule.max->open ? "less than " : "at most ") + number_text(rule.max->value);
}

// The value as a double when it is a number as Need::Number reads it.
std::optional<double> number_of(py::handle v) {
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyComplex_Check(v.ptr()) || v.is_none())
    return std::nullopt;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr())) return std::nullopt;
  if (!PyNumber_Check(v.ptr())) return std::nullopt;
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    clear_only(PyExc_Exception);  // float() refuses it, whatever its reason
    return std::nullopt;
  }
  return d;
}

void check_range(double d, py::handle v, const std::string &name, const Rule &rule) {
  if (!rule.min && !rule.max) return;
  bool ok = !std::isnan(d);
  if (ok && rule.min) ok = rule.min->open ? d > rule.min->value : d >= rule.min->value;
  if (ok && rule.max) ok = rule.max->open ? d < rule.max->value : d <= rule.max->value;
  if (!ok) value_error(name + " must be " + range_text(rule) + ", got " + str(v));
}

void check_number(py::handle v, const std::string &name, const Rule &rule) {
  refuse_text_number(v, name);
  std::optional<double> d = number_of(v);
  if (!d) wrong_type(name.c_str(), "a number", v);
  const std::string shortfall = tensor_shortfall(v, rule.tensor);
  if (!shortfall.empty()) type_error(name + " must be a number, got " + py_type_name(v) + shortfall);
  check_range(*d, v, name, rule);
}

// Text in a flag (str or bytes) is taken only when it reads as true: PyYAML and
// configuration libraries keep n, f, N and disabled as text, which would count
// as true. YAML reads None, none and NONE as text too (null, ~ and nothing are None).
bool reads_as_true(const std::string &t) {
  const std::string l = lower(t);
  return l == "true" || l == "yes" || l == "on" || l == "y" || l == "1";
}

bool reads_as_false(const std::string &t) {
  const std::string l = lower(t);
  return l == "false" || l == "no" || l == "off" || l == "n" || l == "f" || l == "0" ||
         l == "none" || l == "null";
}

bool is_text(py::handle v) {
  return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr());
}

bool is_numpy_vector(py::handle v) {
  py::object np = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
  if (!np) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;  // no array exists before NumPy is loaded
  }
  return py::isinstance(v, np.attr("ndarray")) && py::int_(v.attr("ndim")).cast<int64_t>() == 1;
}

}  // namespace

std::optional<py::list> list_items(py::handle v, bool numbers) {
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || (numbers && is_numpy_vector(v)))
    return py::list(py::reinterpret_borrow<py::object>(v));
  if (is_text(v) || !py::isinstance(v, py::module_::import("collections.abc").attr("Sequence")))
    return std::nullopt;
  return py::list(py::reinterpret_borrow<py::object>(v));
}

py::object plain_int(py::handle v) {
  if (PyLong_CheckExact(v.ptr()) || !PyIndex_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  PyObject *i = PyNumber_Index(v.ptr());
  if (!i) {
    clear_only(PyExc_TypeError);  // a float tensor has __index__ and refuses it
    return py::reinterpret_borrow<py::object>(v);
  }
  return py::reinterpret_steal<py::object>(i);
}

py::object plain_float(py::handle v) {
  if (PyFloat_CheckExact(v.ptr()) || is_text(v)) return py::reinterpret_borrow<py::object>(v);
  PyObject *f = PyNumber_Float(v.ptr());
  if (!f) {
    clear_only(PyExc_TypeError);
    return py::reinterpret_borrow<py::object>(v);
  }
  return py::reinterpret_steal<py::object>(f);
}

py::object plain_count(py::handle v) {
  if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  // A NumPy bool has no __index__: plain_number would make it the float 1.0.
  if (is_truth_value(v)) return py::bool_(truthy(v));
  if (std::optional<int64_t> n = count_value(v)) {
    if (PyIndex_Check(v.ptr()))
      if (py::object i = plain_int(v); PyLong_CheckExact(i.ptr())) return i;
    // A float without a fraction: its exact value, also beyond int64.
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return steal(PyLong_FromDouble(d));
  }
  return plain_number(v);
}

py::object plain_number(py::handle v) {
  if (PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || is_text(v))
    return py::reinterpret_borrow<py::object>(v);
  if (PyIndex_Check(v.ptr()))
    if (py::object i = plain_int(v); PyLong_CheckExact(i.ptr())) return i;
  return plain_float(v);
}

// float() reads a sparse tensor's one value, but torch's arithmetic with it
// fails at the first step; its operations and functions take a tensor for a
// Scalar or float argument only without dimensions (and gradient).
std::string tensor_shortfall(py::handle v, TensorUse use) {
  py::object torch = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("torch").ptr()));
  if (!torch) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return "";  // no tensor exists before torch is loaded
  }
  if (!py::isinstance(v, torch.attr("Tensor"))) return "";
  if (!v.attr("layout").equal(torch.attr("strided")))
    return " (a tensor only in the strided layout, not " + str(py::object(v.attr("layout"))) + ")";
  if (use == TensorUse::Any) return "";
  const bool dims = py::int_(v.attr("dim")()).cast<int64_t>() != 0;
  if (use == TensorUse::Scalar)
    return dims ? " (a tensor only without dimensions: torch takes it as a scalar)" : "";
  if (dims || truthy(v.attr("requires_grad")))
    return " (a tensor only without dimensions or gradient: torch takes it as a float)";
  return "";
}

void check_value(py::handle value, const std::string &name, const Rule &rule) {
  if (rule.none_ok && value.is_none()) return;
  switch (rule.need) {
    case Need::Section:
      require_mapping(value, name);
      return;
    case Need::Number:
      check_number(value, name, rule);
      return;
    case Need::Integer: {
      refuse_text_number(value, name);  // 1e3 is text to YAML too
      int64_t n;
      if (is_truth_value(value)) {
        n = truthy(value) ? 1 : 0;
      } else {
        std::optional<int64_t> i = count_value(value);
        if (!i) wrong_type(name.c_str(), "an integer", value);
        n = *i;
      }
      check_range(static_cast<double>(n), value, name, rule);
      return;
    }
    case Need::Flag:
      // Empty text is false already; any other text counts as true.
      if (std::optional<std::string> text = trimmed_text(value);
          text && !reads_as_true(*text) && truthy(value))
        type_error(name + " must be true or false, got " + py_type_name(value) + " " + cvs::repr(value) +
                   ", which would count as true (any text that is not empty does); write " +
                   (reads_as_false(*text) ? "false" : "true or false") + " without quotes");
      // The flag is tested for truth where it is used (torch's own test fails
      // only after the report, naming nothing): an array of several values has none.
      if (PyObject_IsTrue(value.ptr()) < 0) {
        clear_only(PyExc_Exception);
        type_error(name + " must be true or false, got " + py_type_name(value) +
                   ", which has no single truth value");
      }
      return;
    case Need::Text: {
      if (!PyUnicode_Check(value.ptr())) wrong_type(name.c_str(), "a string", value);
      if (rule.one_of.empty()) return;
      const std::string v = utf8(value);
      std::string choices;
      for (size_t i = 0; i < rule.one_of.size(); ++i) {
        if (rule.one_of[i] == v) return;
        choices += (i == 0 ? "" : i + 1 == rule.one_of.size() ? " or " : ", ") +
                   cvs::repr(py::str(rule.one_of[i]));
      }
      value_error(name + " must be " + choices + ", got " + cvs::repr(value));
    }
    case Need::Path: {
      PyObject *fs = PyOS_FSPath(value.ptr());
      if (!fs) {
        clear_only(PyExc_TypeError);
        wrong_type(name.c_str(), "a path (str, bytes or os.PathLike)", value);
      }
      Py_DECREF(fs);
      return;
    }
    case Need::TextList: {
      std::optional<py::list> items = list_items(value);
      if (!items) {
        type_error(name + " must be a list of strings, got " + py_type_name(value) +
                   (PyUnicode_Check(value.ptr()) ? " " + cvs::repr(value) + " (write it as a list: [" +
                                                       cvs::repr(value) + "])"
                                                 : std::string()));
      }
      for (size_t i = 0; i < items->size(); ++i) {
        py::object item = (*items)[i];
        if (!PyUnicode_Check(item.ptr()))
          wrong_type((name + "[" + std::to_string(i) + "]").c_str(), "a string", item);
      }
      return;
    }
    case Need::Numbers:
    case Need::NumberOrNumbers: {
      std::optional<py::list> items = list_items(value, true);
      if (rule.need == Need::NumberOrNumbers && !items) {
        refuse_text_number(value, name);
        if (!number_of(value)) wrong_type(name.c_str(), "a number or a list of numbers", value);
        check_number(value, name, rule);
        return;
      }
      if (!items) {
        std::string what = rule.count >= 0 ? "a list of " + std::to_string(rule.count) + " numbers"
                                           : std::string("a list of numbers");
        // Text shows itself: '0.9, 0.999' is a list written as one string.
        wrong_setting(name, what, value);
      }
      if (rule.count >= 0 && items->size() != static_cast<size_t>(rule.count))
        value_error(name + " must be a list of " + std::to_string(rule.count) + " numbers, got " +
                    std::to_string(items->size()) + ": " + cvs::repr(value));
      for (size_t i = 0; i < items->size(); ++i)
        check_number((*items)[i], name + "[" + std::to_string(i) + "]", rule);
      return;
    }
  }
}

void check_section(py::handle section, const std::string &name, std::initializer_list<Rule> rules,
                   bool none_ok) {
  if (none_ok && section.is_none()) return;
  require_mapping(section, name);
  for (const Rule &rule : rules)
    if (auto v = lookup(section, rule.key)) check_value(*v, setting_name(name, rule.key), rule);
}

std::optional<py::object> setting(py::handle section, const char *key) {
  if (section.is_none()) return std::nullopt;
  return lookup(section, key);
}

}  // namespace cvs
