"""The run's memory: what was analysed, from which bytes, with which options, and with what result.

Two places under --out:

- ``manifest.jsonl``: one record a line, appended by the client alone (one writer), in the order
  results arrive; for an input the last record counts. A record (:func:`make_record`) holds the
  input as given and its absolute path, the file's size and modification time (ns) when it was
  read, the options, the status ("done" or "failed"), the output's name under --out, the reason of
  a failure, and the result in short (duration, speech seconds, segments).
- ``.kestrawl-corpus/pending/<key>.json``: the record a worker writes (atomically) right after the
  input's output, before the client has it. A task that is run again after its worker died finds
  the records of the files it had already done and does not write them again; records whose
  client went away (Ctrl-C, a crash) are taken into the manifest by the next run. The client
  removes a pending record once its line is in the manifest.

An input is done when its last record says "done" for the file's present size and modification
time and the present options, and its output is there: a rerun skips it. Anything else is analysed
again (``--redo`` analyses everything).
"""

from __future__ import annotations

import hashlib
import json
import os

from . import outputs

MANIFEST_NAME = "manifest.jsonl"
STATE_DIR = ".kestrawl-corpus"


def pending_dir(out_dir: str) -> str:
    return os.path.join(out_dir, STATE_DIR, "pending")


def pending_path(out_dir: str, path: str) -> str:
    key = hashlib.sha1(os.fsencode(path)).hexdigest()[:24]
    return os.path.join(pending_dir(out_dir), key + ".json")


def make_record(item: dict, options: dict, *, status: str, output=None, error=None, result=None,
                seconds=0.0, run="", worker="") -> dict:
    """A manifest record for `item` (a planned input: input, path, size, mtimeNs, output)."""
    record = {"input": item["input"], "path": item["path"], "size": item["size"], "mtimeNs": item["mtimeNs"],
              "options": options, "status": status, "output": output, "error": error}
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
    return (record.get("path") == item["path"] and record.get("size") == item["size"]
            and record.get("mtimeNs") == item["mtimeNs"] and record.get("options") == options)


def read_pending(out_dir: str, item: dict, options: dict):
    """The pending record of `item` for these bytes and options, if a worker left one."""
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
        self._stream = None

    def load(self) -> None:
        """Read the manifest, then take in what workers finished after their client went away."""
        try:
            with open(self.path, "rb") as stream:
                for line in stream:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        # A line cut short by a crash mid-append: that input is simply redone.
                        continue
                    if isinstance(record, dict) and isinstance(record.get("path"), str):
                        self.records[record["path"]] = record
        except FileNotFoundError:
            pass
        folder = pending_dir(self.out_dir)
        try:
            names = sorted(os.listdir(folder))
        except FileNotFoundError:
            return
        late = []
        for name in names:
            if not name.endswith(".json"):
                continue
            try:
                with open(os.path.join(folder, name), encoding="utf-8") as stream:
                    record = json.load(stream)
            except (OSError, ValueError):
                continue
            if isinstance(record, dict) and isinstance(record.get("path"), str):
                late.append(record)
        self.add([r for r in late if self.records.get(r["path"]) != r])
        self.forget_pending(late)

    def is_done(self, item: dict, options: dict) -> bool:
        record = self.records.get(item["path"])
        return (record is not None and record.get("status") == "done" and same_input(record, item, options)
                and isinstance(record.get("output"), str)
                and os.path.isfile(os.path.join(self.out_dir, record["output"])))

    def add(self, records: list[dict]) -> None:
        """Append `records` (one write, flushed); they count from now on."""
        if not records:
            return
        if self._stream is None:
            os.makedirs(self.out_dir, exist_ok=True)
            self._stream = open(self.path, "a", encoding="utf-8")
        self._stream.write("".join(json.dumps(r) + "\n" for r in records))
        self._stream.flush()
        for record in records:
            self.records[record["path"]] = record

    def forget_pending(self, records: list[dict]) -> None:
        for record in records:
            try:
                os.unlink(pending_path(self.out_dir, record["path"]))
            except OSError:
                pass

    def close(self) -> None:
        if self._stream is not None:
            self._stream.flush()
            os.fsync(self._stream.fileno())
            self._stream.close()
            self._stream = None
