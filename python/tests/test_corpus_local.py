"""The corpus runner on a LocalCluster of 2 worker processes, driven in-process: the CLI's results
file for file, failures with their reasons, reruns that redo exactly what changed, results that
never meet (inputs of one name, runs of different inputs into one --out), a full disk, and
inputs that are no files."""

import contextlib
import json
import os
import pathlib
import resource
import threading

import pytest

from conftest import cli_json, run_cli
from corpus_support import assert_outputs_match_cli, copy_corpus, make_corpus, manifest_lines, output_of, temporaries
from kestrawl_vad.corpus import batch_task, inputs, manifest, outputs, render, run_corpus
from kestrawl_vad.corpus.manifest import CorpusError
from kestrawl_vad.corpus.runner import make_batches


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", scheduler_port=0,
                      dashboard_address=None, worker_dashboard_address=None) as cluster, Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        yield client


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("corpus"))


def root_of(paths):
    return os.path.commonpath([os.path.dirname(p) for p in paths])


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "rttm", "json"])
def test_each_output_is_the_clis_output_for_that_file(client, corpus, tmp_path, fmt):
    report = run_corpus(client, corpus, settings={}, fmt=fmt, out_dir=tmp_path)
    assert report.complete and len(report.analysed) == len(corpus)
    assert_outputs_match_cli(tmp_path, corpus, fmt)
    assert temporaries(tmp_path) == []
    lines = manifest_lines(tmp_path)
    assert sorted(r["path"] for r in lines) == sorted(corpus)  # one record each, none twice
    assert {r["status"] for r in lines} == {"done"}


@pytest.mark.parametrize("settings,cli_options", [
    ({"threshold": 0.3, "min_silence_ms": 300, "speech_pad_ms": 30, "min_speech_ms": 250},
     ["--threshold", "0.3", "--min-silence-ms", "300", "--speech-pad-ms", "30", "--min-speech-ms", "250"]),
    ({"frame_size": 1024, "analysis_rate": 8000, "model": "v6"},
     ["--frame-size", "1024", "--analysis-rate", "8000", "--model", "v6"]),
])
def test_detection_options_reach_the_workers(client, corpus, tmp_path, settings, cli_options):
    report = run_corpus(client, corpus, settings=settings, fmt="jsonl", out_dir=tmp_path)
    assert report.complete
    assert_outputs_match_cli(tmp_path, corpus, "jsonl", *cli_options)
    # The manifest's summary of each result is the CLI's too.
    for record in manifest_lines(tmp_path):
        assert record["segments"] == len(cli_json(record["path"], *cli_options)["segments"])


@pytest.mark.parametrize("settings,cli_options", [
    ({"min_silence_ms": 500}, ["--min-silence-ms", "500"]),
    ({"min_silence_ms": 500, "each_channel": True}, ["--min-silence-ms", "500", "--each-channel"]),
    ({"min_silence_ms": 300, "max_speech_s": 1, "each_channel": True},
     ["--min-silence-ms", "300", "--max-speech-s", "1", "--each-channel"]),
], ids=str)
def test_cut_segments_and_channels_are_written_as_the_cli_writes_them(client, long_speech_files, tmp_path,
                                                                      settings, cli_options):
    # Speech past the segment limit (a continued segment has no speechStarted line) and two
    # channels whose lines interleave as their nodes decided them.
    files = [str(p) for p in long_speech_files]
    report = run_corpus(client, files, settings=settings, fmt="jsonl", out_dir=tmp_path)
    assert report.complete
    assert_outputs_match_cli(tmp_path, files, "jsonl", *cli_options)
    assert any(s.get("continued") for p in files for s in cli_json(p, *cli_options)["segments"])


def test_unreadable_files_are_reported_and_the_rest_complete(client, corpus, tmp_path):
    bad = tmp_path / "bad"
    bad.mkdir()
    garbage = bad / "garbage.wav"
    garbage.write_bytes(b"RIFF\x00\x00\x00\x00WAVEjunk" * 10)
    cut = bad / "cut.wav"
    cut.write_bytes(pathlib.Path(corpus[0]).read_bytes()[:30])
    missing = str(bad / "missing.wav")
    given = [*corpus[:3], str(garbage), *corpus[3:], str(cut), missing]
    report = run_corpus(client, given, settings={}, fmt="jsonl", out_dir=tmp_path / "out")
    assert not report.complete
    assert sorted(r["path"] for r in report.analysed) == sorted(corpus)
    # Each reason is the one kestrawl-vad gives for that file.
    reasons = {r["input"]: r["error"] for r in report.failed}
    cli = {entry["file"]: entry.get("error") for entry in json.loads(
        run_cli_allowing_failure("-f", "json", garbage, cut, missing))}
    assert reasons == {str(garbage): cli[str(garbage)], str(cut): cli[str(cut)], missing: cli[missing]}
    assert all(reasons.values())
    assert_outputs_match_cli(tmp_path / "out", corpus)
    assert not any((tmp_path / "out").rglob("garbage*")) and not any((tmp_path / "out").rglob("cut*"))


