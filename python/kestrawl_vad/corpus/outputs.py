"""Where each input's result goes under --out, and how it gets there whole.

Layout: an input keeps its place below the inputs' common folder, its extension replaced by the
format's (``/corpus/a/x.flac`` -> ``OUT/a/x.jsonl`` when the inputs lie under ``/corpus``); two
inputs that would meet on one name (``x.wav`` and ``x.flac``) keep their whole names
(``x.wav.jsonl``, ``x.flac.jsonl``).

Writes are atomic: the text goes to a hidden temporary name in the same folder, then is renamed
over the final name (POSIX rename within one file system), so a reader, a retry or a rerun sees a
whole file or none, never half of one. A worker killed between the two steps leaves only the
hidden temporary, which :func:`sweep_temporaries` removes at the start of the next run. There is no
fsync: the guarantee is against processes dying, not against the machine losing power.
"""

from __future__ import annotations

import os
import uuid

# Output file extensions by format.
EXTENSIONS = {"jsonl": ".jsonl", "json": ".json", "csv": ".csv", "rttm": ".rttm"}

TEMPORARY_MARK = ".kestrawl-tmp-"


def common_root(paths: list[str]) -> str:
    """The deepest folder that holds every path (absolute)."""
    folders = [os.path.dirname(p) for p in paths]
    if not folders:
        return os.getcwd()
    return os.path.commonpath(folders)


def output_names(paths: list[str], root: str, fmt: str) -> list[str]:
    """The output of each absolute path, relative to --out, in the order given."""
    ext = EXTENSIONS[fmt]
    short = [os.path.splitext(os.path.relpath(p, root))[0] + ext for p in paths]
    counts: dict[str, int] = {}
    for name in short:
        counts[name] = counts.get(name, 0) + 1
    return [name if counts[name] == 1 else os.path.relpath(p, root) + ext for name, p in zip(short, paths)]


def write_atomically(path: str, text: str) -> None:
    """`path` holds `text` whole afterwards, or is as it was (OSError on the way)."""
    folder, name = os.path.split(path)
    os.makedirs(folder or ".", exist_ok=True)
    temporary = os.path.join(folder, f".{name}{TEMPORARY_MARK}{uuid.uuid4().hex[:12]}")
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as stream:
            stream.write(text)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def sweep_temporaries(out_dir: str) -> int:
    """Remove what writers that died left behind under `out_dir`; answers how many."""
    removed = 0
    for top, _dirs, files in os.walk(out_dir):
        for name in files:
            if name.startswith(".") and TEMPORARY_MARK in name:
                try:
                    os.unlink(os.path.join(top, name))
                    removed += 1
                except OSError:
                    pass
    return removed
