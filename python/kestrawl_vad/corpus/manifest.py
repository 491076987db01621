"""The run's memory: what was analysed, from which file, with which options, and with what result.

Under --out:

- ``manifest.jsonl``: one record a line, appended by the client alone (one writer, under the lock),
  in the order results arrive; for an input the last record counts. A record (:func:`make_record`)
  holds the input as given and its absolute path, the file's identity when it was read (device,
  inode, size, modification and change times in ns), the options, the status ("done" or
  "failed"), the output's name under --out with the output's own inode, size and modification
  time, the reason of a failure, and the result in short (duration, speech seconds, segments).
  Each record is one write(2) of one whole line; a line cut short (a crash, a full disk) is
  skipped when read, and the next record starts on a line of its own.
- ``.kestrawl-corpus/pending/<key>.json``: the record a worker writes (atomically) right after the
  input's output, before the client has it. A task that is run again after its worker died finds
  the records of the files it had already done and does not write them again; records whose
  client went away (Ctrl-C, a crash, a lost scheduler) are taken into the manifest by the client
  when it stops, or by the next run. The client removes a pending record once its line is in the
  manifest.
- ``.kestrawl-corpus/layout.json``: how the results are named (the corpus root the first run
  fixed, outputs.py); ``.kestrawl-corpus/lock``: held by the run writing into --out.

An input is done when its last record says "done" for the file's present identity and the
present options, the output it names is there as it was written (same inode, size and time),
and no later record gave that name to another input: a rerun skips it. Anything else is analysed
again (``--redo`` analyses everything). A file replaced by another of the same size and time is
another inode, or at least another change time, so it is analysed again.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os

from . import outputs

MANIFEST_NAME = "manifest.jsonl"
STATE_DIR = ".kestrawl-corpus"
LAYOUT_NAME = "layout.json"
LAYOUT = 2
IDENTITY = ("device", "inode", "size", "mtimeNs", "ctimeNs")
OUTPUT_IDENTITY = ("outputInode", "outputSize", "outputMtimeNs")


class CorpusError(ValueError):
    """An --out or a set of inputs that this run cannot use as asked: the command line's exit 2."""


class ManifestError(OSError):
    """The manifest could not take a record (a full disk, a read-only --out)."""


def state_dir(out_dir: str) -> str:
    return os.path.join(out_dir, STATE_DIR)


def pending_dir(out_dir: str) -> str:
    return os.path.join(out_dir, STATE_DIR, "pending")


def pending_path(out_dir: str, path: str) -> str:
    key = hashlib.sha1(os.fsencode(path)).hexdigest()[:24]
    return os.path.join(pending_dir(out_dir), key + ".json")


def identity_of(info: os.stat_result) -> dict:
    return {"device": info.st_dev, "inode": info.st_ino, "size": info.st_size, "mtimeNs": info.st_mtime_ns,
            "ctimeNs": info.st_ctime_ns}


def _has_records(out_dir: str) -> bool:
    try:
        if os.path.getsize(os.path.join(out_dir, MANIFEST_NAME)) > 0:
            return True
    except OSError:
        pass
    try:
        return any(name.endswith(".json") for name in os.listdir(pending_dir(out_dir)))
    except OSError:
        return False


def read_layout(out_dir: str):
    """The layout --out's results follow ({"layout", "root"}), None for an --out never used;
    CorpusError for one that an earlier version of the runner wrote, whose names differ."""
    path = os.path.join(state_dir(out_dir), LAYOUT_NAME)
    try:
        with open(path, encoding="utf-8") as stream:
            layout = json.load(stream)
    except (FileNotFoundError, NotADirectoryError):
        if _has_records(out_dir):
            raise CorpusError(
                f"'{out_dir}' holds the results of an earlier kestrawl-vad-corpus, which named them another way "
                "(below each run's common folder, the extension replaced); resuming into it would mix old and new "
                "results. Give another --out, or remove its manifest.jsonl, .kestrawl-corpus and result files "
                "first") from None
        return None
    except (OSError, ValueError) as error:
        raise CorpusError(f"cannot read '{path}': {getattr(error, 'strerror', None) or error}") from None
    if not isinstance(layout, dict) or layout.get("layout") != LAYOUT or not isinstance(layout.get("root"), str):
        raise CorpusError(f"'{path}' is not a layout this kestrawl-vad-corpus knows; give another --out")
    return layout


def write_layout(out_dir: str, root: str) -> None:
    outputs.write_atomically(os.path.join(state_dir(out_dir), LAYOUT_NAME),
                             json.dumps({"layout": LAYOUT, "root": root}) + "\n")


