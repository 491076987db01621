"""Threads give what one thread gives: offline calls and Detectors on many threads at once."""

from concurrent.futures import ThreadPoolExecutor

import pytest

import kestrawl_vad as kv
from conftest import RECORDINGS

THREADS = 8


@pytest.fixture(scope="module")
def inputs():
    out = []
    for path in RECORDINGS:
        rate = kv.analyze_file(str(path))["sampleRate"]
        out.append((path, rate, kv.read_audio(path, sampling_rate=rate)))
    return out * 3


def test_offline_calls_on_many_threads(inputs):
    alone = [kv.get_speech_timestamps(audio, rate) for _, rate, audio in inputs]
    probabilities = [kv.speech_probabilities(audio, rate).probabilities for _, rate, audio in inputs[:4]]
    with ThreadPoolExecutor(THREADS) as pool:
        together = list(pool.map(lambda x: kv.get_speech_timestamps(x[2], x[1]), inputs))
        files = list(pool.map(lambda x: kv.analyze_file(str(x[0]), speech_pad_ms=30), inputs))
        threaded = list(pool.map(lambda x: kv.speech_probabilities(x[2], x[1]).probabilities, inputs[:4]))
    assert together == alone
    assert files == [kv.analyze_file(str(path), speech_pad_ms=30) for path, _, _ in inputs]
    assert all((a == b).all() for a, b in zip(threaded, probabilities))


def test_detectors_on_many_threads(inputs):
    def run(item):
        _, rate, audio = item
        detector = kv.Detector(rate, speech_pad_ms=30)
        events = []
        for at in range(0, len(audio), 1234):
            events += detector.push(audio[at:at + 1234])
        return events + detector.end()

    alone = [run(item) for item in inputs]
    with ThreadPoolExecutor(THREADS) as pool:
        assert list(pool.map(run, inputs)) == alone


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("gil") / "ten_minutes_48k.wav"
    demo = kv.read_audio(RECORDINGS[3], sampling_rate=48000)
    import numpy as np

    kv.save_audio(path, np.resize(demo, 10 * 60 * 48000), 48000)
    return path


@pytest.mark.parametrize("call", [
    lambda path, audio: kv.get_speech_timestamps(audio, 48000),
    lambda path, audio: kv.speech_probabilities(audio, 48000),
    lambda path, audio: kv.analyze_file(str(path)),
    lambda path, audio: kv.read_audio(path, sampling_rate=16000),
    lambda path, audio: kv.Detector(48000).push(audio),
], ids=["timestamps", "probabilities", "analyze_file", "read_audio", "push"])
def test_the_gil_is_released_while_the_engine_runs(long_file, call):
    # The main thread keeps running Python while another thread is inside the engine: the longest
    # pause it sees is a small part of the call (a call that kept the GIL would pause it throughout).
    import threading
    import time

    audio = kv.read_audio(long_file, sampling_rate=48000)
    worker = threading.Thread(target=call, args=(long_file, audio))
    longest = 0.0
    started = last = time.perf_counter()
    worker.start()  # counted in: the worker may take the GIL before start() returns
    while worker.is_alive():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    worker.join()
    took = time.perf_counter() - started
    longest = max(longest, time.perf_counter() - last)
    assert took > 0.05, "the call is too short to tell"
    assert longest < took / 2, f"the main thread stood still {longest:.3f} s of {took:.3f} s"


def test_a_detector_read_from_another_thread_while_its_stream_comes_and_goes(inputs):
    # frames_fed and the settings are read lock-free, never through the stream that push, reset
    # and end replace meanwhile on the other thread.
    import threading

    _, rate, audio = inputs[1]
    detector = kv.Detector(rate)
    stop = threading.Event()
    seen = []

    def read():
        while not stop.is_set():
            seen.append((detector.frames_fed, detector.threshold, detector.min_silence_duration_ms,
                         detector.analysis_rate, detector.model))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for round_ in range(30):
            detector.push(audio[: rate // 2])
            detector.reset() if round_ % 2 else detector.end()
    finally:
        stop.set()
        reader.join()
    assert seen and all(0 <= fed <= rate // 2 for fed, *_ in seen)
    assert {tuple(settings) for _, *settings in seen} == {(0.5, 100, 16000, "v5")}
