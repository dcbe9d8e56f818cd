#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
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

// Lets other Python threads run while this one waits, where it holds the GIL
// at all.
class GilRelease {
 public:
  GilRelease() {
    if (PyGILState_Check()) release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

// Runs Python's signal handlers, so a Ctrl-C during a wait raises at once.
void answer_signals() {
  if (PyGILState_Check()) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    return;
  }
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

int flock_retrying(int fd, int operation) {
  int r;
  do r = ::flock(fd, operation);
  while (r != 0 && errno == EINTR);
  return r;
}

// An open file descriptor, closed on every path. A lock taken through it is
// dropped explicitly first: a process forked meanwhile shares the open file
// and would otherwise keep the lock alive.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool lock(int operation) { return locked_ = fd_ >= 0 && flock_retrying(fd_, operation) == 0; }
  void unlock() {
    if (locked_) ::flock(fd_, LOCK_UN);
    locked_ = false;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      unlock();
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
  bool locked_ = false;
};

// Takes the lock (LOCK_SH or LOCK_EX), retrying for up to `limit` while
// another holder has it; false when it stays held or locks are unsupported.
// Other threads of this process run meanwhile (one may hold the lock), and
// Ctrl-C is answered at once.
bool lock_within(Fd &fd, int operation, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fd.lock(operation | LOCK_NB)) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    {
      GilRelease waiting;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    answer_signals();
  }
  return true;
}

struct TempFile {
  std::string path;
  Fd fd;  // open for writing and exclusively locked until the write ends
};

// Errors of an O_TMPFILE open, or of linking such a file, that say this kernel,
// file system or process cannot make named files that way.
bool unnamed_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS || err == EPERM ||
         err == ENOENT;
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the open file `fd`, made with O_TMPFILE, the name `path`.
int link_unnamed(int fd, const std::string &path) {
  int r = ::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  if (r != 0 && errno == ENOENT)  // no /proc mounted
    r = ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
  return r;
}

// Whether writers in the open folder `dir` make their temporary files unnamed
// and lock them before naming them (see create_temp_beside).
bool writers_name_locked_files(int dir) {
  Fd file(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  return file.get() >= 0 && ::access(proc_fd_path(file.get()).c_str(), F_OK) == 0;
}

// A new file next to `target`, named with a fresh `make_name()`, exclusively
// locked before it has a name: it is made unnamed (O_TMPFILE), locked, then
// linked under that name, so remove_temp_files never finds it unlocked.
// False, with nothing made, where the system cannot make files that way.
bool create_named_after_lock(const std::string &target, const std::string &dir,
                             const std::function<std::string()> &make_name, TempFile &tmp) {
  tmp.fd.reset(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (tmp.fd.get() < 0) {
    if (unnamed_unsupported(errno)) return false;
    raise_os_error(errno, target);  // missing folder, no permission, no space
  }
  tmp.fd.lock(LOCK_EX | LOCK_NB);  // nobody else can reach it: never waits
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = make_name();
    if (link_unnamed(tmp.fd.get(), path) == 0) {
      tmp.path = std::move(path);
      return true;
    }
    if (errno == EEXIST) continue;
    const int err = errno;
    tmp.fd.reset();
    if (unnamed_unsupported(err)) return false;
    raise_os_error(err, target);
  }
  tmp.fd.reset();
  raise_os_error(EEXIST, target);
}

// A new, exclusively created file next to `target`; the mode lets the umask
// apply as for a plain open(). Its name shows its target when that fits the
// folder's name limit, so a file left by a killed process says what it was.
//
// The file is locked before anyone can take it for a leftover. Where the
// system cannot make it unnamed first, the folder's shared lock is held from
// its creation until its own lock is taken, and remove_temp_files sweeps such
// a folder only under the exclusive one. Where the file system has no locks
// the write goes ahead unprotected.
void create_temp_beside(const std::string &target, TempFile &tmp) {
  static std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = dirname_of(target);
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = 255;
  const bool long_form = base.size() + kTempOverhead + 1 <= static_cast<size_t>(name_max);
  auto make_name = [&] {
    char tag[kTagLength + 1];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(rng()));
    return dir + "/." + (long_form ? base + "." : std::string()) + tag + ".tmp";
  };
  if (create_named_after_lock(target, dir, make_name, tmp)) return;

  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.lock(LOCK_SH | LOCK_NB) && errno == EWOULDBLOCK) {
    // A sweep holds the folder for moments only. A lock held far longer (by
    // something else) must not stall the save, which then goes on unprotected.
    lock_within(folder, LOCK_SH, std::chrono::seconds(10));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = make_name();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tmp.path = std::move(path);
      tmp.fd.reset(fd);
      tmp.fd.lock(LOCK_EX | LOCK_NB);  // nobody else has it open: never waits
      return;
    }
    // Reported against the file the caller asked for (missing folder, no permission).
    if (errno != EEXIST) raise_os_error(errno, target);
  }
  raise_os_error(EEXIST, target);
}

