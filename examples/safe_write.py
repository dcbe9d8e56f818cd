"""Files the examples write replace the old ones only once complete, as the
library's own files do."""
import os
import secrets


def write_replacing(path, write):
    """Calls ``write(tmp)`` to fill a new file beside ``path``, then renames it
    onto ``path``.

    A write that fails (a full disk, a file-size limit, a kill) leaves the old
    file as it was and no temporary file; a system error names ``path``.
    """
    folder, name = os.path.split(os.path.abspath(path))
    while True:
        tmp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            # 0o666 lets the umask apply, as a plain open() does.
            os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            break
        except FileExistsError:
            continue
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