def run_cli_allowing_failure(*args):
    import subprocess

    from conftest import CLI

    done = subprocess.run([str(CLI), "-q", *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    return done.stdout


def analysed_in(report):
    return sorted(os.path.basename(r["path"]) for r in report.analysed)


def test_a_rerun_redoes_exactly_what_changed(client, corpus, tmp_path):
    files = copy_corpus(corpus, tmp_path / "corpus")
    out = tmp_path / "out"
    names = sorted(os.path.basename(p) for p in files)
    first = run_corpus(client, files, settings={}, fmt="jsonl", out_dir=out)
    assert analysed_in(first) == names

    def touch(index):
        info = os.stat(files[index])
        os.utime(files[index], ns=(info.st_atime_ns, info.st_mtime_ns + 1_000_000_000))

    def rewrite(index):
        source = corpus[(index + 1) % len(corpus)]
        pathlib.Path(files[index]).write_bytes(pathlib.Path(source).read_bytes())

    def drop_output(index):
        output_of(out, files[index]).unlink()

    def replace_alike(index):
        # Other bytes of the same size and modification time: another file all the same.
        path = pathlib.Path(files[index])
        info = path.stat()
        data = bytearray(path.read_bytes())
        data[-2000:] = bytes(2000)
        path.unlink()
        path.write_bytes(bytes(data))
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))

    # (what changes before the rerun, its settings, redo, the files analysed again)
    cases = [
        (lambda: None, {}, False, []),
        (lambda: touch(2), {}, False, [os.path.basename(files[2])]),
        (lambda: rewrite(0), {}, False, [os.path.basename(files[0])]),
        (lambda: drop_output(5), {}, False, [os.path.basename(files[5])]),
        (lambda: replace_alike(3), {}, False, [os.path.basename(files[3])]),
        # Another program wrote over the result (kestrawl-vad -o into --out, say).
        (lambda: output_of(out, files[4]).write_text("not this input's result\n"), {}, False,
         [os.path.basename(files[4])]),
        (lambda: None, {"threshold": 0.4}, False, names),
        (lambda: None, {"threshold": 0.4}, False, []),
        (lambda: None, {"threshold": 0.4}, True, names),
    ]
    for change, settings, redo, expected in cases:
        change()
        report = run_corpus(client, files, settings=settings, fmt="jsonl", out_dir=out, redo=redo)
        assert analysed_in(report) == sorted(expected), (settings, redo)
        assert len(report.skipped) == len(files) - len(expected)
    assert_outputs_match_cli(out, files, "jsonl", "--threshold", "0.4")


def copies(corpus, folder: pathlib.Path, names: dict) -> list[str]:
    """Copies of corpus files under other names (name -> index in the corpus); their paths."""
    paths = []
    for name, index in names.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(pathlib.Path(corpus[index]).read_bytes())
        paths.append(str(path))
    return paths


def test_inputs_of_one_name_each_keep_their_own_result(client, corpus, tmp_path):
    """a.wav, a.flac and a.wav.wav side by side, x.wav in two folders: each input gets a result
    file of its own, named by its whole path, holding its own segments."""
    files = copies(corpus, tmp_path / "c1", {"a.wav": 0, "a.flac": 2, "a.wav.wav": 3, "s1/x.wav": 1, "s2/x.wav": 6})
    out = tmp_path / "out"
    report = run_corpus(client, files, settings={}, fmt="jsonl", out_dir=out, root=str(tmp_path))
    assert report.complete and len(report.analysed) == len(files)
    assert sorted(r["output"] for r in manifest_lines(out)) == [
        "c1/a.flac.jsonl", "c1/a.wav.jsonl", "c1/a.wav.wav.jsonl", "c1/s1/x.wav.jsonl", "c1/s2/x.wav.jsonl"]
    assert_outputs_match_cli(out, files)


