#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

namespace cvs {

namespace {

// Temporary names: "." + target name + "." + 16 hex digits + ".tmp", or
// "." + 16 hex digits + ".tmp" where the long form would not fit.
constexpr size_t kTagLength = 16;
constexpr size_t kTempOverhead = 1 + kTagLength + 4;  // ".", the tag, ".tmp"

[[noreturn]] void raise_os_error(int err, const std::string &path) {
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

std::string dirname_of(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_hex_tag(const std::string &s, size_t at) {
  for (size_t i = at; i < at + kTagLength; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A new, exclusively created file next to `target`; the mode lets the umask
// apply as for a plain open(). Its name shows its target when that fits the
// folder's name limit, so a file left by a killed process says what it was.
std::string create_temp_beside(const std::string &target) {
  static std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = dirname_of(target);
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const bool long_form = base.size() + kTempOverhead + 1 <= static_cast<size_t>(name_max);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[kTagLength + 1];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    std::string tmp = dir + "/." + (long_form ? base + "." : std::string()) + tag + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return tmp;
    }
    // Reported against the file the caller asked for (missing folder, no permission).
    if (errno != EEXIST) raise_os_error(errno, target);
  }
  raise_os_error(EEXIST, target);
}

void fsync_path(const std::string &path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    if (directory) return;  // best effort: some file systems refuse directory opens
    raise_os_error(errno, path);
  }
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0 && !directory) raise_os_error(err, path);
}

bool is_sep(char c) { return c == '/'; }

// Whether a file name has the form of atomic_write's temporary files.
bool is_temp_name(const std::string &name) {
  const size_t n = name.size();
  if (n < kTempOverhead || name[0] != '.' || name.compare(n - 4, 4, ".tmp") != 0) return false;
  const size_t tag_at = n - 4 - kTagLength;
  // The short form's tag follows the leading dot; the long form has a name between.
  return name[tag_at - 1] == '.' && is_hex_tag(name, tag_at) && (tag_at == 1 || tag_at > 2);
}

}  // namespace

size_t remove_temp_files(const std::string &dir, bool recursive) {
  DIR *d = ::opendir(dir.c_str());
  if (!d) return 0;  // a folder that is not there holds nothing to remove
  std::vector<std::string> names;
  while (struct dirent *entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string &name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && is_temp_name(name)) {
      if (::unlink(path.c_str()) == 0) ++removed;
    } else if (recursive && S_ISDIR(st.st_mode)) {  // never through a symbolic link
      removed += remove_temp_files(path, true);
    }
  }
  return removed;
}

py::str name_text(py::handle name, const char *arg) {
  py::object text;
  if (py::isinstance<py::str>(name)) {
    text = py::reinterpret_borrow<py::object>(name);
  } else {
    PyObject *p = PyOS_FSPath(name.ptr());
    if (!p || !PyUnicode_Check(p)) {
      Py_XDECREF(p);
      PyErr_Clear();
      type_error(std::string(arg) + " must be a str or path-like object giving a str, got " +
                 std::string(py::str(py::type::handle_of(name).attr("__name__"))));
    }
    text = py::reinterpret_steal<py::object>(p);
  }
  return py::reinterpret_borrow<py::str>(text);
}

std::string confined_name(py::handle name, const char *arg, const char *folder) {
  py::str text = name_text(name, arg);
  const std::string s = utf8(text);  // undecodable file-name bytes come back as they were
  auto refuse = [&](const char *why) {
    value_error(std::string(arg) + " must be a relative path inside " + folder + " (" + why +
                "), got " + cvs::repr(text));
  };
  if (s.find('\0') != std::string::npos) refuse("no NUL characters");
  if (!s.empty() && is_sep(s[0])) refuse("not absolute");
  bool any_part = false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    std::string part = s.substr(i, j - i);
    if (part == "..") refuse("no '..' components");
    if (!part.empty() && part != ".") any_part = true;
    i = j + 1;
  }
  if (!any_part) refuse("not empty");
  return s;
}

void check_name_part(const std::string &text, const char *arg) {
  for (char c : text) {
    if (is_sep(c) || c == '\0')
      value_error(std::string(arg) + " becomes part of a file name and must not contain a path "
                  "separator or NUL, got " + cvs::repr(cvs::text(text)));
  }
}

void atomic_write(const std::string &target,
                  const std::function<void(const std::string &tmp_path)> &writer) {
  const std::string tmp = create_temp_beside(target);
  try {
    writer(tmp);
    fsync_path(tmp, false);
    if (::rename(tmp.c_str(), target.c_str()) != 0) raise_os_error(errno, target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  fsync_path(dirname_of(target), true);
}

void atomic_write_bytes(const std::string &target, const std::string &data) {
  atomic_write(target, [&](const std::string &tmp) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, tmp);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int err = errno;
        ::close(fd);
        raise_os_error(err, tmp);
      }
      done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) raise_os_error(errno, tmp);
  });
}

void write_json_atomic(py::handle json_module, py::handle value, const std::string &target,
                       int indent) {
  py::object text = json_module.attr("dumps")(value, py::arg("indent") = indent);
  atomic_write_bytes(target, utf8(py::str(text)));
}

void raise_in_handler(PyObject *type, const std::string &msg, const py::error_already_set &caught) {
  PyObject *previous = PyErr_GetHandledException();  // new reference (None when none)
  PyErr_SetHandledException(caught.value().ptr());
  PyErr_SetString(type, msg.c_str());  // chains the handled error as __context__
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_SetHandledException(previous);
  Py_XDECREF(previous);
  PyErr_Restore(t, v, tb);
  throw py::error_already_set();
}

}  // namespace cvs
