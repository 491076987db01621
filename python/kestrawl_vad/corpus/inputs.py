"""The inputs of a corpus run, found as ``kestrawl-vad`` finds them.

- A file argument is taken as it is, whatever its name.
- A folder is refused without ``recursive``; with it, every regular file below it (symbolic links
  followed, hidden entries and folders left out) whose extension libsndfile reads is taken, in byte
  order of the paths, so runs are repeatable.
- ``--files-from`` names a file with one path a line; empty lines are skipped, a trailing ``\\r``
  is dropped, and each path is then handled as an argument.

Standard input ("-") is not an input here: every file must be reachable again by a worker, and
again by the next run.
"""

from __future__ import annotations

import os

# The extensions kestrawl-vad -r takes (lower case, without the dot).
AUDIO_EXTENSIONS = frozenset(("wav", "wave", "flac", "ogg", "oga", "opus", "mp3", "aif", "aiff", "aifc",
                              "au", "snd", "caf", "w64", "rf64", "voc"))


class InputError(ValueError):
    """An argument, folder or list that cannot be used as an input, with what was wrong."""


def is_audio_name(path: str) -> bool:
    ext = os.path.splitext(path)[1]
    return len(ext) > 1 and ext[1:].lower() in AUDIO_EXTENSIONS


def _folder_files(folder: str) -> list[str]:
    found = []

    def refuse(error):
        raise InputError(f"cannot read the folder '{folder}': {error.strerror or error}")

    for top, dirs, files in os.walk(folder, onerror=refuse, followlinks=True):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            path = os.path.join(top, name)
            if not name.startswith(".") and is_audio_name(name) and os.path.isfile(path):
                found.append(path)
    found.sort(key=os.fsencode)
    return found


def read_file_list(path: str) -> list[str]:
    """The lines of a --files-from file, as paths."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        raise InputError(f"cannot read the file list '{path}': {error.strerror or error}") from None
    lines = []
    for raw in data.split(b"\n"):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if raw:
            lines.append(os.fsdecode(raw))
    return lines


def expand_inputs(arguments: list[str], listed: list[str], recursive: bool) -> list[str]:
    """Every input file, in the order of the arguments then the list; a file named twice once."""
    inputs = []
    for candidate in [*arguments, *listed]:
        if candidate == "-":
            raise InputError("'-' (standard input) cannot be a corpus input: give files, folders with -r, "
                             "or --files-from")
        if os.path.isdir(candidate):
            if not recursive:
                raise InputError(f"'{candidate}' is a directory: -r reads the audio files in it")
            inputs.extend(_folder_files(candidate))
        else:
            inputs.append(candidate)
    # One task and one output per file: the second mention of the same file adds nothing.
    seen = set()
    unique = []
    for path in inputs:
        key = os.path.realpath(path)
        if key not in seen:
            seen.add(key)
            unique.append(path)
    return unique
