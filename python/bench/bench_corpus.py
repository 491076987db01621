#!/usr/bin/python3
"""The corpus runner against kestrawl-vad -j W: the same corpus, the same machine, whole runs.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_corpus.py [--build build]
        [--hours 40] [--workers 2] [--repeats 3] [--work DIR]

Builds a corpus of `--hours` of audio in WORK/corpus: 24 distinct generated recordings (60 to
180 s each; 8, 16, 44.1 and 48 kHz; speech from the samples, silences, quiet noise) hard-linked
under as many names as needed, like a corpus of many short files. The page cache is warmed once,
then each repeat runs, in alternating order,

    kestrawl-vad -q -f jsonl -j W -r CORPUS -o cli.jsonl
    kestrawl-vad-corpus -q --redo --local W -f jsonl -r CORPUS --out OUT

and times each whole process (start-up, the cluster's start and stop, all output written). The
runner's results are then checked against the CLI's, file for file (the CLI's jsonl lines grouped
by their "file"). Prints a markdown table: median wall seconds, audio hours per second, and the
runner's throughput as a share of the CLI's.
"""

import argparse
import collections
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time


def build_corpus(folder: pathlib.Path, hours: float, source: pathlib.Path) -> tuple[int, float]:
    import numpy as np

    import kestrawl_vad as kv

    distinct = folder / "distinct"
    linked = folder / "corpus"
    shutil.rmtree(folder, ignore_errors=True)
    distinct.mkdir(parents=True)
    linked.mkdir()
    rng = np.random.default_rng(7)
    rates = [8000, 16000, 44100, 48000]
    recordings = []
    for index in range(24):
        rate = rates[index % len(rates)]
        speech = [kv.read_audio(source / "samples" / "meeting_48k.wav", sampling_rate=rate),
                  kv.read_audio(source / "tests" / "data" / "speech_16k.wav", sampling_rate=rate)]
        seconds = 60 + 120 * index / 23
        parts, length = [], 0
        while length < seconds * rate:
            chunk = speech[int(rng.integers(2))] * np.float32(rng.uniform(0.3, 1.0))
            pause = rng.normal(0, 0.002, int(rng.uniform(0.2, 3.0) * rate)).astype(np.float32)
            parts += [chunk, pause]
            length += len(chunk) + len(pause)
        audio = np.concatenate(parts)[: int(seconds * rate)]
        path = distinct / f"rec{index:02d}_{rate}.wav"
        kv.save_audio(path, audio, rate)
        recordings.append((path, seconds))
    total, count = 0.0, 0
    while total < hours * 3600:
        path, seconds = recordings[count % len(recordings)]
        shelf = linked / f"shelf{count // 200:03d}"
        shelf.mkdir(exist_ok=True)
        os.link(path, shelf / f"utt{count:06d}_{path.name}")
        total += seconds
        count += 1
    return count, total


def timed(command) -> float:
    started = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"bench_corpus: {command[0]} failed ({done.returncode}): {done.stderr[-2000:]}")
    return seconds


def compare(cli_jsonl: pathlib.Path, out: pathlib.Path, corpus: pathlib.Path) -> int:
    """How many files differ between the CLI's jsonl and the runner's files (0 is the goal); the
    manifest says where each input's file is."""
    by_file = collections.defaultdict(list)
    with open(cli_jsonl) as stream:
        for line in stream:
            by_file[json.loads(line)["file"]].append(line)
    outputs = {}
    with open(out / "manifest.jsonl") as stream:
        for line in stream:
            record = json.loads(line)
            outputs[record["path"]] = record.get("output")
    differ = 0
    for path in sorted(str(p) for p in corpus.rglob("*.wav")):
        name = outputs.get(path)
        if name is None or (out / name).read_text() != "".join(by_file.get(path, [])):
            differ += 1
    return differ


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--hours", type=float, default=40.0)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--work", default=None, help="Scratch folder (default BUILD/bench/corpus)")
    args = parser.parse_args()
    source = pathlib.Path(__file__).resolve().parents[2]
    build = pathlib.Path(args.build).resolve()
    work = pathlib.Path(args.work or build / "bench" / "corpus").resolve()
    cli = build / "bin" / "kestrawl-vad"
    runner = build / "bin" / "kestrawl-vad-corpus"
    files, audio = build_corpus(work, args.hours, source)
    corpus = work / "corpus"
    for path in corpus.rglob("*.wav"):  # the page cache, warm for both
        path.read_bytes()
    # An --out of another layout (an older runner's) is refused, even with --redo: start afresh.
    shutil.rmtree(work / "out", ignore_errors=True)
    w = str(args.workers)
    commands = {
        f"kestrawl-vad -j {w}": [str(cli), "-q", "-f", "jsonl", "-j", w, "-r", str(corpus), "-o", str(work / "cli.jsonl")],
        f"kestrawl-vad-corpus --local {w}": [str(runner), "-q", "--redo", "--local", w, "-f", "jsonl", "-r", str(corpus),
                                             "--out", str(work / "out")],
    }
    times = {name: [] for name in commands}
    for repeat in range(args.repeats):
        order = list(commands) if repeat % 2 == 0 else list(reversed(commands))
        for name in order:
            times[name].append(timed(commands[name]))
            print(f"  {name}: {times[name][-1]:.2f} s", file=sys.stderr)
    differ = compare(work / "cli.jsonl", work / "out", corpus)
    names = list(commands)
    cli_median, runner_median = (statistics.median(times[n]) for n in names)
    print(f"\n{files} files, {audio / 3600:.1f} h of audio, {os.cpu_count()} cores, "
          f"{args.repeats} runs each (medians):\n")
    print("| run | wall s (runs) | audio h per s | throughput vs CLI |")
    print("|---|---|---|---|")
    for name, median in zip(names, (cli_median, runner_median)):
        runs = ", ".join(f"{t:.2f}" for t in times[name])
        print(f"| `{name}` | {median:.2f} ({runs}) | {audio / 3600 / median:.2f} | {cli_median / median:.2f}x |")
    print(f"\nfiles whose results differ: {differ} of {files}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
