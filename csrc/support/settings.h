// The settings rule: how every value a caller hands in through a configuration
// section or an option dictionary is judged (kinds, counts, ranges, flags, text
// that reads as a number, required keys). Pure pybind11.
#pragma once

#include "pyhelp.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace cvs {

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
  Real,     // a finite real number (int, float, NumPy scalars), not a bool, text or a complex
  Count,    // what count_value takes: an integer, or a float without a fraction
};
// What SettingKind::Real takes, for callers that word the refusal themselves.
// Never a bool, text or a complex number of any kind (is_complex_number: NumPy's
// complex64 and clongdouble, a complex tensor whose imaginary part is 0), which
// float() would take as its real part; the same for count_value and Need::Number.
bool is_real(py::handle v);
// The value of what is_real takes, as a double: an int too large for a float
// (which is_real takes) is the infinity of its sign.
double real_value(py::handle v);
// A count a configuration gives: an integer through __index__ (NumPy integers,
// integer tensors), or a float without a fraction (2.0 as YAML and
// configuration libraries give it, a NumPy float, a float tensor of one value)
// as the equal integer; nothing for anything else (bools, text, complex numbers
// of any kind, 2.5, inf, NaN).
// A value beyond int64 is clamped to its end of the range.
std::optional<int64_t> count_value(py::handle v);
// The count as the plain int torch and Python's own functions insist on, for the
// call only; a value that is no count goes on as plain_number gives it.
py::object plain_count(py::handle v);

// An end of an allowed range; `open` leaves the end itself out.
struct Bound {
  double value;
  bool open = false;
};
inline Bound at_least(double v) { return {v, false}; }
inline Bound above(double v) { return {v, true}; }
inline Bound at_most(double v) { return {v, false}; }
inline Bound below(double v) { return {v, true}; }

// What a key takes, so that a hint names only a spelling the key accepts. No
// key takes an infinite or NaN value.
struct Takes {
  bool none = false;   // None (null) has a meaning
  bool whole = false;  // a count: whole numbers only (2.0 counts 2)
  std::optional<Bound> min = std::nullopt;  // the range the key takes, when it has one
  std::optional<Bound> max = std::nullopt;
  int64_t unit = 1;    // a count: a length in units of this many steps, whose steps fit 64 bits
};
// "between 0 and 1", "greater than 0 and at most 1", "at least 1".
std::string range_text(std::optional<Bound> min, std::optional<Bound> max);

// What a setting given as text (str or bytes) reads as, to word its refusal:
// " (YAML reads 1e-3 as text: write 1.0e-3, with a dot and a signed exponent)"
// for text that reads as a number the key takes (the spelling YAML 1.1 loads as
// that number: 5, 1.0e+3), " (YAML reads None as text: write null)" for text
// that reads as none or null where the key takes None, what the key needs
// instead where it takes no such value (" (infinity is refused here: give a
// finite number)"), and "" for any other text and any other value.
std::string text_hint(py::handle v, Takes takes = {});
// For text that reads as a number, the spelling YAML 1.1 loads as that number
// ("1e-3" -> "1.0e-3", "7" -> "7", "-inf" -> "-.inf"): decimal numbers with an
// optional sign, dot and exponent, inf, infinity and nan in any letter case.
std::optional<std::string> number_spelling(py::handle v);
// Whether `v` is text (str or bytes) that reads as none or null, any case.
bool reads_as_null(py::handle v);
// TypeError "<name> must be <needs>, got <type>", with the value and its
// text_hint appended when it is text: "got str '1e-3' (YAML reads ...)", and
// for a complex tensor its tensor_shortfall: "got torch.Tensor (a tensor of
// real numbers, not torch.complex64)", as every refusal of a kind gives it.
[[noreturn]] void wrong_setting(const std::string &name, const std::string &needs, py::handle got,
                               Takes takes = {});

// Checks `value` is of `kind` (None passes when none_ok); TypeError naming `name`.
// A real number must be finite, a count within 64 bits (ValueError).
void check_setting(py::handle value, const std::string &name, SettingKind kind,
                   bool none_ok = false);
// check_setting of mapping[key] when present; an absent key passes.
void check_setting(py::handle mapping, const char *key, const std::string &parent,
                   SettingKind kind, bool none_ok = false);
