"""Where each input's result goes under --out, and how it gets there whole.

Layout: an input's result is its path relative to the corpus root with the format's extension
added, its own extension kept (``ROOT/c1/a.wav`` -> ``OUT/c1/a.wav.jsonl``). The root is fixed for
an --out by its first run (manifest.py records it), so no two inputs, of one run or of several,
ever share a name. A part of a name past the file system's 255 bytes is cut and given a hash of
the whole part, so it stays unique and legal.

Writes are atomic: the text goes to a hidden temporary name in the same folder, then is renamed
over the final name (POSIX rename within one file system), so a reader, a retry or a rerun sees a
whole file or none, never half of one. Temporary names are those kestrawl-vad uses,
``.NAME.partial-HOST-PID-START-XXXXXX`` (HOST a hash of the host name, START the process's start
time; NAME cut to fit): :func:`sweep_temporaries` removes the ones whose writer, on this host, is
gone, and never one a live process (another run's worker included) is still writing. There is no
fsync: the guarantee is against processes dying, not against the machine losing power.
"""

from __future__ import annotations

import functools
import hashlib
import os
import re
import secrets
import socket

# Output file extensions by format.
EXTENSIONS = {"jsonl": ".jsonl", "json": ".json", "csv": ".csv", "rttm": ".rttm"}

NAME_MAX = 255
PARTIAL_MARK = ".partial-"


def output_name(path: str, root: str, fmt: str) -> str:
    """The output of the absolute `path` (below `root`), relative to --out."""
    parts = os.path.relpath(path, root).split(os.sep)
    folders = [_fitted(part, "") for part in parts[:-1]]
    stem, ext = os.path.splitext(parts[-1])
    if len(os.fsencode(ext)) > 16:  # no extension, only a dot in a long name
        stem, ext = parts[-1], ""
    return os.path.join(*folders, _fitted(stem, ext + EXTENSIONS[fmt]))


def _fitted(head: str, tail: str) -> str:
    """`head` + `tail`, or when that passes NAME_MAX bytes, `head` cut, a hash of it, and `tail`."""
    raw, end = os.fsencode(head), os.fsencode(tail)
    if len(raw) + len(end) <= NAME_MAX:
        return head + tail
    digest = "~" + hashlib.sha1(raw).hexdigest()[:16]
    return os.fsdecode(_cut(raw, NAME_MAX - len(digest) - len(end))) + digest + tail


def _cut(raw: bytes, size: int) -> bytes:
    """The first `size` bytes of `raw` at most, not ending inside a UTF-8 sequence."""
    while 0 < size < len(raw) and raw[size] & 0xC0 == 0x80:
        size -= 1
    return raw[:size]


@functools.lru_cache(maxsize=None)
def host_tag() -> str:
    """FNV-1a of the host name, as kestrawl-vad computes it: a run judges only its own host's files."""
    value = 2166136261
    for byte in socket.gethostname().encode():
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return f"{value:08x}"


def start_ticks(pid: int):
    """A process's start time in clock ticks since boot (field 22 of /proc/PID/stat), or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stream:
            text = stream.read()
        return int(text[text.rindex(b")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _own_tag() -> str:
    pid = os.getpid()
    return f"{PARTIAL_MARK}{host_tag()}-{pid}-{start_ticks(pid) or 0}-"


def write_atomically(path: str, text: str):
    """`path` holds `text` whole afterwards, or is as it was (OSError on the way); answers the
    written file's (inode, size, mtime in ns)."""
    folder, name = os.path.split(path)
    os.makedirs(folder or ".", exist_ok=True)
    tail = _own_tag() + secrets.token_hex(3)
    short = os.fsdecode(_cut(os.fsencode(name), NAME_MAX - len(tail) - 1))
    temporary = os.path.join(folder, f".{short}{tail}")
    data = text.encode("utf-8")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            info = os.fstat(fd)
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return info.st_ino, info.st_size, info.st_mtime_ns


_PARTIAL = re.compile(r"^\..*\.partial-([0-9a-f]{8})-(\d+)-(\d+)-[0-9A-Za-z]{6}$", re.DOTALL)


def is_stale(name: str) -> bool:
    """Whether the temporary file `name` was left on this host by a process that is gone."""
    match = _PARTIAL.match(name)
    if not match or match.group(1) != host_tag():
        return False
    pid, start = int(match.group(2)), int(match.group(3))
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OverflowError):
        pass
    running = start_ticks(pid)
    return running is not None and start != 0 and running != start


def sweep_temporaries(out_dir: str) -> int:
    """Remove what writers that died on this host left under `out_dir`; answers how many."""
    removed = 0
    for top, _dirs, files in os.walk(out_dir):
        for name in files:
            if PARTIAL_MARK in name and is_stale(name):
                try:
                    os.unlink(os.path.join(top, name))
                    removed += 1
                except OSError:
                    pass  # gone meanwhile
    return removed
