"""The inputs of a corpus run, found as ``kestrawl-vad`` finds them.

- A file argument is taken as it is, whatever its name.
- A folder is refused without ``recursive``; with it, every regular file below it (hidden entries
  and folders left out) whose extension libsndfile reads is taken, in byte order of the paths, so
  runs are repeatable. Each folder is read once (by device and inode); links to folders and files
  are followed, but what several paths reach is taken by its own path, or its first link in path
  order; a link to a folder that holds it (``self -> .``, ``up -> ..``) is a loop, reported and not
  followed. Hard links are names of their own.
- ``--files-from`` names a file with one path a line; empty lines are skipped, a trailing ``\\r``
  is dropped, and each path is then handled as an argument.

Standard input ("-") is not an input here: every file must be reachable again by a worker, and
again by the next run.
"""

from __future__ import annotations

import os
import stat

# The extensions kestrawl-vad -r takes (lower case, without the dot).
AUDIO_EXTENSIONS = frozenset(("wav", "wave", "flac", "ogg", "oga", "opus", "mp3", "aif", "aiff", "aifc",
                              "au", "snd", "caf", "w64", "rf64", "voc"))


class InputError(ValueError):
    """An argument, folder or list that cannot be used as an input, with what was wrong."""


def is_audio_name(path: str) -> bool:
    ext = os.path.splitext(path)[1]
    return len(ext) > 1 and ext[1:].lower() in AUDIO_EXTENSIONS


def _identity(info: os.stat_result) -> tuple[int, int]:
    return info.st_dev, info.st_ino


def _holds(target: tuple[int, int], folder: str) -> bool:
    """Whether `folder` is the folder `target` names or lies below it (links resolved)."""
    at = os.path.realpath(folder)
    while True:
        try:
            if _identity(os.stat(at)) == target:
                return True
        except OSError:
            pass
        parent = os.path.dirname(at)
        if parent == at:
            return False
        at = parent


def _folder_files(folder: str, warnings: list | None) -> list[str]:
    """The audio files below `folder`, as kestrawl-vad -r finds them: real folders first, then
    links to folders in path order, each folder read once by its device and inode; a file reached
    through a link is taken once, and not when its own path is taken; a link to a folder that holds
    it is a loop, reported and not followed."""
    def refuse(path, error):
        raise InputError(f"cannot read the folder '{path}': {error.strerror or error}") from None

    try:
        top = os.stat(folder)
    except OSError as error:
        refuse(folder, error)
    visited = {_identity(top)}
    taken = set()
    found, linked_folders, linked_files = [], [], []

    def read(path, ancestors):
        try:
            names = sorted((n for n in os.listdir(path) if not n.startswith(".")), key=os.fsencode)
        except OSError as error:
            refuse(path, error)
        for name in names:
            entry = os.path.join(path, name)
            try:
                info = os.lstat(entry)
                if stat.S_ISLNK(info.st_mode):
                    target = os.stat(entry)
                    if stat.S_ISDIR(target.st_mode):
                        linked_folders.append((entry, _identity(target)))
                    elif stat.S_ISREG(target.st_mode) and is_audio_name(name):
                        linked_files.append((entry, _identity(target)))
                    continue
            except OSError:
                continue  # gone meanwhile, or a dangling link
            if stat.S_ISDIR(info.st_mode):
                identity = _identity(info)
                if identity in ancestors:
                    if warnings is not None:
                        warnings.append(f"'{entry}' is a folder above itself (a loop); not followed")
                    continue
                if identity not in visited:
                    visited.add(identity)
                    read(entry, [*ancestors, identity])
            elif stat.S_ISREG(info.st_mode) and is_audio_name(name):
                taken.add(_identity(info))
                found.append(entry)

    read(folder, [_identity(top)])
    while linked_folders:
        pending = sorted(linked_folders, key=lambda link: os.fsencode(link[0]))
        linked_folders.clear()
        for path, target in pending:
            if _holds(target, os.path.dirname(path)):
                if warnings is not None:
                    warnings.append(f"'{path}' is a link to a folder that holds it (a loop); not followed")
                continue
            if target not in visited:
                visited.add(target)
                read(path, [target])
    for path, target in sorted(linked_files, key=lambda link: os.fsencode(link[0])):
        if target not in taken:
            taken.add(target)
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


def expand_inputs(arguments: list[str], listed: list[str], recursive: bool, warnings: list | None = None) -> list[str]:
    """Every input file, in the order of the arguments then the list; a file named twice once.
    `warnings`, when given, gets a line for each link loop a walk left out."""
    inputs = []
    for candidate in [*arguments, *listed]:
        if candidate == "-":
            raise InputError("'-' (standard input) cannot be a corpus input: give files, folders with -r, "
                             "or --files-from")
        if os.path.isdir(candidate):
            if not recursive:
                raise InputError(f"'{candidate}' is a directory: -r reads the audio files in it")
            inputs.extend(_folder_files(candidate, warnings))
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
