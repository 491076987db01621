"""kestrawl-vad-corpus as a user runs it: exit codes and the summary, Ctrl-C that keeps only whole
results, and the rerun after it that analyses only what was missing."""

import os
import signal
import subprocess

import pytest

from conftest import BINARY_DIR
from corpus_support import (WAIT_SECONDS, HeldInput, assert_outputs_match_cli, copy_corpus, corpus_command,
                            holding_env, make_corpus, manifest_lines, output_of, run_command, started, temporaries,
                            wait_for)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("corpus"))


def test_exit_codes_and_summary(corpus, tmp_path):
    folder = os.path.dirname(corpus[0])
    bad = tmp_path / "bad.wav"
    bad.write_text("not audio")
    out = tmp_path / "out"
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "manifest.jsonl").write_text('{"path": "/c/x.wav", "status": "done", "output": "x.jsonl"}\n')
    # (arguments, exit code, text the summary or the error shows)
    cases = [
        (["-r", folder], 0, f"{len(corpus)} files: {len(corpus)} analysed, 0 already done, 0 failed"),
        (["-r", folder], 0, f"{len(corpus)} files: 0 analysed, {len(corpus)} already done, 0 failed"),
        (["-r", folder, bad], 1, f"  {bad}: Format not recognised."),
        ([folder], 2, "is a directory: -r reads the audio files in it"),
        (["--model", tmp_path / "none.onnx", corpus[0]], 2, "--model: no such file"),
        (["--root", folder, corpus[0]], 2, "--root '" + folder + "' would name them anew"),
        # An --out that cannot be written: every input says so, and the summary follows.
        (["--out", bad / "out", corpus[0], corpus[1]], 1,
         f"  {corpus[1]}: cannot write under --out '{bad / 'out'}': Not a directory"),
        # An --out an earlier version wrote, with other names: refused, never mixed.
        (["--out", tmp_path / "old", corpus[0]], 2, "holds the results of an earlier kestrawl-vad-corpus"),
    ]
    for arguments, code, text in cases:
        done = run_command("--local", 2, "--out", out, *arguments)
        assert done.returncode == code, (arguments, done.stdout, done.stderr)
        assert text in done.stdout + done.stderr, (arguments, done.stdout, done.stderr)
        assert "Traceback" not in done.stderr, done.stderr
    assert "real-time factor per core" in run_command("--local", 1, "--redo", "--out", out, corpus[0]).stdout
    assert_outputs_match_cli(out, corpus)


def test_the_installed_command_runs_the_same_module(corpus, tmp_path):
    done = subprocess.run([str(BINARY_DIR / "bin" / "kestrawl-vad-corpus"), "-q", "--local", "1", "-f", "rttm",
                           "--out", tmp_path, *corpus[:2]], capture_output=True, text=True, timeout=WAIT_SECONDS)
    assert done.returncode == 0, done.stderr
    assert_outputs_match_cli(tmp_path, corpus[:2], "rttm")


def test_ctrl_c_keeps_whole_results_and_the_rerun_does_only_the_rest(corpus, tmp_path):
    files = copy_corpus(corpus, tmp_path / "corpus")
    # The held file holds its task (one file a task) in flight until the run is interrupted.
    held = HeldInput(tmp_path / "corpus" / "z.held.wav")
    out = tmp_path / "out"
    command = corpus_command("--local", 2, "--batch-files", 1, "--out", out, *files, held.path)
    with started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=holding_env(),
                 start_new_session=True) as runner:
        wait_for(lambda: len(manifest_lines(out)) == len(files), "the files other than the held one")
        # Nothing of the runner (its scheduler, workers, their HTTP servers) listens beyond 127.0.0.1.
        addresses = listening_addresses(runner.pid)
        assert addresses and all(a.startswith("127.0.0.1:") for a in addresses), addresses
        # Ctrl-C on a terminal: SIGINT to the whole foreground group, the local workers included.
        os.killpg(runner.pid, signal.SIGINT)
        stdout, stderr = runner.communicate(timeout=WAIT_SECONDS)
        assert runner.returncode == 130, stderr
    assert f"{len(files) + 1} files: {len(files)} analysed, 0 already done, 0 failed, 1 not analysed (SIGINT)" in stdout
    assert "Traceback" not in stderr, stderr
    assert temporaries(out) == []
    assert not output_of(out, str(held.path)).exists()
    assert_outputs_match_cli(out, files)
    assert sorted(r["path"] for r in manifest_lines(out)) == sorted(files)

    done = run_command("--local", 2, "--out", out, *files, held.path)
    assert done.returncode == 0, done.stderr
    assert f"{len(files) + 1} files: 1 analysed, {len(files)} already done, 0 failed" in done.stdout
    assert_outputs_match_cli(out, [*files, str(held.path)])
    assert sorted(r["path"] for r in manifest_lines(out)) == sorted([*files, str(held.path)])


def listening_addresses(session: int) -> list[str]:
    """The local addresses of every TCP socket listening in a process of `session` (the runner
    started in a session of its own, with its local cluster), from /proc: "127.0.0.1:PORT", or
    "[::]:PORT" for IPv6."""
    inodes = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stream:
                fields = stream.read().rsplit(b")", 1)[1].split()
            if int(fields[3]) != session:  # field 6, the session id
                continue
            for fd in os.listdir(f"/proc/{entry}/fd"):
                target = os.readlink(f"/proc/{entry}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            continue  # gone meanwhile
    addresses = []
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(table) as stream:
            next(stream)
            for line in stream:
                fields = line.split()
                if fields[3] != "0A" or fields[9] not in inodes:  # 0A: LISTEN
                    continue
                host, port = fields[1].split(":")
                if width == 8:
                    address = ".".join(str(b) for b in reversed(bytes.fromhex(host)))
                else:
                    address = "[::1]" if host == "00000000000000000000000001000000" else f"[{host}]"
                addresses.append(f"{address}:{int(port, 16)}")
    return addresses
