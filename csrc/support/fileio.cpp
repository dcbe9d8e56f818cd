#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace cvs {

namespace {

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

// A new, exclusively created file next to `target`; the mode lets the umask
// apply as for a plain open(). Its name has a short fixed form, so it fits
// wherever the target's name does.
std::string create_temp_beside(const std::string &target) {
  static std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = dirname_of(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[20];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    std::string tmp = dir + "/." + tag + ".tmp";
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

}  // namespace

std::string confined_name(py::handle name, const char *arg, const char *folder) {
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