void fsync_folder(const std::string &path) {
  // Best effort: some file systems refuse directory opens or their fsync.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

bool is_sep(char c) { return c == '/'; }

}  // namespace

bool is_temp_name(const std::string &name) {
  const size_t n = name.size();
  if (n < kTempOverhead || name[0] != '.' || name.compare(n - 4, 4, ".tmp") != 0) return false;
  const size_t tag_at = n - 4 - kTagLength;
  // The short form's tag follows the leading dot; the long form has a name between.
  return name[tag_at - 1] == '.' && is_hex_tag(name, tag_at) && (tag_at == 1 || tag_at > 2);
}

namespace {

// Removes `name` in `folder` if it is a regular file that no live writer holds.
bool remove_if_abandoned(int folder, const char *name) {
  struct stat held, now;
  // Only regular files are opened (opening a device may act on it).
  if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) return false;
  Fd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  if (!file.lock(LOCK_EX | LOCK_NB)) return false;  // its writer is still at work
  // The name must still be the file locked: a writer that just finished has
  // renamed it onto its target.
  if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != held.st_dev ||
      now.st_ino != held.st_ino)
    return false;
  return ::unlinkat(folder, name, 0) == 0;
}

// remove_temp_files on an open folder (taken over).
size_t sweep_folder(int fd, bool recursive) {
  Fd folder(fd);
  answer_signals();  // a Ctrl-C ends a long sweep
  std::vector<std::string> temps, folders;
  {
    int listed = ::dup(folder.get());
    DIR *d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!d) {
      if (listed >= 0) ::close(listed);
      return 0;
    }
    while (struct dirent *entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (is_temp_name(name)) temps.push_back(name);
      if (recursive && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
        folders.push_back(std::move(name));
    }
    ::closedir(d);
  }
  size_t removed = 0;
  // Writers that cannot lock their file before naming it hold the folder's
  // shared lock from its creation until its lock; the exclusive one keeps the
  // sweep out of that moment. Where the folder lock is held by another (a
  // backup program's flock, say) and writers here name only locked files, the
  // sweep needs no folder lock; otherwise a folder that stays locked is left alone.
  if (!temps.empty()) {
    bool may_sweep = folder.lock(LOCK_EX | LOCK_NB);
    if (!may_sweep && errno == EWOULDBLOCK)
      may_sweep = writers_name_locked_files(folder.get()) ||
                  lock_within(folder, LOCK_EX, std::chrono::seconds(1));
    if (may_sweep)
      for (const std::string &name : temps) removed += remove_if_abandoned(folder.get(), name.c_str());
    folder.unlock();  // before the sub-folders: writers wait for it
  }
  for (const std::string &name : folders) {
    // Never through a symbolic link.
    int sub = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) removed += sweep_folder(sub, true);
  }
  return removed;
}

}  // namespace

size_t remove_temp_files(const std::string &dir, bool recursive) {
  GilRelease unlocked;  // only system calls from here; a writer thread may need the GIL
  // The folder itself may be a symbolic link (to a folder shared by runs).
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;  // a folder that is not there holds nothing to remove
  return sweep_folder(fd, recursive);
}

