"""The Python package against the CLI, and Detectors on many threads.

1. Whole process, same run, alternating: ``python3 -c "get_speech_timestamps(read_audio(F))"``
   (and ``analyze_file(F)``) against ``kestrawl-vad F`` with the same settings, on an hour of
   audio made by repeating the demo recording; the ratio of the medians.
2. Throughput of N Detectors on N threads (each its own stream, pushed in 0.5 s chunks), against
   one Detector on one thread: audio seconds analysed per wall second, and the ratio to N x one;
   beside it N kestrawl-vad processes on the same audio at once, which no GIL limits: where both
   fall short together, the machine (other jobs, memory bandwidth) is the limit, not the package.
3. The same with the short chunks of live audio (32, 20 and 10 ms, as voice agents push them), on
   1 and 4 threads: each push gives up the GIL and takes it back once, so this measures the
   hand-over as much as the engine.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_python.py --build build

Options: --minutes (length of the file, default 60), --rate (of the file, default 16000),
--repeats (default 3), --threads (counts to measure, default 1,2,4,8 and the core count),
--stream-seconds (audio per Detector, default 120), --short-chunks-ms (default 32,20,10),
--short-threads (default 1,4), --only-short (skip parts 1 and 2). The file is written under --work (default
<build>/bench) once and kept.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import kestrawl_vad as kv

HERE = pathlib.Path(__file__).resolve()
SOURCE = HERE.parents[2]


def hour_file(work, minutes, rate):
    path = work / f"python_bench_{minutes}min_{rate // 1000}k.wav"
    if not path.exists():
        demo = kv.read_audio(SOURCE / "samples" / "meeting_48k.wav", sampling_rate=rate)
        frames = minutes * 60 * rate
        audio = np.resize(demo, frames)
        kv.save_audio(path, audio, rate)
    return path


def wall(command, env=None):
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
    return time.perf_counter() - started


def whole_process(build, path, rate, repeats):
    env = dict(os.environ, PYTHONPATH=str(build / "python"), PYTHONDONTWRITEBYTECODE="1")
    python = sys.executable
    commands = {
        "kestrawl-vad": [str(build / "bin" / "kestrawl-vad"), "-q", "-f", "json", "--min-speech-ms", "250",
                         "--speech-pad-ms", "30", str(path)],
        "python get_speech_timestamps": [python, "-c",
                                         "import sys, kestrawl_vad as kv; "
                                         f"kv.get_speech_timestamps(kv.read_audio(sys.argv[1], {rate}), {rate})",
                                         str(path)],
        "python analyze_file": [python, "-c", "import sys, kestrawl_vad as kv; "
                                "kv.analyze_file(sys.argv[1], min_speech_ms=250, speech_pad_ms=30)", str(path)],
    }
    times = {name: [] for name in commands}
    for _ in range(repeats):
        for name, command in commands.items():
            times[name].append(wall(command, env))
    return {name: statistics.median(t) for name, t in times.items()}


def detector_throughput(audio, rate, threads, chunk_frames):
    """Audio seconds per wall second with `threads` Detectors, one per thread. The chunks are
    sliced as a live loop would, one push after the other."""
    barrier = threading.Barrier(threads + 1)

    def run():
        detector = kv.Detector(rate)
        own = audio.copy()  # each stream its own audio, as each call of a voice agent has
        barrier.wait()
        for at in range(0, len(own), chunk_frames):
            detector.push(own[at:at + chunk_frames])
        detector.end()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    started = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - started
    return threads * len(audio) / rate / elapsed


def process_throughput(cli, path, seconds, processes):
    """Audio seconds per wall second with `processes` kestrawl-vad processes at once: what the
    machine gives N streams without any interpreter, for reading the threads' figures."""
    started = time.perf_counter()
    running = [subprocess.Popen([str(cli), "-q", "-f", "json", str(path)], stdout=subprocess.DEVNULL)
               for _ in range(processes)]
    for p in running:
        if p.wait() != 0:
            raise RuntimeError(f"{cli} failed on {path}")
    return processes * seconds / (time.perf_counter() - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=pathlib.Path, default=SOURCE / "build")
    parser.add_argument("--work", type=pathlib.Path)
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", default=None)
    parser.add_argument("--stream-seconds", type=int, default=120)
    parser.add_argument("--short-chunks-ms", default="32,20,10")
    parser.add_argument("--short-threads", default="1,4")
    parser.add_argument("--only-short", action="store_true")
    args = parser.parse_args()
    build = args.build.resolve()
    work = (args.work or build / "bench").resolve()
    work.mkdir(parents=True, exist_ok=True)
    cores = len(os.sched_getaffinity(0))
    counts = sorted({int(n) for n in args.threads.split(",")} if args.threads else {1, 2, 4, 8, cores})

    audio = np.resize(kv.read_audio(SOURCE / "samples" / "meeting_48k.wav", sampling_rate=48000),
                      args.stream_seconds * 48000)
    if not args.only_short:
        whole_processes_and_threads(args, build, work, cores, counts, audio)
    short_chunks(args, audio, cores)


def short_chunks(args, audio, cores):
    counts = [int(n) for n in args.short_threads.split(",")]
    print(f"\n## Detectors on threads, short chunks: {args.stream_seconds} s of 48 kHz audio each, {cores} cores "
          f"(load average {os.getloadavg()[0]:.1f}), best of 3")
    print("| chunk | " + " | ".join(f"{n} thread(s): audio s / wall s | / ({n} x one)" for n in counts) + " |")
    print("|---:|" + "---:|---:|" * len(counts))
    for ms in (int(m) for m in args.short_chunks_ms.split(",")):
        frames = 48 * ms
        row, one = [], None
        for n in counts:
            rate = max(detector_throughput(audio, 48000, n, frames) for _ in range(3))
            one = one or rate
            row.append(f"{rate:.0f} | {rate / (n * one):.2f}")
        print(f"| {ms} ms | " + " | ".join(row) + " |")


def whole_processes_and_threads(args, build, work, cores, counts, audio):
    path = hour_file(work, args.minutes, args.rate)
    print(f"## Whole process on {args.minutes} min at {args.rate} Hz ({path.name}), median of {args.repeats}")
    medians = whole_process(build, path, args.rate, args.repeats)
    cli = medians["kestrawl-vad"]
    print("| program | wall s | / CLI |\n|---|---:|---:|")
    for name, seconds in medians.items():
        print(f"| {name} | {seconds:.2f} | {seconds / cli:.3f} |")

    stream = work / f"python_bench_{args.stream_seconds}s_48k.wav"
    if not stream.exists():
        kv.save_audio(stream, audio, 48000)
    print(f"\n## Detectors on threads: {args.stream_seconds} s of 48 kHz audio each, 0.5 s chunks, {cores} cores "
          f"(load average {os.getloadavg()[0]:.1f})")
    print("| N | Detectors on N threads: audio s / wall s | / (N x one) | N kestrawl-vad processes | / (N x one) |")
    print("|---:|---:|---:|---:|---:|")
    one = one_process = None
    for n in counts:
        rate = max(detector_throughput(audio, 48000, n, 24000) for _ in range(2))
        processes = max(process_throughput(build / "bin" / "kestrawl-vad", stream, args.stream_seconds, n)
                        for _ in range(2))
        one = one or rate
        one_process = one_process or processes
        print(f"| {n} | {rate:.0f} | {rate / (n * one):.2f} | {processes:.0f} | {processes / (n * one_process):.2f} |")


if __name__ == "__main__":
    main()
