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
| an input is a FIFO or a device          | "failed" with the reason, never opened         | none  |
| a result cannot be written (full disk)  | that file "failed" with the reason; run goes on| none  |
| the manifest cannot take a record       | said in the summary (exit 1); pending records  | none  |
|                                         | stay for the next run                          |       |
| the scheduler goes away                 | "cluster lost" at once (exit 2); the pending   | tasks |
|                                         | records the workers wrote taken in             | then  |
| Ctrl-C / SIGTERM on the client          | queued tasks cancelled, finished ones recorded;| none  |
|                                         | a --local cluster closes; nothing half-written |       |

Before anything runs, the plan refuses (CorpusError) what would mix results: an --out of an
earlier layout, another corpus root than the one --out's first run fixed, an input outside it, a
result that would replace an input, another run holding --out.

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
from .batch_task import analyze_batch, not_regular
from .manifest import CorpusError, ManifestError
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


def _under(path: str, root: str) -> bool:
    return os.path.commonpath([path, root]) == root


def corpus_root(out_dir: str, layout, root, paths: list[str]) -> str:
    """The folder the outputs are named from: the one --out's first run fixed (its layout), else
    `root`, else the current folder when it holds every input, else the file system's root.
    CorpusError for another root than the layout's, or an input outside the root."""
    if layout is not None:
        fixed = layout["root"]
        if root is not None and os.path.abspath(root) != fixed:
            raise CorpusError(f"'{out_dir}' names its results from the corpus root '{fixed}' (set by its first run); "
                              f"--root '{root}' would name them anew: give --root '{fixed}', or another --out")
        chosen = fixed
    elif root is not None:
        chosen = os.path.abspath(root)
    else:
        here = os.getcwd()
        chosen = here if all(_under(p, here) for p in paths) else os.sep
    for path in paths:
        if not _under(path, chosen):
            raise CorpusError(f"'{path}' lies outside '{chosen}', the corpus root '{out_dir}' names its results from"
                              + (" (set by its first run)" if layout is not None else "")
                              + ": give --root a folder that holds every input on the first run into an --out, "
                                "or use another --out")
    return chosen


def check_out_dir(out_dir: str, root, inputs: list[str]) -> str:
    """The corpus root a run of `inputs` into `out_dir` would use; CorpusError when it cannot run."""
    out_dir = os.path.abspath(out_dir)
    return corpus_root(out_dir, manifest_module.read_layout(out_dir), root, [os.path.abspath(p) for p in inputs])


def _process_path(path: str):
    """The refusal of a path into /proc (/dev/stdin, /dev/fd/3, /proc/self/fd/3): it names a file
    of the process that opens it, so a worker, or the next run, would read another file."""
    at = path
    for _ in range(40):
        folder = os.path.realpath(os.path.dirname(at))
        if folder == "/proc" or folder.startswith("/proc/"):
            return ("a file of the runner's own process (under /proc), which a worker or a later run cannot "
                    "open again: give the file's own path")
        if not os.path.islink(at):
            return None
        at = os.path.join(os.path.dirname(at), os.readlink(at))
    return None


def plan_inputs(inputs: list[str], fmt: str, options: dict, manifest, redo: bool, root: str, run: str):
    """(items to analyse, records of inputs already done, records of inputs refused now); an item:
    input, path, its identity (manifest.IDENTITY), output (relative to --out)."""
    paths = [os.path.abspath(p) for p in inputs]
    todo, done, refused = [], [], []
    read = {}
    for given, path in zip(inputs, paths):
        item = {"input": given, "path": path, **dict.fromkeys(manifest_module.IDENTITY),
                "output": outputs.output_name(path, root, fmt)}
        try:
            info = os.stat(path)
        except OSError:
            info = None  # the worker's analysis says why, as kestrawl-vad would
        else:
            item.update(manifest_module.identity_of(info))
            read[(info.st_dev, info.st_ino)] = given
        refusal = _process_path(path) or not_regular(info)
        top = item["output"].split(os.sep, 1)[0]
        if not refusal and (top == manifest_module.STATE_DIR or item["output"] == manifest_module.MANIFEST_NAME):
            refusal = f"its result would be '{item['output']}', which --out keeps for itself"
        if refusal:
            refused.append(manifest_module.make_record(item, options, status="failed", error=refusal, run=run))
        elif not redo and manifest.is_done(item, options):
            done.append(manifest.records[path])
        else:
            todo.append(item)
    # No result replaces a file the run reads (an input of it, through any name or link).
    for item in todo:
        target = os.path.join(manifest.out_dir, item["output"])
        try:
            info = os.stat(target)
        except OSError:
            continue
        if (info.st_dev, info.st_ino) in read:
            raise CorpusError(f"the result of '{item['input']}' would be '{target}', which is the input "
                              f"'{read[(info.st_dev, info.st_ino)]}' of this run; it is never overwritten")
    return todo, done, refused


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


class ClusterLost(Exception):
    """The scheduler went away mid-run: every task of the run was cancelled under it."""


