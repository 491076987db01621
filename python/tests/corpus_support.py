"""Shared pieces of the corpus runner's tests: a small generated corpus, the runner's command,
clusters that always go away, and the comparisons with kestrawl-vad.

Every process a test starts is ended by the fixture that started it (terminate, then kill), and
every wait is bounded; network traffic stays on 127.0.0.1.
"""

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np

import kestrawl_vad as kv
from conftest import BINARY_DIR, DATA, SAMPLES, run_cli

WAIT_SECONDS = 60
PYTHON = sys.executable


def make_corpus(folder: pathlib.Path) -> list[str]:
    """Eight files of generated audio (about 70 s in all), absolute paths in the CLI's -r order:
    several rates and formats, speech apart and close together, a file without speech, and a
    nested folder. Hidden files and a non-audio file lie beside them and are not inputs."""
    speech16 = kv.read_audio(DATA / "speech_16k.wav", sampling_rate=16000)
    meeting = kv.read_audio(SAMPLES / "meeting_48k.wav", sampling_rate=48000)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sub").mkdir(exist_ok=True)

    def gap(seconds, rate):
        return np.zeros(int(seconds * rate), dtype=np.float32)

    def at(rate, audio=speech16):
        return kv.read_audio(DATA / "speech_16k.wav", sampling_rate=rate) if audio is speech16 else audio

    files = {
        "a_16k.wav": (np.concatenate([speech16, gap(2, 16000), 0.7 * speech16]), 16000),
        "b_8k.wav": (at(8000), 8000),
        "c_44k.flac": (np.concatenate([at(44100), gap(0.15, 44100), at(44100)]), 44100),
        "d_48k.wav": (meeting, 48000),
        "e_silence.wav": (gap(4, 16000) + np.float32(1e-4), 16000),
        "f_22k.ogg": (at(22050), 22050),
        "sub/g_32k.wav": (np.concatenate([gap(1, 32000), at(32000)]), 32000),
        "sub/h_24k.flac": (np.concatenate([at(24000), gap(0.5, 24000), 0.5 * at(24000)]), 24000),
    }
    for name, (audio, rate) in files.items():
        kv.save_audio(folder / name, audio, rate)
    (folder / ".hidden.wav").write_bytes((folder / "b_8k.wav").read_bytes())
    (folder / "notes.txt").write_text("not audio\n")
    return sorted((str(folder / name) for name in files), key=os.fsencode)


def copy_corpus(source: list[str], folder: pathlib.Path) -> list[str]:
    """The same files under `folder` (a fresh run's own copy, for tests that change them)."""
    root = os.path.commonpath([os.path.dirname(p) for p in source])
    copies = []
    for path in source:
        target = folder / os.path.relpath(path, root)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(pathlib.Path(path).read_bytes())
        copies.append(str(target))
    return copies


def corpus_root(out_dir) -> str:
    """The corpus root --out names its results from (fixed by its first run)."""
    return json.loads((pathlib.Path(out_dir) / ".kestrawl-corpus" / "layout.json").read_text())["root"]


def output_of(out_dir, path: str, fmt="jsonl") -> pathlib.Path:
    """Where --out keeps the result of `path`: its path below the corpus root, extension kept."""
    return pathlib.Path(out_dir) / (os.path.relpath(os.path.abspath(path), corpus_root(out_dir)) + "." + fmt)


def assert_outputs_match_cli(out_dir, paths: list[str], fmt="jsonl", *cli_options):
    """Each input's output file holds exactly what kestrawl-vad -f FMT prints for it."""
    for path in paths:
        produced = output_of(out_dir, path, fmt)
        assert produced.is_file(), f"no output for {path}"
        assert produced.read_text() == run_cli("-f", fmt, *cli_options, path), path


def manifest_lines(out_dir) -> list[dict]:
    path = pathlib.Path(out_dir) / "manifest.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def temporaries(out_dir) -> list[str]:
    return [str(p) for p in pathlib.Path(out_dir).rglob(".*.partial-*")]


def corpus_command(*args) -> list[str]:
    return [PYTHON, "-m", "kestrawl_vad.corpus", "-q", *map(str, args)]


def run_command(*args, timeout=WAIT_SECONDS, **kwargs):
    return subprocess.run(corpus_command(*args), capture_output=True, text=True, timeout=timeout, **kwargs)


def wait_for(condition, what, timeout=WAIT_SECONDS, step=0.02):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def stop_process(process: subprocess.Popen, grace=5.0):
    """Ends `process` (and its group when it leads one): SIGTERM, then SIGKILL after `grace`."""
    if process.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            process.kill()
        process.wait(grace)


@contextlib.contextmanager
def started(command, **kwargs):
    process = subprocess.Popen(command, **kwargs)
    try:
        yield process
    finally:
        stop_process(process)
        with contextlib.suppress(ProcessLookupError, PermissionError):
            # What a runner in its own session left behind (its local workers).
            if kwargs.get("start_new_session"):
                os.killpg(process.pid, signal.SIGKILL)


HOLD_PRELOAD = pathlib.Path(__file__).with_name("hold_inputs.py")


def holding_env() -> dict:
    """The environment of a runner whose --local workers hold inputs (hold_inputs.py)."""
    return dict(os.environ, DASK_DISTRIBUTED__WORKER__PRELOAD=json.dumps([str(HOLD_PRELOAD)]))


class HeldInput:
    """A small audio file that workers with the hold_inputs.py preload analyse only once the test
    releases it, so that a task is in flight, on a known file, for as long as the test needs (to
    kill its worker, interrupt the runner, lose the scheduler). The smallest file of a corpus, so
    the last of the last batch."""

    def __init__(self, path: pathlib.Path):
        assert ".held." in path.name, path
        self.path = path
        speech = kv.read_audio(DATA / "speech_16k.wav", sampling_rate=16000)
        kv.save_audio(path, speech[16000:24000], 16000)

    def release(self):
        pathlib.Path(f"{self.path}.go").touch()


@contextlib.contextmanager
def tcp_cluster(folder: pathlib.Path, workers=2, allowed_failures=None):
    """A dask-scheduler and `workers` dask-worker processes (one thread each, no nanny, so a killed
    worker stays dead; holding HeldInputs) on 127.0.0.1; yields (address, {worker address: pid},
    the scheduler's process). All are stopped after.
    `allowed_failures`: the scheduler's count of worker deaths a task survives (Dask's default 3)."""
    from distributed import Client

    scheduler_file = folder / "scheduler.json"
    log = open(folder / "cluster.log", "w")
    processes = []
    env = dict(os.environ)
    if allowed_failures is not None:
        env["DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES"] = str(allowed_failures)
    try:
        processes.append(subprocess.Popen(
            [PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(scheduler_file)], stdout=log,
            stderr=subprocess.STDOUT, cwd=folder, env=env))
        wait_for(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, "the scheduler")
        for _ in range(workers):
            processes.append(subprocess.Popen(
                [PYTHON, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file), "--host",
                 "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard", "--dashboard-address",
                 "127.0.0.1:0", "--death-timeout", "30", "--preload", str(HOLD_PRELOAD)],
                stdout=log, stderr=subprocess.STDOUT, cwd=folder))
        with Client(scheduler_file=str(scheduler_file), timeout="30s") as client:
            client.wait_for_workers(workers, timeout=WAIT_SECONDS)
            pids = client.run(os.getpid)
            address = client.scheduler.address
        assert address.startswith("tcp://127.0.0.1:"), address
        yield address, pids, processes[0]
    finally:
        for process in reversed(processes):
            stop_process(process)
        log.close()
