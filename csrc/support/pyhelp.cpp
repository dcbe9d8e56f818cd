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

bool is_truth_value(py::handle v) {
  if (PyBool_Check(v.ptr())) return true;
  if (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr())) return false;
  const std::string type = py_type_name(v);
  if (type == "numpy.bool_" || type == "numpy.bool") return true;
  // A bool tensor or array holds truth values too, whatever its __index__ gives.
  py::object dtype = getattr_or(v, "dtype", py::none());
  if (dtype.is_none()) return false;
  const std::string name = str(dtype);
  return name == "torch.bool" || name == "bool";
}

bool is_complex_number(py::handle v) {
  if (PyComplex_Check(v.ptr())) return true;
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
    return false;
  // NumPy scalars and arrays and tensors say it by their dtype: a torch.dtype
  // by is_complex, a NumPy dtype by its kind 'c'.
  py::object dtype = getattr_or(v, "dtype", py::none());
  if (!dtype.is_none()) {
    py::object complex_dtype = getattr_or(dtype, "is_complex", py::none());
    if (PyBool_Check(complex_dtype.ptr())) return complex_dtype.ptr() == Py_True;
    py::object kind = getattr_or(dtype, "kind", py::none());
    if (PyUnicode_Check(kind.ptr())) return utf8(kind) == "c";
  }
  py::object numbers = py::module_::import("numbers");
  return py::isinstance(v, numbers.attr("Complex")) && !py::isinstance(v, numbers.attr("Real"));
}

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
  if (is_truth_value(v) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || is_complex_number(v))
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

}  // namespace cvs
