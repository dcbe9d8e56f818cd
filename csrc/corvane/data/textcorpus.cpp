// Language-model dataset over a corpus of transcript files (.npy arrays of strings).
#include "support/fileio.h"
#include "support/settings.h"
#include "support/torchhelp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {
using namespace cvs;

// ---------------------------------------------------------------------------
// Corpus file reading
// ---------------------------------------------------------------------------
// np.load spends most of its time parsing the header with ast.literal_eval, which
// would outweigh the tokeniser several times over. The plain case (a 0-d or 1-d
// array of fixed-width Unicode strings) is read here directly; anything else, and
// every failure, goes through np.load so users see NumPy's own behaviour and errors.

// Reads a file front to back only as far as asked. Syscalls dominate the cost of
// small files, so there is no fstat and no read to see EOF: the array's own
// header says how many bytes are needed.
class FileReader {
 public:
  explicit FileReader(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader &) = delete;
  FileReader &operator=(const FileReader &) = delete;

  bool ok() const { return fd_ >= 0; }
  // Makes the first `want` bytes available; false when the file is shorter or unreadable.
  bool fill(std::string &buf, size_t want) {
    if (buf.size() < want) {
      // Never trust a header's size claim with a big allocation.
      struct stat st;
      if (want > (size_t(1) << 24) && (::fstat(fd_, &st) != 0 || static_cast<size_t>(st.st_size) < want))
        return false;
      buf.resize(std::max(want, buf.size() * 2));
    }
    while (got_ < want) {
      ssize_t r = ::read(fd_, buf.data() + got_, buf.size() - got_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got_ += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  size_t got_ = 0;
};

// A tiny reader for the header dictionary NumPy writes, e.g.
// {'descr': '<U12', 'fortran_order': False, 'shape': (3,), }
// It accepts only literals of those three kinds, and only in forms that Python
// reads the same way; anything else returns false and np.load decides.
struct HeaderParser {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool string(std::string &out) {
    ws();
    if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return false;
    char q = s[i++];
    size_t start = i;
    while (i < s.size() && s[i] != q) {
      // Escapes never occur in the fields we accept; a line break ends a
      // Python string literal with an error.
      if (s[i] == '\\' || s[i] == '\n' || s[i] == '\r' || s[i] == '\0') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    out.assign(s.substr(start, i - start));
    ++i;
    return true;
  }
  bool boolean(bool &out) {
    ws();
    if (s.substr(i, 4) == "True") {
      i += 4;
      out = true;
      return true;
    }
    if (s.substr(i, 5) == "False") {
      i += 5;
      out = false;
      return true;
    }
    return false;
  }
  // Python 3 has no 2L (NumPy reads it only with a warning, or not at all) and
  // no 02; a dtype string may have leading zeros, a Python literal may not.
  bool integer(int64_t &out, bool python_literal = true) {
    ws();
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (INT64_MAX - 9) / 10) return false;
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (python_literal && s[start] == '0' && i - start > 1) return false;
    out = v;
    return true;
  }
  bool shape(std::vector<int64_t> &out) {
    if (!eat('(')) return false;
    out.clear();
    if (eat(')')) return true;
    while (true) {
      int64_t d;
      if (!integer(d)) return false;
      out.push_back(d);
      if (out.size() > 1 && eat(')')) return true;  // (3) is an int, not a tuple
      if (!eat(',')) return false;
      if (eat(')')) return true;
    }
  }
};

struct NpyHeader {
  bool big_endian = false;
  int64_t chars = 0;  // code points per element
  std::vector<int64_t> shape;
  size_t data_offset = 0;
};

bool parse_npy_header(FileReader &file, std::string &buf, NpyHeader &h) {
  static const char magic[] = "\x93NUMPY";
  if (!file.fill(buf, 10) || std::memcmp(buf.data(), magic, 6) != 0) return false;
  unsigned major = static_cast<unsigned char>(buf[6]);
  if (buf[7] != 0) return false;  // only versions 1.0, 2.0 and 3.0 exist
  size_t hlen, start;
  auto byte = [&](size_t k) { return static_cast<size_t>(static_cast<unsigned char>(buf[k])); };
  if (major == 1) {
    hlen = byte(8) | (byte(9) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (!file.fill(buf, 12)) return false;
    hlen = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
    start = 12;
  } else {
    return false;
  }
  // np.load refuses headers over 10000 characters unless pickles are allowed.
  if (hlen > 10000 || !file.fill(buf, start + hlen)) return false;
  HeaderParser p{std::string_view(buf).substr(start, hlen)};
  std::optional<std::string> descr;
  std::optional<bool> fortran;
  std::optional<std::vector<int64_t>> shape;
  // Python would reject some leading or trailing white space (an indented
  // last line, for one), so only the layout NumPy writes is taken: the
  // dictionary first, then spaces and one line break.
  if (p.s.empty() || p.s[0] != '{') return false;
  p.i = 1;
  while (!p.eat('}')) {
    std::string key;
    if (!p.string(key) || !p.eat(':')) return false;
    if (key == "descr" && !descr) {
      std::string d;
      if (!p.string(d)) return false;
      descr = d;
    } else if (key == "fortran_order" && !fortran) {
      bool f;
      if (!p.boolean(f)) return false;
      fortran = f;
    } else if (key == "shape" && !shape) {
      std::vector<int64_t> sh;
      if (!p.shape(sh)) return false;
      shape = sh;
    } else {
      return false;
    }
    if (!p.eat(',')) {
      if (!p.eat('}')) return false;
      break;
    }
  }
  while (p.i < p.s.size() && (p.s[p.i] == ' ' || p.s[p.i] == '\t')) ++p.i;
  if (p.i < p.s.size() && p.s[p.i] == '\n') ++p.i;
  if (p.i != p.s.size() || !descr || !fortran || !shape) return false;
  const std::string &d = *descr;
  if (d.size() < 3 || (d[0] != '<' && d[0] != '>') || d[1] != 'U') return false;
  HeaderParser np{std::string_view(d).substr(2)};
  // NumPy's item size is a C int: at most 536870911 code points.
  if (!np.integer(h.chars, false) || np.i != np.s.size() || h.chars > 536870911) return false;
  h.big_endian = d[0] == '>';
  h.shape = *shape;
  h.data_offset = start + hlen;
  return true;
}

// NumPy turns code points beyond U+10FFFF into garbage text or a SystemError
// instead of refusing them.
[[noreturn]] void outside_unicode(py::handle path) {
  value_error("Corpus file " + str(path) + " holds a character beyond U+10FFFF");
}

// The joined transcript of a plain string array, or nullopt when the file is
// anything else or cannot be decoded here.
std::optional<py::str> fast_transcript(const py::handle &path, std::string &buf) {
  PyObject *encoded = PyUnicode_Check(path.ptr()) ? PyUnicode_EncodeFSDefault(path.ptr()) : nullptr;
  if (!encoded) {
    clear_only(PyExc_UnicodeEncodeError);  // the slow path reports such a name
    return std::nullopt;
  }
  std::string fspath(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  if (fspath.find('\0') != std::string::npos) return std::nullopt;

  FileReader file(fspath);
  NpyHeader h;
  if (!file.ok() || !parse_npy_header(file, buf, h)) return std::nullopt;
  int64_t count;
  if (h.shape.empty()) {
    count = 1;
  } else if (h.shape.size() == 1) {
    count = h.shape[0];
  } else {
    return std::nullopt;  // rows are not strings: np.load + join reports it
  }
  const size_t elem_bytes = static_cast<size_t>(h.chars) * 4;
  // Zero-width strings join to nothing, however many a header claims.
  if (elem_bytes == 0) return py::str("");
  if (count > 0 && elem_bytes > (size_t(1) << 40) / static_cast<size_t>(count)) return std::nullopt;
  if (!file.fill(buf, h.data_offset + static_cast<size_t>(count) * elem_bytes))
    return std::nullopt;  // truncated: np.load reports it

  std::u32string text(static_cast<size_t>(count) * static_cast<size_t>(h.chars), U'\0');
  char32_t *out = text.data();
  const char *data = buf.data() + h.data_offset;
  for (int64_t e = 0; e < count; ++e) {
    const char *elem = data + static_cast<size_t>(e) * elem_bytes;
    char32_t *start = out;
    for (int64_t k = 0; k < h.chars; ++k) {
      uint32_t c;
      std::memcpy(&c, elem + static_cast<size_t>(k) * 4, 4);
      if (h.big_endian) c = __builtin_bswap32(c);
      if (c > 0x10FFFF) outside_unicode(path);
      *out++ = static_cast<char32_t>(c);
    }
    // NumPy drops an element's trailing NULs (its fixed-width padding).
    while (out > start && out[-1] == 0) --out;
  }
  text.resize(static_cast<size_t>(out - text.data()));
  // Every code point was checked above: only memory can run out here.
  return py::reinterpret_steal<py::str>(steal(PyUnicode_FromKindAndData(
      PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()))).release());
}

// np.load without ever unpickling, then the elements joined; a 0-d array gives its one string.
py::object numpy_transcript(py::handle path) {
  py::object np = modattr("corvane.data.textcorpus", "np");
  py::object arr = np.attr("load")(path, py::arg("allow_pickle") = false);
  if (py::int_(arr.attr("ndim")).cast<int64_t>() == 0) arr = arr.attr("reshape")(-1);
  py::object dtype = arr.attr("dtype");
  if (str(py::object(dtype.attr("kind"))) == "U" && py::int_(arr.attr("ndim")).cast<int64_t>() == 1 &&
      py::int_(dtype.attr("itemsize")).cast<int64_t>() > 0) {
    py::object u4 = np.attr("dtype")("u4").attr("newbyteorder")(dtype.attr("byteorder"));
    py::object codes = arr.attr("view")(u4);
    if (truthy(codes.attr("__gt__")(0x10FFFF).attr("any")())) outside_unicode(path);
  }
  return py::str("").attr("join")(arr);
}

// A corpus entry must be a regular file (symbolic links followed): opening a
// FIFO or a device named *.npy would block or read without end. A missing or
// unreadable entry is left to the reading, which reports it.
void check_regular(py::handle path) {
  py::object encoded = PyUnicode_Check(path.ptr())
                           ? steal(PyUnicode_EncodeFSDefault(path.ptr()))
                           : modattr("corvane.data.textcorpus", "os").attr("fsencode")(path);
  if (!PyBytes_Check(encoded.ptr())) return;
  std::string fspath(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  struct stat st;
  if (fspath.find('\0') != std::string::npos || ::stat(fspath.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) return;
  const char *kind = S_ISDIR(st.st_mode)    ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "of another kind";
  value_error("Corpus file " + str(path) + " is not a regular file: it is " + kind);
}

py::object read_transcript(py::handle path, std::string &buf) {
  if (auto s = fast_transcript(path, buf)) return *s;
  try {
    return numpy_transcript(path);
  } catch (py::error_already_set &e) {
    if (!is_ordinary(e)) throw;
    // A system error keeps its errno, strerror and filename, which callers test;
    // one that names no file gets the corpus file as its filename.
    if (e.matches(PyExc_OSError) && !e.value().attr("errno").is_none()) {
      raise_os_error_about(e, fs_bytes(path));
      throw;
    }
    // NumPy's own error, of its own kind, but saying which of the corpus files it was.
    const std::string prefix = "Corpus file " + str(path);
    std::string what = error_text(e);
    if (what.rfind(prefix, 0) == 0) throw;  // already names it
    raise_with_text(e, prefix + " cannot be read: " + what);
  }
}

// ---------------------------------------------------------------------------
// Id lists to tensors
// ---------------------------------------------------------------------------

py::object long_tensor(py::handle ids) {
  if (PyList_Check(ids.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
    at::Tensor t = at::empty({n}, at::TensorOptions().dtype(at::kLong));
    int64_t *out = t.data_ptr<int64_t>();
    Py_ssize_t k = 0;
    for (; k < n; ++k) {
      PyObject *v = PyList_GET_ITEM(ids.ptr(), k);
      if (!PyLong_Check(v)) break;
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow) break;  // a flag, no error
      if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
      out[k] = x;
    }
    if (k == n) return wrap(t);
  }
  // Anything unusual (NumPy ints, nested lists, huge values): torch decides.
  py::object torch = modattr("corvane.data.textcorpus", "torch");
  return torch.attr("tensor")(ids, py::arg("dtype") = torch.attr("long"));
}

// ---------------------------------------------------------------------------
// LMDataset
// ---------------------------------------------------------------------------

void init(py::object self, py::object partition, py::object config, py::object tokenizer) {
  require_mapping(config, "config");
  const bool sectioned = config.contains("dataset");
  py::object data_config = sectioned ? config[py::str("dataset")] : config;
  // Checked before anything is listed or read.
  const std::string section = sectioned ? "config['dataset']" : "config";
  py::object root = required_setting(data_config, "root", section,
                                     "give the corpus folder that holds one folder per partition");
  check_section(data_config, section, {{"root", Need::Path}, {"subset_size", Need::Number}});
  if (!lookup(data_config, "subset_size"))  // subset is read only in its place
    check_section(data_config, section, {{"subset", Need::Number}});
  self.attr("config") = config;
  self.attr("partition") = partition;
  self.attr("tokenizer") = tokenizer;
  py::object eos = tokenizer.attr("eos_id");
  self.attr("eos_token") = eos;
  py::object sos = tokenizer.attr("sos_id");
  self.attr("sos_token") = sos;
  self.attr("pad_token") = tokenizer.attr("pad_id");

  py::object os = modattr("corvane.data.textcorpus", "os");
  py::object join = os.attr("path").attr("join");
  py::object text_dir = join(root, partition);
  self.attr("text_dir") = text_dir;

  py::list names;
  py::str suffix(".npy");
  for (py::handle name : os.attr("listdir")(text_dir)) {
    bool npy = PyUnicode_CheckExact(name.ptr())
                   ? PyUnicode_Tailmatch(name.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1
                   : truthy(name.attr("endswith")(suffix));
    if (npy) names.append(name);
  }
  if (PyList_Sort(names.ptr()) < 0) throw py::error_already_set();
  // os.path.join is Python code run once per file; for plain strings (a listed
  // name never starts with the separator) it is a concatenation.
  bool plain = PyUnicode_CheckExact(text_dir.ptr()) && py::len(text_dir) > 0;
  py::str prefix = plain ? py::str(truthy(text_dir.attr("endswith")("/")) ? text_dir : text_dir + py::str("/"))
                         : py::str();
  py::list files;
  for (py::handle name : names) {
    if (plain && PyUnicode_CheckExact(name.ptr())) {
      PyObject *joined = PyUnicode_Concat(prefix.ptr(), name.ptr());
      if (!joined) throw py::error_already_set();
      files.append(py::reinterpret_steal<py::object>(joined));
    } else {
      files.append(join(text_dir, name));
    }
  }

  // 1 (or 1.0) keeps the whole corpus; fractions round down, possibly to nothing.
  // Computed on the plain number the setting holds: a float16 fraction would
  // round the product, an int8 count would overflow it.
  py::object subset_size = torch_number(data_config.attr("get")(
      "subset_size", data_config.attr("get")("subset", -1)));
  py::int_ zero(0), one(1);
  py::object count;
  if (subset_size > zero && subset_size <= one) {
    py::object product = py::reinterpret_steal<py::object>(
        PyNumber_Multiply(py::int_(py::len(files)).ptr(), subset_size.ptr()));
    if (!product) throw py::error_already_set();
    count = py::int_(product);
  } else if (subset_size > one) {
    count = py::int_(subset_size);  // a count of files, truncated (finite: checked above)
  }
  if (count) files = files[py::slice(py::none(), count, py::none())];
  self.attr("text_files") = files;

  py::list shifted_all, golden_all;
  self.attr("transcripts_shifted") = shifted_all;
  self.attr("transcripts_golden") = golden_all;
  self.attr("total_chars") = 0;
  self.attr("total_tokens") = 0;
  self.attr("text_max_len") = 0;

  // Every entry is checked before any is opened.
  for (py::handle path : files) check_regular(path);

  print(str(py::str("Loading transcripts for ") + partition + py::str(" partition...")));

  int64_t total_chars = 0, total_tokens = 0, text_max_len = 0;
  std::string buf(1 << 16, '\0');  // reused across files
  const bool specials_plain = PyLong_CheckExact(sos.ptr()) && PyLong_CheckExact(eos.ptr());
  py::object bar = modattr("corvane.data.textcorpus", "tqdm")(files);
  for (py::handle path : bar) {
    py::object transcript = read_transcript(path, buf);
    total_chars += py::len(transcript);
    py::object tokens = tokenizer.attr("encode")(transcript);
    auto n = static_cast<int64_t>(py::len(tokens));
    total_tokens += n;
    text_max_len = std::max(text_max_len, n + 1);
    if (!PyList_Check(tokens.ptr()))
      type_error(std::string("can only concatenate list (not \"") + Py_TYPE(tokens.ptr())->tp_name +
                 "\") to list");
    // Counted with len() above, copied by the list's real size: a list subclass
    // may report any length.
    const Py_ssize_t size = PyList_GET_SIZE(tokens.ptr());
    PyObject *shifted = PyList_New(size + 1);
    PyObject *golden = PyList_New(size + 1);
    if (!shifted || !golden) {
      Py_XDECREF(shifted);
      Py_XDECREF(golden);
      throw py::error_already_set();
    }
    Py_INCREF(sos.ptr());
    PyList_SET_ITEM(shifted, 0, sos.ptr());
    bool plain_ints = specials_plain;
    for (Py_ssize_t k = 0; k < size; ++k) {
      PyObject *id = PyList_GET_ITEM(tokens.ptr(), k);
      plain_ints = plain_ints && PyLong_CheckExact(id);
      Py_INCREF(id);
      PyList_SET_ITEM(shifted, k + 1, id);
      Py_INCREF(id);
      PyList_SET_ITEM(golden, k, id);
    }
    Py_INCREF(eos.ptr());
    PyList_SET_ITEM(golden, size, eos.ptr());
    // Lists of plain ints can never be part of a reference cycle. Left tracked,
    // the tens of thousands of them make every full collector pass, during
    // loading and for the rest of the process, walk every id.
    if (plain_ints) {
      PyObject_GC_UnTrack(shifted);
      PyObject_GC_UnTrack(golden);
    }
    shifted_all.append(py::reinterpret_steal<py::object>(shifted));
    golden_all.append(py::reinterpret_steal<py::object>(golden));
  }

  self.attr("total_chars") = total_chars;
  self.attr("total_tokens") = total_tokens;
  self.attr("text_max_len") = text_max_len;
  if (total_tokens > 0)
    self.attr("avg_chars_per_token") = static_cast<double>(total_chars) / static_cast<double>(total_tokens);
  else
    self.attr("avg_chars_per_token") = 0;
  if (py::len(shifted_all) != py::len(golden_all))
    value_error("Shifted and golden transcripts are misaligned");
  self.attr("length") = py::len(shifted_all);
}

py::object get_avg_chars_per_token(py::object self) { return self.attr("avg_chars_per_token"); }

py::object len(py::object self) { return self.attr("length"); }

py::tuple getitem(py::object self, py::object idx) {
  py::object shifted = self.attr("transcripts_shifted")[idx];
  py::object golden = self.attr("transcripts_golden")[idx];
  return py::make_tuple(long_tensor(shifted), long_tensor(golden));
}

// Right-pads 1-d tensors into (B, T). Plain CPU rows are copied directly: for
// the short rows of a text batch the per-row dispatch of pad_sequence costs
// more than the copying.
at::Tensor pad(const std::vector<at::Tensor> &rows, const py::object &pad_value) {
  bool plain = true;
  int64_t T = 0;
  for (const auto &r : rows) {
    // A negative or conjugate view holds its values unapplied in memory, so
    // only the ordinary path reads it right.
    if (r.layout() != at::kStrided || r.dim() != 1 || r.scalar_type() != at::kLong || !r.device().is_cpu() ||
        !r.is_contiguous() || r.is_neg() || r.is_conj() || r.requires_grad() || !PyLong_Check(pad_value.ptr()))
      plain = false;
    if (r.dim() >= 1) T = std::max(T, r.size(0));
  }
  if (!plain) {
    // pad_sequence takes its fill as a double; go through Python for exact ints.
    py::object torch = modattr("corvane.data.textcorpus", "torch");
    py::object pad_sequence = modattr("corvane.data.textcorpus", "pad_sequence");
    py::list seqs;
    for (const auto &r : rows) seqs.append(wrap(r));
    return to_tensor(pad_sequence(seqs, py::arg("batch_first") = true,
                                  py::arg("padding_value") = pad_value));
  }
  const auto B = static_cast<int64_t>(rows.size());
  const int64_t fill = as_index(pad_value);
  // Filled here rather than with at::full: a batch is too small to gain from
  // the intra-op thread pool, and waking it costs more than the fill.
  at::Tensor out = at::empty({B, T}, at::TensorOptions().dtype(at::kLong));
  int64_t *dst = out.data_ptr<int64_t>();
  for (int64_t b = 0; b < B; ++b) {
    const int64_t n = rows[b].size(0);
    std::memcpy(dst + b * T, rows[b].const_data_ptr<int64_t>(), static_cast<size_t>(n) * sizeof(int64_t));
    std::fill(dst + b * T + n, dst + (b + 1) * T, fill);
  }
  return out;
}

py::tuple collate_fn(py::object self, py::object batch) {
  std::vector<at::Tensor> shifted, golden;
  // pad_sequence's own error for a row that is not a tensor.
  auto row = [](const py::object &obj, size_t b) {
    if (!is_tensor(obj))
      type_error("expected Tensor as element " + std::to_string(b) + " in argument 0, but got " +
                 Py_TYPE(obj.ptr())->tp_name);
    return to_tensor(obj);
  };
  for (py::handle item : batch) {
    auto pair = unpack(item, 2);
    shifted.push_back(row(pair[0], shifted.size()));
    golden.push_back(row(pair[1], golden.size()));
  }
  if (shifted.empty()) value_error("not enough values to unpack (expected 2, got 0)");
  at::Tensor lengths = at::empty({static_cast<int64_t>(shifted.size())}, at::TensorOptions().dtype(at::kLong));
  int64_t *lp = lengths.data_ptr<int64_t>();
  for (size_t b = 0; b < shifted.size(); ++b) {
    if (shifted[b].dim() == 0) type_error("len() of a 0-d tensor");
    lp[b] = shifted[b].size(0);
  }
  py::object pad_value = self.attr("pad_token");
  at::Tensor s = pad(shifted, pad_value);
  at::Tensor g = pad(golden, pad_value);
  return py::make_tuple(wrap(s), wrap(g), wrap(lengths));
}

py::tuple sample_prompts(py::object self, py::object num_samples, py::object prompt_length,
                         py::object seed) {
  // Every argument is checked before the process-wide generator is re-seeded.
  // Counts: 2.0 counts 2, a bool is none; random.sample gets the int.
  const int64_t n_samples = *count_argument(num_samples, "num_samples", false, 0);
  if (n_samples < 0) value_error("num_samples must be at least 0, got " + str(num_samples));
  num_samples = py::int_(n_samples);
  int64_t plen = *count_argument(prompt_length, "prompt_length", false, 0);
  // A negative length would cut each prompt short by a different amount.
  if (plen < 0) value_error("prompt_length must be non-negative");
  seed = seed_value(seed, "seed");
  py::object random = modattr("corvane.data.textcorpus", "random");
  random.attr("seed")(seed);

  py::object transcripts = self.attr("transcripts_shifted");
  py::list valid;
  Py_ssize_t i = 0;
  for (py::handle seq : transcripts) {
    if (static_cast<int64_t>(py::len(seq)) > plen) valid.append(py::int_(i));
    ++i;
  }
  py::int_ n_valid(py::len(valid));
  py::object num_to_sample = n_valid < num_samples ? py::object(n_valid) : num_samples;
  py::object selected = random.attr("sample")(valid, num_to_sample);

  std::vector<at::Tensor> prompts;
  py::list fulls;
  for (py::handle idx : selected) {
    py::object full = long_tensor(transcripts[idx]);
    prompts.push_back(to_tensor(full).narrow(0, 0, plen));
    fulls.append(full);
  }
  // No transcript longer than the prompt (e.g. a tiny validation split): an
  // empty sample, so a training run can carry on to its checkpoint.
  at::Tensor stacked = prompts.empty() ? at::empty({0, plen}, at::TensorOptions().dtype(at::kLong))
                                       : at::stack(prompts);
  return py::make_tuple(wrap(stacked), fulls);
}

}  // namespace

CVS_MODULE(textcorpus, m) {
  py::options options;
  options.disable_function_signatures();

  m.attr("os") = py::module_::import("os");
  m.attr("random") = py::module_::import("random");
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
  m.attr("Dataset") = py::module_::import("torch.utils.data").attr("Dataset");
  m.attr("pad_sequence") = py::module_::import("torch.nn.utils.rnn").attr("pad_sequence");
  m.attr("VellTokenizer") = import_sibling(m, "tokenizer").attr("VellTokenizer");

  py::object cls = make_class(m, "LMDataset", m.attr("Dataset"),
                              "Dataset for Language Model training/evaluation.");
  def_method(cls, "__init__", &init, py::arg("self"), py::arg("partition"), py::arg("config"),
             py::arg("tokenizer"),
             sig_doc("__init__", "self, partition, config, tokenizer",
                     "Loads and tokenises every transcript file of the partition.")
                 .c_str());
  def_method(cls, "get_avg_chars_per_token", &get_avg_chars_per_token, py::arg("self"),
             sig_doc("get_avg_chars_per_token", "self",
                     "Average number of characters per token over the partition.")
                 .c_str());
  def_method(cls, "__len__", &len, py::arg("self"),
             sig_doc("__len__", "self", "Number of transcripts.").c_str());
  def_method(cls, "__getitem__", &getitem, py::arg("self"), py::arg("idx"),
             sig_doc("__getitem__", "self, idx",
                     "(shifted, golden) int64 tensors of transcript idx.")
                 .c_str());
  def_method(cls, "collate_fn", &collate_fn, py::arg("self"), py::arg("batch"),
             sig_doc("collate_fn", "self, batch",
                     "Right-pads a list of (shifted, golden) items into "
                     "(targets_shifted, targets_golden, lengths).")
                 .c_str());
  def_method(cls, "sample_prompts", &sample_prompts, py::arg("self"), py::arg("num_samples"),
             py::arg("prompt_length"), py::arg("seed") = 52817,
             sig_doc("sample_prompts", "self, num_samples, prompt_length, seed=52817",
                     "Seeded random prompts: ((n, prompt_length) tensor, list of the full "
                     "shifted sequences).")
                 .c_str());
}
