"""The corpus runner on a cluster started by hand: a dask-scheduler and two dask-worker processes on
127.0.0.1 (real TCP), joined with --scheduler; and a worker killed with SIGKILL mid-task."""

import json
import os
import signal
import subprocess

import pytest

from corpus_support import (WAIT_SECONDS, HeldInput, assert_outputs_match_cli, corpus_command, make_corpus,
                            manifest_lines, output_of, run_command, started, temporaries, wait_for)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("corpus"))


@pytest.fixture
def cluster(tmp_path):
    from corpus_support import tcp_cluster

    with tcp_cluster(tmp_path) as running:
        yield running


def test_a_scheduler_and_two_workers_give_the_clis_segments(cluster, corpus, tmp_path):
    address, pids, _ = cluster
    out = tmp_path / "out"
    done = run_command("--scheduler", address, "--batch-files", 1, "--out", out, "-r", os.path.dirname(corpus[0]))
    assert done.returncode == 0, done.stderr
    assert f"{len(corpus)} files: {len(corpus)} analysed" in done.stdout
    assert_outputs_match_cli(out, corpus)
    # Both workers took part.
    workers = {r["worker"].rsplit(":", 1)[1] for r in manifest_lines(out)}
    assert workers == {str(pid) for pid in pids.values()}


def test_a_worker_killed_mid_task_loses_nothing_and_writes_nothing_twice(cluster, corpus, tmp_path):
    from distributed import Client

    address, pids, _ = cluster
    out = tmp_path / "out"
    # The held file is the smallest input, so the last of the last batch: the two files before it
    # in that batch are done (output and pending record) when its worker dies holding it.
    held = HeldInput(tmp_path / "z.held.wav")
    command = corpus_command("--scheduler", address, "--batch-files", 3, "--out", out, *corpus, held.path)
    with started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as runner:
        wait_for(lambda: outputs_exist(out, corpus), "every file but the held one")
        written = {p: os.stat(output_of(out, p)) for p in corpus}
        with Client(address, timeout="30s") as client:
            wait_for(lambda: any(client.processing().values()), "the held file's task on a worker")
            busy = [worker for worker, keys in client.processing().items() if keys]
        assert len(busy) == 1
        os.kill(pids[busy[0]], signal.SIGKILL)
        # The scheduler gives the task to the other worker, which holds the file in turn.
        with Client(address, timeout="30s") as client:
            wait_for(lambda: list(client.processing()) == [w for w in pids if w != busy[0]]
                     and any(client.processing().values()), "the task on the other worker")
        held.release()
        stdout, stderr = runner.communicate(timeout=WAIT_SECONDS)
        assert runner.returncode == 0, stderr
    assert f"{len(corpus) + 1} files: {len(corpus) + 1} analysed, 0 already done, 0 failed" in stdout
    # Nothing lost: every file has its whole output and one manifest record.
    assert_outputs_match_cli(out, [*corpus, str(held.path)])
    assert sorted(r["path"] for r in manifest_lines(out)) == sorted([*corpus, str(held.path)])
    assert temporaries(out) == []
    # Nothing written twice: the retried batch took the files its first worker had finished from
    # their pending records; their outputs are the same files, untouched.
    for path, before in written.items():
        after = os.stat(output_of(out, path))
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), path
    held_record = next(r for r in manifest_lines(out) if r["path"] == str(held.path))
    assert held_record["worker"].rsplit(":", 1)[1] != str(pids[busy[0]])


def recorded_or_pending(out):
    paths = {r["path"] for r in manifest_lines(out)}
    for name in (out / ".kestrawl-corpus" / "pending").glob("*.json"):
        try:
            paths.add(json.loads(name.read_text())["path"])
        except (OSError, ValueError):
            pass  # being written
    return paths


def outputs_exist(out, paths):
    try:
        return all(output_of(out, p).exists() for p in paths)
    except FileNotFoundError:  # no layout yet: the run has not begun
        return False


def test_a_file_that_kills_every_worker_is_found_alone_and_reported(corpus, tmp_path):
    """The scheduler gives up on a task after its allowed worker deaths (none here): the runner
    splits the batch into one task a file, so that only the file that kills workers again fails."""
    from distributed import Client

    from corpus_support import tcp_cluster

    held = HeldInput(tmp_path / "z.held.wav")
    out = tmp_path / "out"
    with tcp_cluster(tmp_path, workers=3, allowed_failures=0) as (address, pids, _):
        command = corpus_command("--scheduler", address, "--batch-files", 3, "--out", out, *corpus, held.path)
        with started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as runner, \
                Client(address, timeout="30s") as client:
            wait_for(lambda: outputs_exist(out, corpus), "every file but the held one")
            written = {p: os.stat(output_of(out, p)) for p in corpus}
            killed = []
            for round_ in ("the batch with the held file", "the held file alone"):
                stuck = []
                wait_for(lambda: stuck.extend(worker_held(client, killed)) or stuck, round_)
                os.kill(pids[stuck[0]], signal.SIGKILL)
                killed.append(stuck[0])
            stdout, stderr = runner.communicate(timeout=WAIT_SECONDS)
        assert runner.returncode == 1, stderr
    assert f"{len(corpus) + 1} files: {len(corpus)} analysed, 0 already done, 1 failed" in stdout
    assert f"  {held.path}: the worker analysing it died each time it was tried (killed, or out of memory)" in stdout
    assert_outputs_match_cli(out, corpus)
    for path, before in written.items():
        after = os.stat(output_of(out, path))
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), path
    records = manifest_lines(out)
    assert sorted(r["path"] for r in records) == sorted([*corpus, str(held.path)])
    assert [r["path"] for r in records if r["status"] == "failed"] == [str(held.path)]


def test_a_lost_scheduler_ends_the_run_with_what_was_written_recorded(cluster, corpus, tmp_path):
    """The scheduler dies mid-run: the runner says the cluster was lost (exit 2) instead of failing
    every file, and every result its workers wrote is in the manifest, so the rerun resumes."""
    address, _, scheduler = cluster
    held = HeldInput(tmp_path / "z.held.wav")
    out = tmp_path / "out"
    command = corpus_command("--scheduler", address, "--batch-files", 1, "--out", out, *corpus, held.path)
    with started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as runner:
        # Their results written, and their records at least pending (the runner may not have them).
        wait_for(lambda: outputs_exist(out, corpus) and recorded_or_pending(out) >= set(corpus),
                 "every file but the held one")
        scheduler.kill()
        stdout, stderr = runner.communicate(timeout=WAIT_SECONDS)
    held.release()  # its worker can end now (it writes that result, which no run takes in)
    assert runner.returncode == 2, stderr
    assert f"{len(corpus) + 1} files: " in stdout and "1 not analysed (cluster lost)" in stdout, stdout
    assert "cluster lost: the scheduler" in stderr and "Traceback" not in stderr, stderr
    records = manifest_lines(out)
    assert sorted(r["path"] for r in records) == sorted(corpus)
    assert {r["status"] for r in records} == {"done"}, [r for r in records if r["status"] != "done"]
    assert_outputs_match_cli(out, corpus)


def worker_held(client, killed, settle_seconds=1.0):
    """The workers (not yet killed) still on the same task after `settle_seconds`: only the held
    file's task waits that long; the others of a split batch end at once, as the files are done."""
    import time

    before = {w: set(keys) for w, keys in client.processing().items() if keys and w not in killed}
    if not before:
        return []
    time.sleep(settle_seconds)
    after = client.processing()
    return [w for w, keys in before.items() if keys & set(after.get(w, ()))]
