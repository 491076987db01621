"""The task a worker runs: analyse a batch of files in this process and write each one's result.

Contract: idempotent. Each file's output is written atomically, then its pending record
(manifest.py); a task that runs again (its first worker died, the scheduler retried it) takes the
pending records of files already done instead of analysing and writing them again. Per-file
failures (unreadable audio, a setting the node refuses) become "failed" records with the reason and
the batch goes on; only a failure to write under --out escapes, failing the whole task.

Runs on a worker thread; the analysis releases the GIL. Imports only the package and the standard
library, so a worker needs kestrawl_vad but nothing of the client's command line.
"""

from __future__ import annotations

import os
import socket
import time

from . import manifest, outputs


def stat_file(path: str):
    """(size, mtime in ns) of `path`, or (None, None) when it cannot be seen (the analysis then
    says why)."""
    try:
        info = os.stat(path)
    except OSError:
        return None, None
    return info.st_size, info.st_mtime_ns


def analyze_batch(items: list[dict], settings: dict, fmt: str, out_dir: str, run: str) -> list[dict]:
    """Records for `items` (planned inputs: input, path, size, mtimeNs, output), in their order.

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
        try:
            # The bytes that are analysed are the ones the record names, even if the file
            # changed after the client planned the run.
            item["size"], item["mtimeNs"] = stat_file(item["path"])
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
            reason = reason[len(prefix):] if reason.startswith(prefix) else reason
            record = manifest.make_record(item, options, status="failed", error=reason,
                                          seconds=time.perf_counter() - started, run=run, worker=worker)
        else:
            outputs.write_atomically(os.path.join(out_dir, item["output"]), text)
            record = manifest.make_record(item, options, status="done", output=item["output"], result=result,
                                          seconds=time.perf_counter() - started, run=run, worker=worker)
        manifest.write_pending(out_dir, record)
        records.append(record)
    return records
