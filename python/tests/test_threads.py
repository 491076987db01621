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
