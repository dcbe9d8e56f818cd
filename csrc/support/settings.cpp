#include "settings.h"

#include <cctype>
#include <cmath>
#include <cstdint>

namespace cvs {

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

// No rate, weight, length or count of the library has a meaning at infinity,
// and NaN poisons whatever it reaches.
void refuse_non_finite(double d, py::handle v, const std::string &name) {
  if (std::isfinite(d)) return;
  // An int beyond a float's range, which may have more digits than str() shows.
  if (PyLong_Check(v.ptr())) value_error(name + " must be a finite number, got an int too large for a float");
  value_error(name + " must be a finite number, got " + str(v));
}

// What no numeric key takes, whatever float() or __index__ make of it: truth
// values (YAML reads yes, on and true as True), text, and a complex number of
// any kind (NumPy's complex64 and clongdouble, a complex tensor or array whose
// imaginary part is 0 too), which float() would take as its real part.
bool never_number(py::handle v) {
  return is_truth_value(v) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) ||
         is_complex_number(v);
}

// " (a tensor of real numbers, not torch.complex64)" for a complex tensor,
// which a refusal of its kind names: its type alone reads like a real tensor's.
std::string complex_tensor_note(py::handle v) { return is_complex_number(v) ? tensor_shortfall(v) : ""; }

// TypeError "<name> must be <needs>, got <type>" (and the note of a complex tensor).
[[noreturn]] void wrong_kind(const std::string &name, const std::string &needs, py::handle got) {
  type_error(name + " must be " + needs + ", got " + py_type_name(got) + complex_tensor_note(got));
}

// With float() of the int `v` failing for its size (the error pending): the
// infinity of its sign, the error cleared; nothing for any other failure.
std::optional<double> huge_int(py::handle v) {
  if (!PyLong_Check(v.ptr()) || !PyErr_ExceptionMatches(PyExc_OverflowError)) return std::nullopt;
  PyErr_Clear();
  const int negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  return negative ? -HUGE_VAL : HUGE_VAL;
}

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

std::string number_text(double v) {
  // 0.0 reads "0", 1e-08 stays as Python writes it; the range test comes first,
  // as converting inf or NaN to an integer is undefined.
  if (std::abs(v) < 1e15 && v == std::trunc(v)) return std::to_string(static_cast<int64_t>(v));
  return str(py::float_(v));
}

// Whether d lies in the range; NaN lies in none.
bool within(double d, std::optional<Bound> min, std::optional<Bound> max) {
  if (std::isnan(d)) return false;
  if (min && !(min->open ? d > min->value : d >= min->value)) return false;
  return !max || (max->open ? d < max->value : d <= max->value);
}

}  // namespace

std::string range_text(std::optional<Bound> min, std::optional<Bound> max) {
  if (min && max) {
    std::string lo = number_text(min->value), hi = number_text(max->value);
    if (!min->open && !max->open) return "between " + lo + " and " + hi;
    return std::string(min->open ? "greater than " : "at least ") + lo +
           (max->open ? " and less than " : " and at most ") + hi;
  }
  if (min) return (min->open ? "greater than " : "at least ") + number_text(min->value);
  if (max) return (max->open ? "less than " : "at most ") + number_text(max->value);
  return "any number";
}

namespace {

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

double real_value(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    if (std::optional<double> big = huge_int(v)) return *big;
    throw py::error_already_set();
  }
  return d;
}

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

