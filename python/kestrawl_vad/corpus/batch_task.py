"""The task a worker runs: analyse a batch of files in this process and write each one's result.

Contract: idempotent. Each file's output is written atomically, then its pending record
(manifest.py); a task that runs again (its first worker died, the scheduler retried it) takes the
pending records of files already done instead of analysing and writing them again. Per-file
failures (unreadable audio, a setting the node refuses, an input that is no regular file, an
output that cannot be written: a full disk, a read-only --out) become "failed" records with the
reason and the batch goes on.

Runs on a worker thread; the analysis releases the GIL. Imports only the package and the standard
library, so a worker needs kestrawl_vad but nothing of the client's command line.
"""

from __future__ import annotations

import os
import socket
import stat
import time

from . import manifest, outputs


def kind_of(mode: int) -> str:
    """What a file that is not a regular one is, in words."""
    for test, kind in ((stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"), (stat.S_ISDIR, "a folder")):
        if test(mode):
            return kind
    return "not a regular file"


def not_regular(info: os.stat_result | None):
    """The reason an input is refused before it is opened, or None: a corpus input must be a
    regular file. Opening a FIFO would wait for a writer, a device could be read forever, and
    neither can be read again by a retry or a rerun."""
    if info is None or stat.S_ISREG(info.st_mode):
        return None
    return f"{kind_of(info.st_mode)}, not a regular file: a corpus input must be a file that can be read again"


def analyze_batch(items: list[dict], settings: dict, fmt: str, out_dir: str, run: str) -> list[dict]:
    """Records for `items` (planned inputs: input, path, identity, output), in their order.

    `settings`: keyword arguments of kestrawl_vad.analyze_file; `fmt`: the output format;
    `out_dir`: absolute --out; `run`: the run's id, stamped on the records.
    """
    import kestrawl_vad

    options = dict(settings, format=fmt)
    worker = f"{socket.gethostname()}:{os.getpid()}"
    records = []
    for planned in items:
        earlier = manifest.read_pending(out_dir, planned, options)
        if earlier is not None:
            records.append(earlier)
            continue
        item = dict(planned)
        started = time.perf_counter()

        def finished(status, **fields):
            return manifest.make_record(item, options, status=status, seconds=time.perf_counter() - started, run=run,
                                        worker=worker, **fields)

        try:
            info = os.stat(item["path"])
        except OSError:
            info = None  # the analysis says why, in the CLI's words
        else:
            # The bytes analysed are the ones the record names, even if the file changed after the
            # client planned the run. The device stays the client's number for it: another machine
            # numbers a shared file system's device its own way.
            item.update((key, value) for key, value in manifest.identity_of(info).items() if key != "device")
        refusal = not_regular(info)
        if refusal:
            record = finished("failed", error=refusal)
        else:
            try:
                result = kestrawl_vad.analyze_file(item["path"], **settings)
                # Reports name the file as the user gave it, as kestrawl-vad does; the worker opened it
                # by its absolute path.
                result["file"] = item["input"]
                text = kestrawl_vad.format_result(result, fmt)
            except (OSError, ValueError) as error:
                # AudioError and the node's refusals. The reason alone, as kestrawl-vad's json gives it
                # for a file ({"file", "error"}): the record names the file already.
                reason = str(error) or type(error).__name__
                prefix = f"cannot read '{item['path']}': "
                record = finished("failed", error=reason[len(prefix):] if reason.startswith(prefix) else reason)
            else:
                target = os.path.join(out_dir, item["output"])
                try:
                    written = outputs.write_atomically(target, text)
                except OSError as error:
                    # A full disk or a read-only --out: this file's failure, said as kestrawl-vad says it.
                    record = finished("failed", error=f"cannot write '{target}': {error.strerror or error}")
                else:
                    record = finished("done", output=item["output"], output_identity=written, result=result)
        try:
            manifest.write_pending(out_dir, record)
        except OSError:
            pass  # the record still goes back with the task's result; only a crash could lose it
        records.append(record)
    return records