def test_runs_of_other_inputs_into_one_out_keep_each_inputs_result(client, corpus, tmp_path):
    """A corpus run shelf by shelf into one --out, and resumed from elsewhere: the names do not
    depend on the run's inputs, so each input keeps its own result, and an input is skipped only
    with its own."""
    copies(corpus, tmp_path / "c1", {"s1/x.wav": 1, "s2/x.wav": 3})
    out = tmp_path / "out"
    runs = [  # (inputs, the folder the run starts in, analysed, already done)
        (["c1/s1/x.wav"], tmp_path, 1, 0),
        (["c1/s2/x.wav"], tmp_path, 1, 0),
        (["c1/s1/x.wav"], tmp_path, 0, 1),
        ([str(tmp_path / "c1/s1/x.wav"), str(tmp_path / "c1/s2/x.wav")], "/", 0, 2),
    ]
    for given, where, analysed, skipped in runs:
        with contextlib.chdir(where):
            report = run_corpus(client, given, settings={}, fmt="jsonl", out_dir=out)
        assert (len(report.analysed), len(report.skipped)) == (analysed, skipped), given
    with contextlib.chdir(tmp_path):
        # The results name the inputs as the runs that analysed them were given them.
        assert_outputs_match_cli(out, ["c1/s1/x.wav", "c1/s2/x.wav"])
    assert sorted(r["output"] for r in manifest_lines(out)) == ["c1/s1/x.wav.jsonl", "c1/s2/x.wav.jsonl"]
    # The root is the first run's (here the folder it started in): inputs outside it are refused,
    # and so is another root, before anything is analysed.
    for given, root, message in [([corpus[0]], None, "lies outside"), (["c1/s1/x.wav"], "c1", "would name them anew")]:
        with contextlib.chdir(tmp_path), pytest.raises(CorpusError, match=message):
            run_corpus(client, given, settings={}, fmt="jsonl", out_dir=out, root=root)
    assert len(manifest_lines(out)) == 2


def test_an_out_of_an_earlier_layout_is_refused_not_mixed(client, corpus, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "manifest.jsonl").write_text(json.dumps({"path": corpus[0], "status": "done", "output": "a_16k.jsonl"})
                                        + "\n")
    (out / "a_16k.jsonl").write_text("an old result\n")
    with pytest.raises(CorpusError, match="earlier kestrawl-vad-corpus"):
        run_corpus(client, corpus[:2], settings={}, fmt="jsonl", out_dir=out, redo=True)
    assert sorted(p.name for p in out.iterdir()) == ["a_16k.jsonl", "manifest.jsonl"]