// A count setting of at least `min` (count_value: 2.0 counts 2): TypeError
// "<name> must be an integer, got float" for another kind (bools included; text
// shows with its text_hint), ValueError "<name> must be at least 1, got 0" below
// `min` and beyond 64 bits (refuse_beyond_int64).
int64_t integer_setting(py::handle value, const std::string &name, int64_t min);
// A count (count_value) of at least 1; ValueError "<name> must be an integer of
// at least 1, got X" for anything else (2.5, bools, text, None, NaN included;
// text shows quoted with its text_hint, got '2' (write 2 without quotes)) and
// "<name> must be at least 1, got 0" for a smaller count.
int64_t positive_integer(py::handle value, const std::string &name);
// A numeric setting given as text (str or bytes): YAML 1.1 reads 3e-3, written
// without a dot, as the string '3e-3', and torch keeps such a value until a
// step fails on it. TypeError naming the setting ("must be a number", or "an
// integer" for a count), its value and text_hint; every other kind (tensors,
// NumPy scalars, ints, bools) is left for torch.
void refuse_text_number(py::handle value, const std::string &name, Takes takes = {});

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
  Number,    // a finite real number: int, float, NumPy scalar, one-element
             // strided tensor; never a bool, text, None, a container, a complex number
             // of any kind (is_real) or a sparse tensor
  Integer,   // a count (count_value: 2.0 counts 2; never a bool), within 64 bits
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
// without that conversion, pass unchanged (torch judges them); so does a complex
// number of any kind, which float() would take as its real part.
py::object plain_int(py::handle v);
py::object plain_float(py::handle v);
// Either, as the value holds: an int through __index__, else a float; a bool, an
// exact int or float, text and what float() refuses pass unchanged. For settings
// torch keeps and updates in place, which a tensor of the configuration would
// share (a cooldown counted down, a last_epoch counted up).
py::object plain_number(py::handle v);
// A number setting as torch gets it, and as every computation on a setting
// (products, powers, step counts, comparisons with a computed number) takes
// it, so none runs in the type that carried the setting (np.int8(100) * 2
// wraps to -56, a float16 rounds): plain_number (a one-value tensor or NumPy
// scalar as the int or float it holds, never the tensor itself), with an int
// beyond 64 bits, which torch's scalars cannot hold, as the float it equals. An
// int beyond a float stays as it is (the settings rule refuses it as infinite).
py::object torch_number(py::handle v);

struct Rule {
  const char *key;
  Need need;
  std::optional<Bound> min = std::nullopt;  // for Number, Integer and the items of Numbers
  std::optional<Bound> max = std::nullopt;
  bool none_ok = false;                     // None has a meaning here (the key left unset)
  int count = -1;                           // Numbers: the exact length, when >= 0
  std::vector<std::string> one_of = {};     // Text: the values it may take, when given
  int64_t unit = 1;                         // Integer: a length in units of this many steps
                                            // (epochs of a loader), whose steps fit 64 bits too
};

// Why the tensor `v` is no number, as " (...)" to append to a refusal (float()
// reads a sparse tensor's one value, but torch's arithmetic with it fails; it
// reads a complex tensor whose imaginary part is 0 too), or
// "" when it is one or `v` is no tensor. Any other tensor of one value is the
// number it holds, whatever its shape or gradient, and torch gets that number.
std::string tensor_shortfall(py::handle v);
// TypeError or ValueError naming `name` when `value` breaks `rule` (rule.key unused).
// A count is held to the key's own range before the 64-bit limit on its steps.
void check_value(py::handle value, const std::string &name, const Rule &rule);
// `section` must be a dictionary of settings (TypeError naming `name`, unless it
// is None and none_ok); each declared key it holds is checked by check_value. An
// absent key passes: the code that reads it decides whether it is required.
void check_section(py::handle section, const std::string &name, std::initializer_list<Rule> rules,
                   bool none_ok = false);
// section[key] when the section holds it, else std::nullopt (a None section holds nothing).
std::optional<py::object> setting(py::handle section, const char *key);

// A setting compared before it is used (a strategy chosen by its sign): a
// finite real number. TypeError "<name> must be <needs>, got <type>" for another
// kind (bools and text included), ValueError for inf and NaN.
void check_compared(py::handle value, const std::string &name, const std::string &needs);
// A count torch or a loop holds in 64 bits (count_value clamps beyond them):
// ValueError "<name> must be at most 9223372036854775807, got 1e+23" beyond
// either end. With a `unit` above 1 the count is a length in units of that many
// steps, and its steps must fit too: "<name> must be at most 922337203685477580,
// got 9223372036854775807 (that is 92233720368547758070 steps at 10 per epoch,
// beyond what a 64-bit integer holds)".
void refuse_beyond_int64(py::handle value, const std::string &name, int64_t unit = 1);
// A count a call takes as an argument (epochs, max_length): count_value (2.0
// counts 2, never a bool), within 64 bits. TypeError "<name> must be an
// integer, got float" ("an integer or None" when none_ok), named bare as
// Python names a parameter; nothing for None. A count below `least`, the
// caller's own range, is returned for the caller to refuse by that range first
// (num_samples=-10**19 must be at least 0, whatever 64 bits hold).
std::optional<int64_t> count_argument(py::handle value, const char *name, bool none_ok = false,
                                      int64_t least = INT64_MIN);
// section[key], when present, within a limit the sequence generator sets,
// refused before any decoding in the generator's own words: ValueError
// "<parent>['<key>'] must be <limit>, got <value>" ("must be > 0") outside the
// bounds. The value is a real number already (check_setting).
void check_generator_limit(py::handle section, const char *key, const std::string &parent,
                           std::optional<Bound> min, std::optional<Bound> max, const char *limit);

// A seed for Python's random.seed, named `name` in a refusal: None and text as
// given; a whole number of any kind (7, np.int64(7), 7.0, np.float32(7),
// torch.tensor(7.)) as the int it holds, so each draws what 7 draws; a
// fraction as the Python float it holds. Refused: bools, complex numbers of any
// kind (is_real), infinity and NaN, and
// text (str, bytes, bytearray) that reads as a number or as null, which would
// seed another draw than that number or null.
py::object seed_value(py::handle value, const std::string &name);

}  // namespace cvs
