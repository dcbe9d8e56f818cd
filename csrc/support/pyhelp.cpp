#include "pyhelp.h"

#include <pybind11/eval.h>

#include <cstdlib>
#include <cstring>
#include <exception>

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

void annotate_method(py::handle cls, const char *name, const py::dict &annotations) {
  py::object entry = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"))[py::str(name)];
  py::object fn = PyInstanceMethod_Check(entry.ptr())
                      ? py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(entry.ptr()))
                      : entry;
  py::object method = forwarding_function(cls, name, fn);
  method.attr("__annotations__") = py::dict(annotations);
  py::setattr(cls, name, method);
}

std::string utf8(py::handle s) {
  // surrogateescape gives back the very bytes an undecodable file name had, so
  // the result also serves as a path; other lone surrogates (not a file name)
  // are kept with surrogatepass.
  PyObject *b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
  if (!b) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
  }
  py::object owned = steal(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::str text(const std::string &s) {
  const auto n = static_cast<Py_ssize_t>(s.size());
  for (const char *errors : {"strict", "surrogatepass", "surrogateescape"}) {
    PyObject *r = PyUnicode_DecodeUTF8(s.data(), n, errors);
    if (r) return py::reinterpret_steal<py::str>(r);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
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

std::string py_type_name(py::handle obj) {
  if (obj.is_none()) return "NoneType";
  PyTypeObject *t = Py_TYPE(obj.ptr());
  std::string name = t->tp_name;  // "numpy.ndarray" for static types, "Foo" for classes
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return name;
  PyObject *mod = PyObject_GetAttrString(reinterpret_cast<PyObject *>(t), "__module__");
  if (!mod) {
    PyErr_Clear();
    return name;
  }
  py::object m = py::reinterpret_steal<py::object>(mod);
  if (!PyUnicode_Check(m.ptr())) return name;
  std::string ms = utf8(m);
  return ms == "builtins" ? name : ms + "." + name;
}

void wrong_type(const char *param, const char *needs, py::handle got) {
  type_error(std::string(param) + " must be " + needs + ", got " + py_type_name(got));
}

int64_t as_index(py::handle v, const char *param) {
  PyObject *i = PyNumber_Index(v.ptr());
  if (!i) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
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

int64_t as_count(py::handle v, const char *param) {
  // bool and numpy.bool_ are truth values, not counts.
  if (PyBool_Check(v.ptr()) || py_type_name(v) == "numpy.bool_" || py_type_name(v) == "numpy.bool")
    wrong_type(param, "an integer", v);
  return as_index(v, param);
}

std::optional<int64_t> integer_value(py::handle v) {
  if (PyBool_Check(v.ptr())) return std::nullopt;
  PyObject *i = PyNumber_Index(v.ptr());
  if (!i) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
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
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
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
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
  }
  throw py::error_already_set();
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

bool catch_ordinary(const std::function<void()> &body,
                    const std::function<void(const std::string &)> &on_error) {
  try {
    body();
    return true;
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    on_error(str(e.value()));
  } catch (py::builtin_exception &e) {
    on_error(e.what());
  } catch (std::exception &e) {
    on_error(e.what());
  }
  return false;
}

ContextGuard::ContextGuard(py::object cm)
    : cm_(std::move(cm)) {
  value = cm_.attr("__enter__")();
}

ContextGuard::~ContextGuard() {
  try {
    cm_.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set &e) {
    e.discard_as_unraisable("ContextGuard.__exit__");
  } catch (...) {
  }
}

}  // namespace cvs