@contextlib.contextmanager
def file_size_limit(client, client_bytes, worker_bytes):
    """RLIMIT_FSIZE in this process and in the workers: a write past it fails (EFBIG) as a write
    to a full disk does. Python ignores SIGXFSZ, so the writer sees the error."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)

    def limit(size):
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, hard))

    client.run(limit, worker_bytes)
    limit(client_bytes)
    try:
        yield
    finally:
        limit(soft)
        client.run(limit, soft)


def test_a_full_disk_fails_files_not_the_run(client, corpus, tmp_path):
    """Results and manifest lines that do not fit fail per file, with the reason; the run ends
    with its summary, the manifest holds whole lines only, and the next run, with room, does
    what has no record."""
    out = tmp_path / "out"
    with file_size_limit(client, client_bytes=2500, worker_bytes=400):
        report = run_corpus(client, corpus, settings={}, fmt="jsonl", out_dir=out)
    assert not report.complete
    assert report.failed and report.analysed
    for record in report.failed:
        assert record["error"].startswith("cannot write '") and record["error"].endswith("File too large"), record
    assert "manifest.jsonl': File too large" in report.manifest_error
    assert "the manifest is missing records: cannot write" in render(report)
    text = (out / "manifest.jsonl").read_text()
    assert text.endswith("\n") and all(json.loads(line) for line in text.splitlines())
    assert temporaries(out) == []
    recorded_done = {r["path"] for r in manifest_lines(out) if r["status"] == "done"}

    again = run_corpus(client, corpus, settings={}, fmt="jsonl", out_dir=out)
    assert again.complete
    assert {r["path"] for r in again.analysed} == set(corpus) - recorded_done
    assert_outputs_match_cli(out, corpus)


def test_inputs_that_are_no_files_are_refused_each(client, corpus, tmp_path):
    """A FIFO would hold its worker in open() for ever, a device could be read for ever: each is
    refused with the reason, before any worker opens it, and the rest is analysed."""
    fifo = tmp_path / "pipe.wav"
    os.mkfifo(fifo)

    def free_the_pipe():  # should a worker open it after all: the test fails, it does not hang
        with contextlib.suppress(OSError):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))

    guard = threading.Timer(20, free_the_pipe)
    guard.start()
    try:
        with open(corpus[1], "rb") as opened:  # /dev/fd/N: this process's N, no worker's
            own = f"/dev/fd/{opened.fileno()}"
            report = run_corpus(client, [corpus[0], str(fifo), "/dev/null", own], settings={}, fmt="jsonl",
                                out_dir=tmp_path / "out")
    finally:
        guard.cancel()
    assert [r["path"] for r in report.analysed] == [corpus[0]]
    reasons = {r["input"]: r["error"].split(",")[0] for r in report.failed}
    assert reasons == {str(fifo): "a FIFO (named pipe)", "/dev/null": "a character device",
                       own: "a file of the runner's own process (under /proc)"}


def test_a_retried_batch_does_not_write_again_what_it_finished(corpus, tmp_path):
    """What a task does when the scheduler runs it again after its worker died, and what the next
    run does with records whose client went away: files already done are neither analysed nor
    written again."""
    out = str(tmp_path)
    root = root_of(corpus)
    manifest.write_layout(out, root)
    items = [{"input": p, "path": p, **manifest.identity_of(os.stat(p)), "output": outputs.output_name(p, root, "jsonl")}
             for p in corpus]
    first = batch_task.analyze_batch(items[:3], {}, "jsonl", out, "run-1")
    written = {p: os.stat(output_of(out, p)) for p in corpus[:3]}
    again = batch_task.analyze_batch(items[:4], {}, "jsonl", out, "run-2")
    assert again[:3] == first
    assert again[3]["run"] == "run-2"
    for path, before in written.items():
        after = os.stat(output_of(out, path))
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), path
    # The client never recorded these four: a new run takes them from the pending records.
    recorded = manifest.Manifest(out)
    recorded.load()
    recorded.take_pending()
    assert sorted(recorded.records) == sorted(corpus[:4])
    assert not os.listdir(manifest.pending_dir(out))
    assert all(recorded.is_done(item, {"format": "jsonl"}) for item in items[:4])
    assert not any(recorded.is_done(item, {"format": "jsonl"}) for item in items[4:])


def test_a_manifest_line_cut_by_a_crash_only_redoes_that_input(tmp_path, corpus):
    """A record cut short (a crash, a full disk) is skipped, and the next one starts a line of its
    own, so the record after it is read whole on the next run."""
    line = {"input": corpus[0], "path": corpus[0], "status": "done"}
    cut = {"input": corpus[1], "path": corpus[1], "status": "done"}
    (tmp_path / "manifest.jsonl").write_text(json.dumps(line) + "\n" + json.dumps(cut)[:40])
    recorded = manifest.Manifest(str(tmp_path))
    recorded.load()
    assert list(recorded.records) == [corpus[0]]
    recorded.add([{"input": corpus[2], "path": corpus[2], "status": "done"}])
    recorded.close()
    again = manifest.Manifest(str(tmp_path))
    again.load()
    assert list(again.records) == [corpus[0], corpus[2]]


def test_a_record_interrupted_between_its_writes_is_cut_back(tmp_path, corpus, monkeypatch):
    """Ctrl-C after a short write: the part written is taken back, so the next record, added in the
    same process, is a line of its own."""
    recorded = manifest.Manifest(str(tmp_path))
    recorded.load()
    real_write, calls = os.write, []

    def short_then_interrupted(fd, data):
        calls.append(len(data))
        if len(calls) == 1:
            return real_write(fd, bytes(data[:10]))
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "write", short_then_interrupted)
    with pytest.raises(KeyboardInterrupt):
        recorded.add([{"input": corpus[0], "path": corpus[0], "status": "done"}])
    monkeypatch.setattr(os, "write", real_write)
    recorded.add([{"input": corpus[1], "path": corpus[1], "status": "done"}])
    recorded.close()
    again = manifest.Manifest(str(tmp_path))
    again.load()
    assert list(again.records) == [corpus[1]]


def test_inputs_are_found_as_kestrawl_vad_finds_them(corpus, tmp_path):
    folder = root_of(corpus)
    cli_files = [entry["file"] for entry in json.loads(run_cli("-f", "json", "-r", folder))]
    assert inputs.expand_inputs([folder], [], recursive=True) == cli_files == corpus
    # Links: loops reported and not followed (or this would never end), each folder and file once.
    tree = tmp_path / "tree"
    (tree / "a").mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    for name in ("a/x.wav", "y.wav"):
        (tree / name).write_bytes(pathlib.Path(corpus[0]).read_bytes())
    (tmp_path / "outside" / "z.wav").write_bytes(pathlib.Path(corpus[1]).read_bytes())
    for link, target in (("self", "."), ("up", ".."), ("a/top", "/"), ("a/again", "."), ("far", "../outside"),
                         ("a/far2", "../../outside"), ("a/alias.wav", "x.wav")):
        os.symlink(target, tree / link)
    os.symlink("../tree", tmp_path / "outside" / "back")
    warnings = []
    found = inputs.expand_inputs([str(tree)], [], recursive=True, warnings=warnings)
    import subprocess

    from conftest import CLI

    cli = subprocess.run([str(CLI), "-q", "-f", "json", "-r", str(tree)], capture_output=True, text=True, timeout=30)
    assert found == [entry["file"] for entry in json.loads(cli.stdout)]
    assert found == [str(tree / "a/far2/z.wav"), str(tree / "a/x.wav"), str(tree / "y.wav")]
    assert [f"kestrawl-vad: warning: {w}" for w in warnings] == cli.stderr.splitlines()
    assert len(warnings) == 4, warnings
    with pytest.raises(inputs.InputError, match="is a directory: -r"):
        inputs.expand_inputs([folder], [], recursive=False)
    with pytest.raises(inputs.InputError, match="standard input"):
        inputs.expand_inputs(["-"], [], recursive=False)
    # A file named twice (also through a list) is one input.
    assert inputs.expand_inputs([corpus[1], folder], [corpus[0]], recursive=True) == [corpus[1], *[
        p for p in corpus if p != corpus[1]]]


@pytest.mark.parametrize("path,root,expected", [
    ("/c/a/x.wav", "/c", "a/x.wav.jsonl"),
    ("/c/x.wav", "/c", "x.wav.jsonl"),
    ("/c/x.wav.wav", "/c", "x.wav.wav.jsonl"),
    ("/c/x.flac", "/", "c/x.flac.jsonl"),
])
def test_output_names_keep_the_inputs_apart(path, root, expected):
    assert outputs.output_name(path, root, "jsonl") == expected


@pytest.mark.parametrize("lead", ["", "x"])
def test_output_names_fit_the_longest_names(lead):
    # 254 or 255 bytes of name: with ".jsonl" past the 255 a name may have, so cut (never inside a
    # character: some file systems take UTF-8 names only), with a hash of the whole name that keeps
    # two such inputs apart.
    long = "/c/" + lead + "é" * 125 + ".wav"
    names = {outputs.output_name(long, "/c", "jsonl"), outputs.output_name(long.replace("é.", "e."), "/c", "jsonl")}
    assert len(names) == 2
    for name in names:
        assert len(os.fsencode(name)) <= 255 and name.endswith(".wav.jsonl") and "~" in name
        os.fsencode(name).decode("utf-8")  # strict: no byte of a cut character left


@pytest.mark.parametrize("sizes,threads,batch_files", [
    ([10] * 100, 2, None), ([1000, 1, 1, 1, 500, 2], 4, None), ([5] * 7, 1, 3), ([None, 0, 7], 2, None), ([], 2, None)])
def test_batches_hold_every_file_once_largest_first(sizes, threads, batch_files):
    items = [{"path": str(i), "size": s} for i, s in enumerate(sizes)]
    batches = make_batches(items, threads, batch_files)
    flat = [item["path"] for batch in batches for item in batch]
    assert sorted(flat) == sorted(item["path"] for item in items)
    assert [s or 0 for s in (items[int(p)]["size"] for p in flat)] == sorted((s or 0 for s in sizes), reverse=True)
    assert all(0 < len(b) <= (batch_files or 64) for b in batches)
    if not batch_files and len(set(sizes)) == 1 and len(sizes) > 8 * threads:
        # Guided: large batches first, single files at the end.
        assert len(batches[0]) > 1 and len(batches[-1]) == 1
