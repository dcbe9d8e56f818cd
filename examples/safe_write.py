"""Files the examples write replace the old ones only once complete, as the
library's own files do."""
import errno
import fcntl
import os
import secrets

# Made where the file system cannot make a file unnamed first.
_UNNAMED_UNSUPPORTED = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOSYS, errno.EPERM,
                        errno.ENOENT}


def _locked_temp(folder, name):
    """A new file in ``folder`` named and locked as the library names and locks its
    temporary files: a trainer built on the folder later removes one that a killed
    run left behind, and never one still being written. Returns (descriptor, path)."""
    def names():
        while True:
            tag = secrets.token_hex(8)
            long_form = len(os.fsencode(name)) + len(tag) + 7 <= os.pathconf(folder, "PC_NAME_MAX")
            yield os.path.join(folder, f".{name}.{tag}.tmp" if long_form else f".{tag}.tmp")

    try:
        # Unnamed first, locked, then named: never seen unlocked.
        fd = os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o666)
    except OSError as e:
        if e.errno not in _UNNAMED_UNSUPPORTED:
            raise
    else:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for tmp in names():
                try:
                    # linkat() through /proc, following the link to the open file.
                    proc = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                    try:
                        os.link(str(fd), tmp, src_dir_fd=proc, follow_symlinks=True)
                    finally:
                        os.close(proc)
                    return fd, tmp
                except FileExistsError:
                    continue
                except OSError as e:
                    if e.errno not in _UNNAMED_UNSUPPORTED | {errno.EXDEV}:
                        raise
                    break
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    # The folder's shared lock keeps a sweep out until the file's own lock is taken.
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            fcntl.flock(folder_fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            pass  # held by a sweep for a moment, or no locks here: go on unprotected
        for tmp in names():
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                pass
            return fd, tmp
    finally:
        os.close(folder_fd)


def write_replacing(path, write):
    """Calls ``write(tmp)`` to fill a new file beside ``path``, then renames it
    onto ``path``.

    A write that fails (a full disk, a file-size limit) leaves the old file as it
    was and no temporary file; a system error names ``path``. A temporary file a
    killed run leaves is removed by the next trainer built on the folder.
    """
    folder, name = os.path.split(os.path.abspath(path))
    try:
        fd, tmp = _locked_temp(folder, name)
    except OSError as e:
        raise type(e)(e.errno, e.strerror, path) from e
    try:
        write(tmp)
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError) and e.errno is not None and e.filename in (None, tmp):
            raise type(e)(e.errno, e.strerror, path) from e
        raise
    finally:
        os.close(fd)  # the lock is kept until the name is gone
