"""The module in a process's life: forks while other threads are inside the engine, and Ctrl-C in
every long call. Each case runs in a child interpreter, so that a hang or a crash fails the case,
bounded by a timeout, and never takes pytest with it."""

import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import DATA, run_child

SPEECH = DATA / "speech_16k.wav"

# Threads busy inside the engine, each on a path that takes its locks: nodes created and destroyed
# (a Detector per round, the network kept by the engine), the CLI's session (analyze_file), model
# loads, reads and writes. Then children forked from the main thread meanwhile, by os.fork and by
# multiprocessing's fork start method: each must find a working engine and give the parent's
# answers. A child that hangs (a lock inherited locked) is killed at its deadline and counted.
FORK_CASE = """if True:
    import multiprocessing, os, signal, sys, tempfile, threading, time
    import numpy as np, kestrawl_vad as kv
    path, forks = sys.argv[1], int(sys.argv[2])
    speech = kv.read_audio(path, 16000)
    expected = kv.get_speech_timestamps(speech, 16000)
    folder = tempfile.mkdtemp()
    stop = threading.Event()

    def busy(kind):
        out = os.path.join(folder, f"busy{kind}.flac")
        while not stop.is_set():
            if kind == 0:
                kv.get_speech_timestamps(speech, 16000)
            elif kind == 1:
                detector = kv.Detector(16000, speech_pad_ms=30)
                for at in range(0, len(speech), 4000):
                    detector.push(speech[at:at + 4000])
                detector.end()
            elif kind == 2:
                kv.analyze_file(path, threshold=0.4 + 0.1 * (time.monotonic_ns() % 3))
            elif kind == 3:
                detector = kv.Detector(48000, model="v6")
                detector.load_model("v5")
            else:
                kv.save_audio(out, kv.read_audio(path, 44100), 44100)

    def in_child():
        assert kv.get_speech_timestamps(speech, 16000) == expected
        detector = kv.Detector(16000)
        events = detector.push(speech) + detector.end()
        assert [(e["segment_start"], e["end"]) for e in events if e["event"] == "end"] == \\
            [(t["start"], t["end"]) for t in kv.get_speech_timestamps(speech, 16000, min_speech_duration_ms=0,
                                                                        speech_pad_ms=0)]
        assert kv.analyze_file(path)["segments"]

    def wait(pid, deadline=20):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.005)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    threads = [threading.Thread(target=busy, args=(k,), daemon=True) for k in range(5)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    outcomes = []
    for _ in range(forks):
        pid = os.fork()
        if pid == 0:
            try:
                in_child()
                os._exit(0)
            except BaseException:
                os._exit(3)
        outcomes.append(wait(pid))
        if outcomes[-1] == "hung":
            break  # one is enough to fail; the others would take as long each
    context = multiprocessing.get_context("fork")
    for _ in range(forks // 2 if "hung" not in outcomes else 0):
        child = context.Process(target=in_child)
        child.start()
        child.join(20)
        if child.is_alive():
            child.kill()
            child.join()
            outcomes.append("hung")
        else:
            outcomes.append(child.exitcode)
            continue
        break
    stop.set()
    for t in threads:
        t.join()
    print(" ".join(map(str, outcomes)))
"""


