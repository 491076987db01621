"""The client side of a corpus run: plan against the manifest, hand batches to a Dask cluster,
take in the records as they come, and stop cleanly.

Faults and what each costs:

| fault                                   | what happens                                   | lost  |
|-----------------------------------------|------------------------------------------------|-------|
| a file cannot be read                   | a "failed" record with the reason; run goes on | none  |
| a worker dies mid-task (kill, OOM)      | the scheduler runs the task on another worker; | none  |
|                                         | files it had done come from pending records    |       |
| a task keeps killing workers            | its batch is split into one task per file; the | that  |
|                                         | file that still kills them is "failed"         | file  |
| writing under --out fails               | the task is retried, then its files "failed"   | none  |
| Ctrl-C / SIGTERM on the client          | queued tasks cancelled, finished ones recorded;| none  |
|                                         | a --local cluster closes; nothing half-written |       |

Threads: everything here runs on the client's main thread, which owns the manifest and the
progress bar; workers only return records and write outputs and pending records.
"""

from __future__ import annotations

import math
import os
import signal
import time
import uuid
from contextlib import contextmanager

from . import manifest as manifest_module
from . import outputs
from .batch_task import analyze_batch, stat_file
from .progress import CorpusProgress
from .summary import RunReport

# Batches sized automatically shrink as the run goes (guided scheduling): each holds about
# 1/GUIDED_SHARE of one worker thread's share of the bytes still unassigned. Early batches are
# large, so the tasks' own cost (about a millisecond each) stays small against their files'; the
# last ones are single files, so no worker idles long while another finishes a big batch.
GUIDED_SHARE = 4
MAX_BATCH_FILES = 64
# Retries of a task that raised (a failed write under --out); a worker's death is counted apart,
# by the scheduler's allowed-failures.
TASK_RETRIES = 2


class Stopped(Exception):
    """SIGINT or SIGTERM reached the client."""

    def __init__(self, signum: int):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class StopSignals:
    """Turns SIGINT and SIGTERM into Stopped on the main thread, except inside `critical()`, where
    the signal waits for the block's end (a manifest line is never cut by it)."""

    def __init__(self):
        self.received = 0
        self._raised = False
        self._critical = False
        self._previous = {}

    def _raise(self):
        # Once: the shutdown that follows is not interrupted by a second Ctrl-C.
        self._raised = True
        raise Stopped(self.received)

    def _handle(self, signum, _frame):
        self.received = self.received or signum
        if not self._critical and not self._raised:
            self._raise()

    def __enter__(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *_exc):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)

    @contextmanager
    def critical(self):
        self._critical = True
        try:
            yield
        finally:
            self._critical = False
        if self.received and not self._raised:
            self._raise()


def plan_inputs(inputs: list[str], fmt: str, options: dict, manifest, redo: bool):
    """(items to analyse, records of inputs already done); an item: input, path, size, mtimeNs,
    output (relative to --out)."""
    paths = [os.path.abspath(p) for p in inputs]
    names = outputs.output_names(paths, outputs.common_root(paths), fmt)
    todo, done = [], []
    for given, path, name in zip(inputs, paths, names):
        size, mtime = stat_file(path)
        item = {"input": given, "path": path, "size": size, "mtimeNs": mtime, "output": name}
        if not redo and manifest.is_done(item, options):
            done.append(manifest.records[path])
        else:
            todo.append(item)
    return todo, done


def make_batches(items: list[dict], threads: int, batch_files=None) -> list[list[dict]]:
    """Batches of `items`, the largest files first (the run's tail is then short files).

    With `batch_files`, that many files a batch. Otherwise guided by bytes (GUIDED_SHARE), at
    most MAX_BATCH_FILES files a batch.
    """
    ordered = sorted(items, key=lambda item: -(item["size"] or 0))
    if batch_files:
        return [ordered[i:i + batch_files] for i in range(0, len(ordered), batch_files)]
    remaining = sum(item["size"] or 0 for item in ordered)
    batches, batch, size, target = [], [], 0, 0
    for item in ordered:
        if not batch:
            target = remaining / max(1, threads * GUIDED_SHARE)
        batch.append(item)
        size += item["size"] or 0
        if size >= target or len(batch) >= MAX_BATCH_FILES:
            batches.append(batch)
            remaining -= size
            batch, size = [], 0
    if batch:
        batches.append(batch)
    return batches