def lock(out_dir: str) -> int:
    """Holds --out for this run (a descriptor, closed when the run ends); CorpusError when another
    run holds it, OSError when --out cannot be written."""
    os.makedirs(state_dir(out_dir), exist_ok=True)
    fd = os.open(os.path.join(state_dir(out_dir), "lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise CorpusError(f"another kestrawl-vad-corpus run is writing into '{out_dir}'; wait for it to end")
    except OSError:
        os.close(fd)
        raise
    return fd


def make_record(item: dict, options: dict, *, status: str, output=None, output_identity=None, error=None,
                result=None, seconds=0.0, run="", worker="") -> dict:
    """A manifest record for `item` (a planned input: input, path, its identity fields, output)."""
    record = {"input": item["input"], "path": item["path"]}
    record.update((key, item.get(key)) for key in IDENTITY)
    record.update(options=options, status=status, output=output, error=error)
    if output_identity is not None:
        record.update(zip(OUTPUT_IDENTITY, output_identity))
    if result is not None:
        segments = result.get("segments", [])
        record["duration"] = result.get("duration", 0.0)
        record["speech"] = speech_seconds(segments)
        record["segments"] = len(segments)
    record.update(seconds=seconds, run=run, worker=worker)
    return record


def speech_seconds(segments: list) -> float:
    """Seconds in which anyone speaks: the union of the segments (channels overlap)."""
    spans = sorted((s["startSample"], s["endSample"]) for s in segments)
    total = 0
    end = -1
    for start, stop in spans:
        if stop <= end:
            continue
        total += stop - max(start, end)
        end = stop
    return total / 16000.0


def same_input(record: dict, item: dict, options: dict) -> bool:
    return (record.get("path") == item["path"] and all(record.get(key) == item.get(key) for key in IDENTITY)
            and item.get("inode") is not None and record.get("options") == options)


def read_pending(out_dir: str, item: dict, options: dict):
    """The pending record of `item` for this file and these options, if a worker left one."""
    try:
        with open(pending_path(out_dir, item["path"]), encoding="utf-8") as stream:
            record = json.load(stream)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) and same_input(record, item, options) else None


def write_pending(out_dir: str, record: dict) -> None:
    outputs.write_atomically(pending_path(out_dir, record["path"]), json.dumps(record) + "\n")


class Manifest:
    """The client's view of manifest.jsonl; not for workers (they write pending records)."""

    def __init__(self, out_dir: str):
        self.out_dir = out_dir
        self.path = os.path.join(out_dir, MANIFEST_NAME)
        self.records: dict[str, dict] = {}
        self.owners: dict[str, str] = {}  # output name -> the path of the input it holds
        self._fd = None
        self._torn = False  # the file ends inside a line: the next record starts a new one

    def load(self) -> None:
        """Read the manifest (only whole lines count)."""
        try:
            with open(self.path, "rb") as stream:
                for line in stream:
                    if not line.endswith(b"\n"):
                        break  # cut short by a crash or a full disk mid-append: that input is redone
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(record, dict) and isinstance(record.get("path"), str):
                        self._count(record)
        except (FileNotFoundError, NotADirectoryError):
            pass

    def take_pending(self) -> list[dict]:
        """Take into the manifest what workers finished after their client had gone (or while this
        one could no longer hear them); answers the records taken. ManifestError as add."""
        try:
            names = sorted(os.listdir(pending_dir(self.out_dir)))
        except OSError:
            return []
        late = []
        for name in names:
            if not name.endswith(".json"):
                continue
            try:
                with open(os.path.join(pending_dir(self.out_dir), name), encoding="utf-8") as stream:
                    record = json.load(stream)
            except (OSError, ValueError):
                continue
            if isinstance(record, dict) and isinstance(record.get("path"), str):
                late.append(record)
        fresh = [r for r in late if self.records.get(r["path"]) != r]
        self.add(fresh)
        self.forget_pending(late)
        return fresh

    def _count(self, record: dict) -> None:
        self.records[record["path"]] = record
        if record.get("status") == "done" and isinstance(record.get("output"), str):
            self.owners[record["output"]] = record["path"]

    def is_done(self, item: dict, options: dict) -> bool:
        record = self.records.get(item["path"])
        if record is None or record.get("status") != "done" or not same_input(record, item, options):
            return False
        output = record.get("output")
        if not isinstance(output, str) or self.owners.get(output) != item["path"]:
            return False
        try:
            info = os.stat(os.path.join(self.out_dir, output))
        except OSError:
            return False
        return [record.get(key) for key in OUTPUT_IDENTITY] == [info.st_ino, info.st_size, info.st_mtime_ns]

    def add(self, records: list[dict]) -> None:
        """Append `records`, each in one write of one whole line; they count from now on.
        ManifestError when a line cannot be written: the file is cut back to its last whole line
        (where it can be), and the records not written count only in this process."""
        for index, record in enumerate(records):
            try:
                fd = self._open()
                line = memoryview((("\n" if self._torn else "") + json.dumps(record) + "\n").encode("utf-8"))
                before = os.fstat(fd).st_size
                try:
                    line = line[os.write(fd, line):]
                    while line:  # cut short (a signal, or the disk filled): the rest, or the error
                        line = line[os.write(fd, line):]
                except BaseException:  # a full disk, or Ctrl-C between two writes: no line is left torn
                    self._cut(fd, before)
                    raise
            except OSError as error:
                for rest in records[index:]:
                    self._count(rest)
                raise ManifestError(f"cannot write '{self.path}': {error.strerror or error}") from None
            self._torn = False
            self._count(record)

    def _open(self) -> int:
        if self._fd is None:
            self._fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
            size = os.fstat(self._fd).st_size
            if size:
                with open(self.path, "rb") as stream:
                    stream.seek(size - 1)
                    self._torn = stream.read(1) != b"\n"
        return self._fd

    def _cut(self, fd: int, size: int) -> None:
        try:
            os.ftruncate(fd, size)
        except OSError:
            self._torn = True

    def forget_pending(self, records: list[dict]) -> None:
        for record in records:
            try:
                os.unlink(pending_path(self.out_dir, record["path"]))
            except OSError:
                pass

    def close(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            try:
                os.fsync(fd)
            except OSError:
                pass
            os.close(fd)