std::string text_hint(py::handle v, Takes takes) {
  std::optional<std::string> text = trimmed_text(v);
  if (!text) return "";
  const std::string needs = takes.whole ? "a whole number" : "a number";
  if (reads_as_null(v)) {
    const std::string as_text = lower(*text) == "null" ? "" : "YAML reads " + *text + " as text";
    if (!takes.none)
      return " (" + (as_text.empty() ? "null is refused here" : as_text + ", and null is refused here too") +
             ": give " + needs + ")";
    return as_text.empty() ? " (write null without quotes)" : " (" + as_text + ": write null)";
  }
  std::optional<std::string> spelled = number_spelling(v);
  if (!spelled) return "";
  // Only a spelling that loads as a value the key takes is suggested.
  const std::string word = lower(*text);
  const std::string finite = takes.whole ? "a whole number" : "a finite number";
  if (word.find("nan") != std::string::npos) return " (NaN is refused here: give " + finite + ")";
  if (word.find("inf") != std::string::npos) return " (infinity is refused here: give " + finite + ")";
  const double d = PyOS_string_to_double(spelled->c_str(), nullptr, nullptr);  // locale-free
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!std::isfinite(d)) return " (too large for a float, which makes it infinite: give " + finite + ")";
  if (takes.whole && d != std::trunc(d)) return " (this key takes a whole number)";
  if (!within(d, takes.min, takes.max)) return " (this key takes " + range_text(takes.min, takes.max) + ")";
  // Quoted, or an integer (YAML reads 010 as octal 8: the decimal digits are meant).
  const bool integer = spelled->find_first_not_of("-0123456789") == std::string::npos;
  if (takes.whole) {
    // A count holds 64 bits, and so do the steps of a length; an integer
    // spelling is compared exactly, as a double may round.
    py::object n = integer ? steal(PyLong_FromString(spelled->c_str(), nullptr, 10)) : py::object(py::float_(d));
    const int64_t unit = takes.unit > 1 ? takes.unit : 1;
    const int64_t most = INT64_MAX / unit, least = INT64_MIN / unit;
    if (compare(n, py::int_(most), Py_GT)) return " (this key takes at most " + std::to_string(most) + ")";
    if (compare(n, py::int_(least), Py_LT)) return " (this key takes at least " + std::to_string(least) + ")";
  }
  if (integer || yaml_reads_as_number(*text)) return " (write " + *spelled + " without quotes)";
  const bool exponent = word.find('e') != std::string::npos;
  return " (YAML reads " + *text + " as text: write " + *spelled +
         (exponent ? ", with a dot and a signed exponent)" : ")");
}

void wrong_setting(const std::string &name, const std::string &needs, py::handle got, Takes takes) {
  std::string msg = name + " must be " + needs + ", got " + py_type_name(got);
  if (PyUnicode_Check(got.ptr()) || PyBytes_Check(got.ptr()))
    msg += " " + cvs::repr(got) + text_hint(got, takes);
  type_error(msg + complex_tensor_note(got));
}

std::optional<int64_t> count_value(py::handle v) {
  if (never_number(v)) return std::nullopt;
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
  if (never_number(v)) return false;
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  // float() reads a sparse tensor's one value, but no comparison or arithmetic takes it.
  if (!tensor_shortfall(v).empty()) return false;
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
    // Also for call arguments (max_length, epochs), named bare as Python does. A
    // section is no number: a complex tensor's note would say a real one is wanted.
    if (kind == SettingKind::Mapping) wrong_type(name.c_str(), what.c_str(), value);
    if (kind == SettingKind::Integer) wrong_kind(name, what, value);
    wrong_setting(name, what, value,
                  {.none = none_ok, .whole = kind == SettingKind::Count || kind == SettingKind::Integer});
  }
  if (value.is_none()) return;
  if (kind == SettingKind::Real) refuse_non_finite(real_value(value), value, name);
  if (kind == SettingKind::Count) refuse_beyond_int64(value, name);  // count_value clamps
}

void check_setting(py::handle mapping, const char *key, const std::string &parent,
                   SettingKind kind, bool none_ok) {
  if (auto v = lookup(mapping, key)) check_setting(*v, setting_name(parent, key), kind, none_ok);
}

int64_t integer_setting(py::handle value, const std::string &name, int64_t min) {
  refuse_text_number(value, name, {.whole = true, .min = at_least(static_cast<double>(min))});
  std::optional<int64_t> n = count_value(value);
  if (!n) check_setting(value, name, SettingKind::Count);  // refuses it
  if (*n < min) value_error(name + " must be at least " + std::to_string(min) + ", got " + str(value));
  refuse_beyond_int64(value, name);
  return *n;
}

int64_t positive_integer(py::handle value, const std::string &name) {
  std::optional<int64_t> n = count_value(value);
  if (!n) {
    // '2' is text: shown bare it would read as the integer asked for.
    const bool text = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
    value_error(name + " must be an integer of at least 1, got " +
                (text ? cvs::repr(value) + text_hint(value, {.whole = true, .min = at_least(1)}) : str(value)));
  }
  if (*n < 1) value_error(name + " must be at least 1, got " + str(value));
  return *n;
}

