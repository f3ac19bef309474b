"""Writing a file so that a failure of any kind leaves the one it replaces.

The new contents go to a temporary file in the target's folder, which is
flushed to the disk and only then moved onto the target with os.replace, a
rename that the system makes whole or not at all. A full disk, an exception
or a killed process before that leaves the old file as it was; after it,
the new one is there in full. The folder is flushed too, where the system
allows, so that the rename itself survives a crash of the machine.
"""
from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from collections.abc import Callable
from typing import BinaryIO

# What open() gives a new file before the umask takes its share.
NEW_FILE_MODE = 0o666


def checked_path(path: object, function: str) -> str:
    """path as a str, if it is a str or an os.PathLike of one."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{function} takes the path as a str or an os.PathLike, not {type(path).__name__}")
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"{function} takes the path as a str or an os.PathLike of a str, not of {type(text).__name__}")
    return text


def write_atomically(path: str, write: Callable[[BinaryIO], None]) -> None:
    """Has write fill a temporary file beside path, then puts it in path's
    place, keeping the permissions of the file it replaces. The temporary
    file is removed on any failure."""
    target = os.path.realpath(path)  # a link keeps pointing where it did
    folder = os.path.dirname(target)
    mode = permissions_for(target)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    flush_folder(folder)


def permissions_for(target: str) -> int:
    """The permissions of the file at target, or those open() would give a
    new one there."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return NEW_FILE_MODE & ~umask


def flush_folder(folder: str) -> None:
    """Flushes a folder's entries to the disk; Windows opens no folder to do so."""
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        with contextlib.suppress(OSError):
            os.fsync(descriptor)
    finally:
        os.close(descriptor)
