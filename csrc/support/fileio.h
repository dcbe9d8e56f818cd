// File helpers for the modules that write run artefacts (checkpoints, JSON,
// figures): names confined to their folder, and writes that replace a file
// only once the new content is complete. Pure pybind11 plus POSIX.
#pragma once

#include "pyhelp.h"

#include <functional>
#include <string>

namespace cvs {

// `name` as text: a str, or an os.PathLike giving a str; TypeError naming
// `arg` otherwise.
py::str name_text(py::handle name, const char *arg);

// `name` as text (name_text), checked to be a
// relative path that stays inside `folder`: not empty (nor only "."), not
// absolute, no ".." component, no NUL. Nested names ("a/b") pass. Raises
// TypeError / ValueError naming `arg`; nothing is touched on disk.
std::string confined_name(py::handle name, const char *arg, const char *folder);

// `text` is used as part of a single file name: refuses a path separator or
// NUL with a ValueError naming `arg`.
void check_name_part(const std::string &text, const char *arg);

// Writes `target` by letting `writer` fill a new temporary file in the same
// folder (its path is passed in; the writer writes into that file, it does not
// replace it), flushing it to disk and renaming it over `target`. The
// temporary file is named "." + the target's name + "." + 16 hex digits +
// ".tmp" ("." + 16 hex digits + ".tmp" where that would not fit). Both paths
// are the file-system bytes of the name (fs_bytes; give the temporary path
// back to Python with fs_str). On any error, interrupts included, the
// temporary file is removed and `target` is left as it was; an OSError that
// names no file or the temporary one is raised as the same error (type, errno,
// strerror) naming `target`, the original as its cause. The new file gets the
// usual 0666 & ~umask permissions.
//
// From its creation until the rename the temporary file is held under an
// exclusive flock, so remove_temp_files never removes the file of a live
// writer, in this process or another. The file is made unnamed (O_TMPFILE),
// locked, then given its name; where the system cannot do that, it is created
// and locked while the folder's shared flock is held (waited for up to about
// ten seconds, Ctrl-C answered at once), and the sweep keeps out of such a
// folder while it cannot have the exclusive one. Where the file system offers
// no locks the write goes ahead without them.
void atomic_write(const std::string &target,
                  const std::function<void(const std::string &tmp_path)> &writer);

// Removes the temporary files that writes interrupted by a killed process
// left in folder `dir` (file-system bytes; it may be a symbolic link), and in
// its sub-folders when `recursive` (symbolic links below `dir` are not
// followed). Only regular files whose names have the temporary form are
// touched, and only those that no writer holds: each is removed only if its
// flock can be taken without waiting and the name still refers to the file
// locked. A lock ends with its process, so a killed writer's file goes. The
// folder's exclusive flock is taken where it is free; where another holds it
// and writers there cannot make their files unnamed, the folder is skipped
// unless the lock comes free within about a second (Ctrl-C answered at once),
// as is a folder on a file system without locks, a missing folder and a file
// that cannot be opened or removed. Releases the GIL while it works. Returns
// how many files were removed.
size_t remove_temp_files(const std::string &dir, bool recursive);

// Whether the file name `name` (one component) has the form of atomic_write's
// temporary files, which remove_temp_files takes for leftovers.
bool is_temp_name(const std::string &name);

// atomic_write of the given bytes.
void atomic_write_bytes(const std::string &target, const std::string &data);

// json_module.dumps(value, indent=indent), then written to `target` with
// atomic_write: a value that cannot be serialised leaves the old file intact.
// `json_module` is passed in so a module's patchable `json` name is honoured.
void write_json_atomic(py::handle json_module, py::handle value, const std::string &target,
                       int indent);

// If `e` is an OSError that names no file, or names the file `stale` (file-system
// bytes; empty: none), raises the same error (type, errno, strerror) naming
// `path` (file-system bytes) instead, with `e` as its cause. Returns otherwise,
// also where the error's type cannot be built that way.
void raise_os_error_about(const py::error_already_set &e, const std::string &path,
                          const std::string &stale = "");

// Raises type(msg) as Python's `raise` inside an `except` block would: the
// caught error becomes the new error's __context__ (no __cause__).
[[noreturn]] void raise_in_handler(PyObject *type, const std::string &msg,
                                   const py::error_already_set &caught);

}  // namespace cvs