void refuse_text_number(py::handle value, const std::string &name, Takes takes) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()))
    wrong_setting(name, takes.whole ? "an integer" : "a number", value, takes);
}

namespace {

// The value as a double when it is a number as Need::Number reads it.
std::optional<double> number_of(py::handle v) {
  if (never_number(v) || v.is_none()) return std::nullopt;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyDict_Check(v.ptr())) return std::nullopt;
  if (!PyNumber_Check(v.ptr())) return std::nullopt;
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    // An int too large for a float is a number all the same, an infinite one to torch.
    if (std::optional<double> big = huge_int(v)) return big;
    clear_only(PyExc_Exception);  // float() refuses it, whatever its reason
    return std::nullopt;
  }
  return d;
}

void check_range(double d, py::handle v, const std::string &name, const Rule &rule) {
  if (!rule.min && !rule.max) return;
  if (!within(d, rule.min, rule.max)) value_error(name + " must be " + range_text(rule.min, rule.max) + ", got " + str(v));
}

// `item`: one number of a list, where None has no meaning even when the list may be None.
void check_number(py::handle v, const std::string &name, const Rule &rule, bool item = false) {
  refuse_text_number(v, name, {.none = rule.none_ok && !item, .min = rule.min, .max = rule.max});
  std::optional<double> d = number_of(v);
  if (!d) wrong_kind(name, "a number", v);
  const std::string shortfall = tensor_shortfall(v);
  if (!shortfall.empty()) type_error(name + " must be a number, got " + py_type_name(v) + shortfall);
  refuse_non_finite(*d, v, name);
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
  // float() would take a complex of NumPy or torch as its real part.
  if (PyFloat_CheckExact(v.ptr()) || is_text(v) || is_complex_number(v))
    return py::reinterpret_borrow<py::object>(v);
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

py::object torch_number(py::handle v) {
  py::object n = plain_number(v);
  if (!PyLong_CheckExact(n.ptr())) return n;
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (!overflow) return n;
  if (PyObject *f = PyNumber_Float(n.ptr())) return steal(f);
  clear_only(PyExc_OverflowError);  // beyond a float too
  return n;
}

// float() reads a sparse tensor's one value, but torch's arithmetic with it
// fails at the first step.
std::string tensor_shortfall(py::handle v) {
  py::object torch = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("torch").ptr()));
  if (!torch) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return "";  // no tensor exists before torch is loaded
  }
  if (!py::isinstance(v, torch.attr("Tensor"))) return "";
  if (!v.attr("layout").equal(torch.attr("strided")))
    return " (a tensor only in the strided layout, not " + str(py::object(v.attr("layout"))) + ")";
  // float() takes a complex tensor whose imaginary part is 0, as it refuses a complex number.
  if (truthy(v.attr("is_complex")()))
    return " (a tensor of real numbers, not " + str(py::object(v.attr("dtype"))) + ")";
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
      // 1e3 is text to YAML too.
      refuse_text_number(value, name,
                         {.none = rule.none_ok, .whole = true, .min = rule.min, .max = rule.max, .unit = rule.unit});
      std::optional<int64_t> n = count_value(value);
      if (!n) wrong_kind(name, "an integer", value);
      // The key's own range first: count_value clamps, so a count beyond 64
      // bits lies beyond it on its own side (-10**19 is no T_max greater than
      // 0, whatever the step limit). Then the 64-bit limit, which a length
      // within the range may still break (itself, or its steps).
      check_range(static_cast<double>(*n), value, name, rule);
      refuse_beyond_int64(value, name, rule.unit);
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
        refuse_text_number(value, name, {.none = rule.none_ok, .min = rule.min, .max = rule.max});
        if (!number_of(value)) wrong_kind(name, "a number or a list of numbers", value);
        check_number(value, name, rule);
        return;
      }
      if (!items) {
        std::string what = rule.count >= 0 ? "a list of " + std::to_string(rule.count) + " numbers"
                                           : std::string("a list of numbers");
        // Text shows itself: '0.9, 0.999' is a list written as one string.
        wrong_setting(name, what, value, {.none = rule.none_ok});
      }
      if (rule.count >= 0 && items->size() != static_cast<size_t>(rule.count))
        value_error(name + " must be a list of " + std::to_string(rule.count) + " numbers, got " +
                    std::to_string(items->size()) + ": " + cvs::repr(value));
      for (size_t i = 0; i < items->size(); ++i)
        check_number((*items)[i], name + "[" + std::to_string(i) + "]", rule, true);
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

