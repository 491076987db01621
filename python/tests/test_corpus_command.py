"""kestrawl-vad-corpus as a user runs it: exit codes and the summary, Ctrl-C that keeps only whole
results, and the rerun after it that analyses only what was missing."""

import os
import signal
import subprocess

import pytest

from conftest import BINARY_DIR, DATA
from corpus_support import (WAIT_SECONDS, FifoInput, assert_outputs_match_cli, copy_corpus, corpus_command,
                            make_corpus, manifest_lines, output_of, run_command, started, temporaries, wait_for)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("corpus"))


def test_exit_codes_and_summary(corpus, tmp_path):
    folder = os.path.dirname(corpus[0])
    bad = tmp_path / "bad.wav"
    bad.write_text("not audio")
    out = tmp_path / "out"
    # (arguments, exit code, text the summary or the error shows)
    cases = [
        (["-r", folder], 0, f"{len(corpus)} files: {len(corpus)} analysed, 0 already done, 0 failed"),
        (["-r", folder], 0, f"{len(corpus)} files: 0 analysed, {len(corpus)} already done, 0 failed"),
        (["-r", folder, bad], 1, f"  {bad}: Format not recognised."),
        ([folder], 2, "is a directory: -r reads the audio files in it"),
        (["--model", tmp_path / "none.onnx", corpus[0]], 2, "--model: no such file"),
    ]
    for arguments, code, text in cases:
        done = run_command("--local", 2, "--out", out, *arguments)
        assert done.returncode == code, (arguments, done.stdout, done.stderr)
        assert text in done.stdout + done.stderr, (arguments, done.stdout, done.stderr)
    assert "real-time factor per core" in run_command("--local", 1, "--redo", "--out", out, corpus[0]).stdout
    assert_outputs_match_cli(out, corpus)


def test_the_installed_command_runs_the_same_module(corpus, tmp_path):
    done = subprocess.run([str(BINARY_DIR / "bin" / "kestrawl-vad-corpus"), "-q", "--local", "1", "-f", "rttm",
                           "--out", tmp_path, *corpus[:2]], capture_output=True, text=True, timeout=WAIT_SECONDS)
    assert done.returncode == 0, done.stderr
    assert_outputs_match_cli(tmp_path, corpus[:2], "rttm")


def test_ctrl_c_keeps_whole_results_and_the_rerun_does_only_the_rest(corpus, tmp_path):
    files = copy_corpus(corpus, tmp_path / "corpus")
    # The pipe holds its task (one file a task) in flight until the run is interrupted.
    fifo = FifoInput(tmp_path / "corpus" / "z_pipe.wav", DATA / "speech_16k.wav")
    out = tmp_path / "out"
    root = os.path.dirname(files[0])
    command = corpus_command("--local", 2, "--batch-files", 1, "--out", out, *files, fifo.path)
    with started(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                 start_new_session=True) as runner:
        wait_for(lambda: all(output_of(out, p, root).exists() for p in files) and len(manifest_lines(out)) == len(files),
                 "the files other than the pipe")
        # Ctrl-C on a terminal: SIGINT to the whole foreground group, the local workers included.
        os.killpg(runner.pid, signal.SIGINT)
        stdout, stderr = runner.communicate(timeout=WAIT_SECONDS)
        assert runner.returncode == 130, stderr
    assert f"{len(files) + 1} files: {len(files)} analysed, 0 already done, 0 failed, 1 not analysed (SIGINT)" in stdout
    assert "Traceback" not in stderr, stderr
    assert temporaries(out) == []
    assert not output_of(out, str(fifo.path), root).exists()
    assert_outputs_match_cli(out, files)
    assert sorted(r["path"] for r in manifest_lines(out)) == sorted(files)

    fifo.replace_with_file()
    done = run_command("--local", 2, "--out", out, *files, fifo.path)
    assert done.returncode == 0, done.stderr
    assert f"{len(files) + 1} files: 1 analysed, {len(files)} already done, 0 failed" in done.stdout
    assert_outputs_match_cli(out, [*files, str(fifo.path)])
    assert sorted(r["path"] for r in manifest_lines(out)) == sorted([*files, str(fifo.path)])