def run_corpus(client, inputs: list[str], *, settings: dict, fmt: str, out_dir: str, redo: bool = False,
               root: str | None = None, batch_files=None, progress: bool = False,
               stop: StopSignals | None = None) -> RunReport:
    """Analyse `inputs` on `client`'s cluster into `out_dir`; the report of what became of each.

    `settings`: keyword arguments of kestrawl_vad.analyze_file (paths in them absolute, so that
    every worker finds them); `fmt`: jsonl, json, csv or rttm; `root`: the corpus root the outputs
    are named from (outputs.py; an --out keeps the one of its first run). CorpusError (nothing
    analysed) for an --out or inputs that cannot be used so. Stopped escapes only before the first
    task is submitted; afterwards an interrupt ends the run with `report.interrupted` set, a lost
    scheduler with `report.cluster_lost`.
    """
    started = time.perf_counter()
    stop = stop or StopSignals()
    out_dir = os.path.abspath(out_dir)
    options = dict(settings, format=fmt)
    run = time.strftime("%Y%m%dT%H%M%S") + "-" + uuid.uuid4().hex[:8]
    report = RunReport(inputs=len(inputs))
    paths = [os.path.abspath(p) for p in inputs]
    # Refusals first, before anything is made under --out; then again under the lock, which
    # another run may have held meanwhile.
    corpus_root(out_dir, manifest_module.read_layout(out_dir), root, paths)
    held = None
    try:
        os.makedirs(out_dir, exist_ok=True)
        held = manifest_module.lock(out_dir)
    except OSError as error:
        report.unwritable = f"cannot write under --out '{out_dir}': {error.strerror or error}"
    manifest = manifest_module.Manifest(out_dir)
    try:
        layout = manifest_module.read_layout(out_dir)
        root = corpus_root(out_dir, layout, root, paths)
        manifest.load()
        if not report.unwritable:
            try:
                outputs.sweep_temporaries(out_dir)
                manifest.take_pending()
                if layout is None:
                    manifest_module.write_layout(out_dir, root)
            except OSError as error:
                report.unwritable = f"cannot write under --out '{out_dir}': {error.strerror or error}"
        todo, report.skipped, refused = plan_inputs(inputs, fmt, options, manifest, redo, root, run)
        if report.unwritable:
            # Nothing could be kept: say so for every input still to analyse, and analyse none.
            report.failed = refused + [manifest_module.make_record(item, options, status="failed",
                                                                   error=report.unwritable, run=run) for item in todo]
        else:
            _analyse(client, todo, refused, report, manifest, settings=settings, fmt=fmt, options=options,
                     out_dir=out_dir, run=run, batch_files=batch_files, progress=progress, stop=stop)
    finally:
        manifest.close()
        if held is not None:
            os.close(held)
    report.wall_seconds = time.perf_counter() - started
    if not report.cluster_lost and not report.unwritable:  # (asking a lost scheduler waits for it)
        try:
            report.cores = max(report.cores, worker_threads(client))
        except Exception:  # the scheduler went away at the end: the count from the start stands
            pass
    return report


def _analyse(client, todo, refused, report, manifest, *, settings, fmt, options, out_dir, run, batch_files,
             progress, stop):
    """Submits `todo` in batches and takes in their records as they come, `refused` first."""
    from concurrent.futures import CancelledError

    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    report.cores = worker_threads(client)
    bar = CorpusProgress(len(todo) + len(refused), enabled=progress, skipped=len(report.skipped))
    batch_of = {}
    recorded = set()
    futures = []

    def submit(batch, tag):
        future = client.submit(analyze_batch, batch, settings, fmt, out_dir, run, key=f"kestrawl-corpus-{run}-{tag}",
                               pure=False, retries=TASK_RETRIES)
        batch_of[future.key] = batch
        futures.append(future)
        return future

    def count(records):
        for record in records:
            recorded.add(record["path"])
            (report.analysed if record["status"] == "done" else report.failed).append(record)
        bar.update(records)

    def take(records):
        with stop.critical():
            fresh = [r for r in records if r["path"] not in recorded]
            try:
                manifest.add(fresh)
            except ManifestError as error:
                # The results are whole; only their records are missing (their pending records,
                # where a worker could write them, stay for the next run to take in).
                report.manifest_error = report.manifest_error or str(error)
            else:
                manifest.forget_pending(fresh)
            count(fresh)

    def take_pending():
        """What workers finished that no task result brought (they write it as they go)."""
        wanted = {item["path"] for item in todo} - recorded
        with stop.critical():
            try:
                late = manifest.take_pending()
            except ManifestError as error:
                report.manifest_error = report.manifest_error or str(error)
                late = []
            count([r for r in late if r["path"] in wanted])

    def failed(batch, reason):
        return [manifest_module.make_record(item, options, status="failed", error=reason, run=run) for item in batch]

    try:
        take(refused)
        for index, batch in enumerate(make_batches(todo, max(1, report.cores), batch_files)):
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
            except CancelledError:
                # Nothing here cancels a task before the loop ends: the client lost its scheduler,
                # which cancels every task it holds.
                raise ClusterLost(f"the scheduler {getattr(client.scheduler, 'address', '')} went away") from None
            except Exception as error:
                if future.status == "error":  # the task's own failure, after its retries: name it per file
                    records = failed(batch, f"{type(error).__name__}: {error}")
                elif client.status != "running":  # finished, but its result went down with the scheduler
                    raise ClusterLost(f"the scheduler {getattr(client.scheduler, 'address', '')} went away") from None
                else:
                    # Finished, but its result could not be brought back (its worker went away): the
                    # pending records its worker wrote say what it did.
                    records = [manifest_module.read_pending(out_dir, item, options) or failed(
                        [item], f"its result was lost on the way: {type(error).__name__}: {error}")[0]
                               for item in batch]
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
    except ClusterLost as lost:
        report.cluster_lost = str(lost)
    finally:
        if report.interrupted or report.cluster_lost:
            take_pending()
            report.not_run = len(todo) + len(refused) - len(recorded)
        bar.close()