void check_compared(py::handle value, const std::string &name, const std::string &needs) {
  if (!is_real(value)) wrong_setting(name, needs, value);
  check_setting(value, name, SettingKind::Real);  // inf and NaN
}

void refuse_beyond_int64(py::handle value, const std::string &name, int64_t unit) {
  std::optional<int64_t> n = count_value(value);
  if (!n) return;
  if (unit <= 1) {  // no step count beyond the count itself
    // Compared as the plain int it counts: np.float64(2.0**63) would take the
    // limit as a float64, equal to it, where the Python float is beyond it.
    py::object count = *n == INT64_MAX || *n == INT64_MIN ? plain_count(value) : py::object();
    if (*n == INT64_MAX && compare(count, py::int_(INT64_MAX), Py_GT))
      value_error(name + " must be at most " + std::to_string(INT64_MAX) + ", got " + str(value));
    if (*n == INT64_MIN && compare(count, py::int_(INT64_MIN), Py_LT))
      value_error(name + " must be at least " + std::to_string(INT64_MIN) + ", got " + str(value));
    return;
  }
  // A clamped count lies beyond either limit, so the clamped value decides.
  const int64_t most = INT64_MAX / unit, least = INT64_MIN / unit;
  if (*n <= most && *n >= least) return;
  py::object steps = mul(plain_count(value), py::int_(unit));
  value_error(name + " must be " + (*n > most ? "at most " + std::to_string(most) : "at least " + std::to_string(least)) +
              ", got " + str(value) + " (that is " + str(steps) + " steps at " + std::to_string(unit) +
              " per epoch, beyond what a 64-bit integer holds)");
}

std::optional<int64_t> count_argument(py::handle value, const char *name, bool none_ok, int64_t least) {
  if (none_ok && value.is_none()) return std::nullopt;
  std::optional<int64_t> n = count_value(value);
  if (!n) wrong_kind(name, none_ok ? "an integer or None" : "an integer", value);
  // Below the caller's own range (count_value clamps -10**19 there too) it is
  // the caller's to refuse by that range, not by the 64-bit limit.
  if (*n >= least) refuse_beyond_int64(value, name);
  return n;
}

void check_generator_limit(py::handle section, const char *key, const std::string &parent,
                           std::optional<Bound> min, std::optional<Bound> max, const char *limit) {
  std::optional<py::object> v = lookup(section, key);
  if (!v) return;
  if (!within(real_value(*v), min, max))
    value_error(setting_name(parent, key) + " must be " + limit + ", got " + str(*v));
}

py::object seed_value(py::handle value, const std::string &name) {
  py::object v = py::reinterpret_borrow<py::object>(value);
  if (v.is_none()) return v;
  if (is_text(v)) {
    // A bytearray reads as the bytes it holds.
    py::object text = PyByteArray_Check(v.ptr()) ? steal(PyBytes_FromObject(v.ptr())) : v;
    const std::string got = ", got " + py_type_name(v) + " " + cvs::repr(v);
    if (number_spelling(text))
      value_error(name + " must not be text that reads as a number" + got +
                  ", which seeds other prompts than the number does" + text_hint(text, {.none = true}));
    if (reads_as_null(text))
      value_error(name + " must not be text that reads as null" + got +
                  ", which seeds the same prompts on every call where null draws new ones" +
                  text_hint(text, {.none = true}));
    return v;
  }
  // A bool tensor's __index__ gives 0 or 1 too; YAML reads yes as True; a
  // complex of any kind is no number (is_real).
  if (!is_real(v)) wrong_kind(name, "None, an integer, a float, a str, bytes or a bytearray", v);
  if (PyLong_CheckExact(v.ptr())) return v;
  if (py::object i = plain_int(v); PyLong_CheckExact(i.ptr())) return i;  // NumPy and tensor integers
  const double d = real_value(v);
  if (!std::isfinite(d)) value_error(name + " must be a finite number, got " + str(v));
  // random.seed hashes a float, which for -7.0 or 1e20 seeds another draw than the equal int.
  if (d == std::trunc(d)) return steal(PyLong_FromDouble(d));
  return PyFloat_CheckExact(v.ptr()) ? v : py::object(py::float_(d));
}

}  // namespace cvs