def worker_threads(client) -> int:
    return sum(w.get("nthreads", 1) for w in client.scheduler_info().get("workers", {}).values())


def run_corpus(client, inputs: list[str], *, settings: dict, fmt: str, out_dir: str, redo: bool = False,
               batch_files=None, progress: bool = False, stop: StopSignals | None = None) -> RunReport:
    """Analyse `inputs` on `client`'s cluster into `out_dir`; the report of what became of each.

    `settings`: keyword arguments of kestrawl_vad.analyze_file (paths in them absolute, so that
    every worker finds them); `fmt`: jsonl, json, csv or rttm. Stopped escapes only before the
    first task is submitted; afterwards an interrupt ends the run with `report.interrupted` set.
    """
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    started = time.perf_counter()
    stop = stop or StopSignals()
    out_dir = os.path.abspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    outputs.sweep_temporaries(out_dir)
    options = dict(settings, format=fmt)
    manifest = manifest_module.Manifest(out_dir)
    manifest.load()
    todo, done = plan_inputs(inputs, fmt, options, manifest, redo)
    report = RunReport(inputs=len(inputs), skipped=done)
    run = time.strftime("%Y%m%dT%H%M%S") + "-" + uuid.uuid4().hex[:8]

    report.cores = worker_threads(client)
    bar = CorpusProgress(len(todo), enabled=progress, skipped=len(done))
    batches = make_batches(todo, max(1, report.cores), batch_files)
    batch_of = {}
    recorded = set()
    futures = []

    def submit(batch, tag):
        future = client.submit(analyze_batch, batch, settings, fmt, out_dir, run, key=f"kestrawl-corpus-{run}-{tag}",
                               pure=False, retries=TASK_RETRIES)
        batch_of[future.key] = batch
        futures.append(future)
        return future

    def take(records):
        with stop.critical():
            fresh = [r for r in records if r["path"] not in recorded]
            manifest.add(fresh)
            manifest.forget_pending(fresh)
            for record in fresh:
                recorded.add(record["path"])
                (report.analysed if record["status"] == "done" else report.failed).append(record)
            bar.update(fresh)

    def failed(batch, reason):
        return [manifest_module.make_record(item, options, status="failed", error=reason, run=run) for item in batch]

    try:
        for index, batch in enumerate(batches):
            submit(batch, index)
        pending = as_completed(futures)
        for future in pending:
            batch = batch_of.pop(future.key)
            try:
                records = future.result()
            except KilledWorker:
                if len(batch) > 1:
                    # One of these files may be what kills the workers: find it alone.
                    for item in batch:
                        pending.add(submit([item], f"{future.key}-{len(futures)}"))
                    records = []
                else:
                    records = failed(batch, "the worker analysing it died each time it was tried "
                                            "(killed, or out of memory)")
            except Exception as error:  # the task's own failure, after its retries: name it per file
                records = failed(batch, f"{type(error).__name__}: {error}")
            future.release()
            take(records)
    except Stopped as signalled:
        report.interrupted = str(signalled)
        client.cancel([f for f in futures if not f.done()])
        # Tasks that finished meanwhile are whole: keep them.
        for future in futures:
            if future.key in batch_of and future.status == "finished":
                try:
                    take(future.result(timeout=5))
                except Exception:
                    pass
        report.not_run = len(todo) - len(recorded)
    finally:
        bar.close()
        manifest.close()
    report.wall_seconds = time.perf_counter() - started
    try:
        report.cores = max(report.cores, worker_threads(client))
    except Exception:  # the scheduler went away at the end: the count from the start stands
        pass
    return report