py::str name_text(py::handle name, const char *arg) {
  py::object text;
  if (py::isinstance<py::str>(name)) {
    text = py::reinterpret_borrow<py::object>(name);
  } else {
    PyObject *p = PyOS_FSPath(name.ptr());
    if (!p || !PyUnicode_Check(p)) {
      Py_XDECREF(p);
      clear_only(PyExc_TypeError);  // not path-like; a Ctrl-C in __fspath__ goes on
      type_error(std::string(arg) + " must be a str or path-like object giving a str, got " +
                 py_type_name(name));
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

namespace {

// Whether the file name `name` of an error is the path `path` (file-system bytes).
bool same_path(py::handle name, const std::string &path) {
  PyObject *p = PyOS_FSPath(name.ptr());  // str or bytes; fails for a descriptor number
  if (p && PyUnicode_Check(p)) Py_SETREF(p, PyUnicode_EncodeFSDefault(p));
  if (!p) {
    // Not a path (a descriptor number), or text no file name has.
    clear_only({PyExc_TypeError, PyExc_UnicodeEncodeError});
    return false;
  }
  const bool same = PyBytes_Check(p) &&
                    std::string(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p))) == path;
  Py_DECREF(p);
  return same;
}

// The same OSError about `target`, or null where `error` is another error, names
// another file, or its type cannot be built from errno, strerror and names.
py::object about_target(py::handle error, const std::string &tmp, const std::string &target) {
  if (!PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_OSError))) return {};
  try {
    py::object code = error.attr("errno");
    if (!PyLong_Check(code.ptr())) return {};
    py::object filename = error.attr("filename"), filename2 = error.attr("filename2");
    py::str target_text = fs_str(target);
    if (filename.is_none() || (!tmp.empty() && same_path(filename, tmp)))
      filename = target_text;
    else if (!tmp.empty() && !filename2.is_none() && same_path(filename2, tmp))
      filename2 = target_text;  // a copy's error names its source first
    else
      return {};
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(error));
    py::object strerror = error.attr("strerror");
    py::object renamed = filename2.is_none()
                             ? type(code, strerror, filename)
                             : type(code, strerror, filename, py::none(), filename2);
    if (!PyObject_TypeCheck(renamed.ptr(), reinterpret_cast<PyTypeObject *>(type.ptr()))) return {};
    return renamed;
  } catch (py::error_already_set &e) {
    if (!is_ordinary(e)) throw;
    return {};
  }
}

}  // namespace

void raise_os_error_about(const py::error_already_set &e, const std::string &path,
                          const std::string &stale) {
  py::object renamed = about_target(e.value(), stale, path);
  if (!renamed) return;
  // As `raise renamed from e` would; the original keeps its traceback.
  if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
  PyException_SetCause(renamed.ptr(), e.value().inc_ref().ptr());
  PyException_SetContext(renamed.ptr(), e.value().inc_ref().ptr());
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(renamed.ptr()));
  Py_INCREF(type);
  PyErr_Restore(type, renamed.release().ptr(), nullptr);
  throw py::error_already_set();
}

namespace {

// An ordinary error whose text names the temporary file `tmp` (torch's reader:
// "unable to open file <...tmp> ...") is raised again with `target` in its place.
void raise_naming_target(const py::error_already_set &e, const std::string &tmp,
                         const std::string &target) {
  if (!is_ordinary(e)) return;
  std::string msg = str(e.value());
  size_t at = msg.find(tmp);
  if (at == std::string::npos) return;
  for (; at != std::string::npos; at = msg.find(tmp, at + target.size()))
    msg.replace(at, tmp.size(), target);
  raise_with_text(e, msg);
}

// Writes `target` through a temporary file beside it, as atomic_write does;
// `fill` gets the file's path and a descriptor open for writing.
void write_through_temp(const std::string &target,
                        const std::function<void(const std::string &, int)> &fill) {
  TempFile tmp;
  create_temp_beside(target, tmp);
  try {
    fill(tmp.path, tmp.fd.get());
    if (::fsync(tmp.fd.get()) != 0) raise_os_error(errno, target);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) raise_os_error(errno, target);
  } catch (py::error_already_set &e) {
    ::unlink(tmp.path.c_str());  // still locked: no sweep has touched it
    // The temporary file is gone once the write failed: the error is about the target.
    raise_os_error_about(e, target, tmp.path);
    raise_naming_target(e, tmp.path, target);
    throw;
  } catch (...) {
    ::unlink(tmp.path.c_str());
    throw;
  }
  tmp.fd.reset();  // the lock is kept until the name is gone
  fsync_folder(dirname_of(target));
}

}  // namespace

void atomic_write(const std::string &target,
                  const std::function<void(const std::string &tmp_path)> &writer) {
  write_through_temp(target, [&](const std::string &tmp, int) { writer(tmp); });
}

void atomic_write_bytes(const std::string &target, const std::string &data) {
  write_through_temp(target, [&](const std::string &, int fd) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) raise_os_error(errno, target);
      done += static_cast<size_t>(w);
    }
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