def test_forks_with_threads_inside_the_engine_give_children_a_working_engine():
    forks = 24
    done = run_child(FORK_CASE, SPEECH, forks, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = done.stdout.split()
    assert "hung" not in outcomes, f"a child hung after {len(outcomes) - 1} that did not: {outcomes}"
    assert outcomes == ["0"] * (forks + forks // 2), outcomes


# Long calls, each started in a child that says "ready" just before it; SIGINT follows a moment
# later. The compiled call itself must raise KeyboardInterrupt, as the profiler sees it (a call
# that ran to its end returns, and the interrupt is raised only after it). It must leave no file
# behind and the engine working.
# Zeros from np.zeros are pages the kernel maps on reading: two hours of audio cost no memory.
SIGINT_CASE = """if True:
    import os, sys, threading, time
    import numpy as np, kestrawl_vad as kv
    kind, folder, speech_path = sys.argv[1], sys.argv[2], sys.argv[3]
    hours = np.zeros(2 * 3600 * 16000, np.float32)
    fifo = os.path.join(folder, "silent.wav")
    if kind.startswith("fifo"):
        os.mkfifo(fifo)
        if kind.endswith("writer"):  # a writer that sends a header and then nothing
            def write():
                with open(fifo, "wb") as pipe:
                    pipe.write(b"RIFF\\xff\\xff\\xff\\xffWAVEfmt \\x10\\0\\0\\0\\1\\0\\1\\0\\x80\\x3e\\0\\0\\0\\x7d\\0\\0\\2\\0\\x10\\0"
                               b"data\\xff\\xff\\xff\\xff")
                    pipe.flush()
                    time.sleep(3600)
            threading.Thread(target=write, daemon=True).start()
    detector = kv.Detector(16000)
    calls = {
        "get_speech_timestamps": lambda: kv.get_speech_timestamps(hours, 16000),
        "speech_probabilities": lambda: kv.speech_probabilities(hours, 16000),
        "push": lambda: detector.push(hours),
        "save_audio": lambda: kv.save_audio(os.path.join(folder, "out.ogg"), hours, 16000),
        "fifo-read_audio": lambda: kv.read_audio(fifo),
        "fifo-analyze_file": lambda: kv.analyze_file(fifo),
        "fifo-read_audio-writer": lambda: kv.read_audio(fifo),
        "fifo-analyze_file-writer": lambda: kv.analyze_file(fifo),
    }
    native = {"analyse_array", "push", "save_audio", "read_audio", "analyze_file"}
    last = ["none"]

    def profile(frame, event, function):
        if event in ("c_return", "c_exception") and getattr(function, "__name__", "") in native:
            last[0] = event + " " + function.__name__
    print("ready", flush=True)
    started = time.monotonic()
    sys.setprofile(profile)
    try:
        calls[kind]()
        print("returned")
    except KeyboardInterrupt:
        sys.setprofile(None)
        print("interrupted after", round(time.monotonic() - started, 3), "s:", last[0])
    print("files", sorted(f for f in os.listdir(folder) if f != "silent.wav"))
    speech = kv.read_audio(speech_path, 16000)
    print("engine", kv.get_speech_timestamps(speech, 16000) == kv.get_speech_timestamps(speech.copy(), 16000)
          and len(kv.get_speech_timestamps(speech, 16000)) > 0)
    if kind == "push":
        fed = detector.frames_fed
        events = detector.push(speech) + detector.end()
        print("detector", 0 < fed < len(hours), len(events) > 0)
"""

# (the call, the compiled function that must raise)
SIGINT_CALLS = [("get_speech_timestamps", "analyse_array"), ("speech_probabilities", "analyse_array"),
                ("push", "push"), ("save_audio", "save_audio"), ("fifo-read_audio", "read_audio"),
                ("fifo-analyze_file", "analyze_file"), ("fifo-read_audio-writer", "read_audio"),
                ("fifo-analyze_file-writer", "analyze_file")]


@pytest.mark.parametrize("kind,native", SIGINT_CALLS, ids=[c[0] for c in SIGINT_CALLS])
def test_ctrl_c_interrupts_every_long_call(kind, native, tmp_path):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    child = subprocess.Popen([sys.executable, "-c", SIGINT_CASE, kind, str(tmp_path), str(SPEECH)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after"), out
    assert lines[0].endswith(f"s: c_exception {native}"), out
    print(kind, lines[0])  # the delay, for the log; not a test of speed
    assert lines[1] == "files []", out  # no file written, no temporary file left
    assert lines[2] == "engine True", out
    if kind == "push":
        assert lines[3] == "detector True True", out


# A forked child's temporary files carry its own pid, not its parent's: another run's sweep removes
# the temporary files of processes that are gone, so a child whose files named a parent that has
# ended would lose the file it is writing.
FORKED_SAVE_CASE = """if True:
    import os, sys, threading
    import numpy as np, kestrawl_vad as kv
    folder = sys.argv[1]
    kv.save_audio(os.path.join(folder, "parent.flac"), np.zeros(1600, np.float32))
    pid = os.fork()
    if pid == 0:
        seen, done = set(), threading.Event()
        def watch():
            while not done.is_set():
                seen.update(n for n in os.listdir(folder) if ".partial-" in n)
        watcher = threading.Thread(target=watch)
        watcher.start()
        noise = np.random.default_rng(1).uniform(-0.5, 0.5, 4_000_000).astype(np.float32)
        kv.save_audio(os.path.join(folder, "child.flac"), noise)
        done.set()
        watcher.join()
        print(os.getpid(), *sorted(seen), flush=True)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_childs_temporary_files_name_the_child(tmp_path):
    done = run_child(FORKED_SAVE_CASE, tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    child, *temporaries = done.stdout.split()
    assert temporaries, "the child's temporary file was never seen"
    assert all(f"-{child}-" in name for name in temporaries), (child, temporaries)
