"""Bad input raises a Python exception naming the argument; nothing crashes, and a Detector that
refused a change is the Detector it was."""

import threading
import time

import numpy as np
import pytest

import kestrawl_vad as kv
from conftest import DATA

GOOD = np.zeros(16000, np.float32)


# (call, exception, a word the message must contain)
AUDIO_CASES = [
    ([0.0, 0.1], TypeError, "numpy array"),
    ("audio.wav", TypeError, "numpy array"),
    (None, TypeError, "numpy array"),
    (np.zeros(100, np.int32), TypeError, "int32"),
    (np.zeros(100, np.complex64), TypeError, "complex64"),
    (np.zeros(100, bool), TypeError, "bool"),
    (np.array(["a"]), TypeError, "dtype"),
    (np.zeros((10, 2, 2), np.float32), ValueError, "3-D"),
    (np.zeros((), np.float32), ValueError, "0-D"),
    (np.zeros((100, 0), np.float32), ValueError, "no channels"),
    (np.zeros((2, 16000), np.float32), ValueError, "transpose"),
    (np.zeros((1, 512), np.float32), ValueError, r"shape \(1, 512\).*laid out as a row.*\[0\]"),  # a torch row
    (np.ma.masked_array(np.zeros(100, np.float32), mask=True), TypeError, "masked array.*filled"),
]


@pytest.mark.parametrize("audio,error,word", AUDIO_CASES, ids=[str(c[2]) + str(i) for i, c in enumerate(AUDIO_CASES)])
@pytest.mark.parametrize("call", [
    lambda a: kv.get_speech_timestamps(a, 16000),
    lambda a: kv.speech_probabilities(a, 16000),
    lambda a: kv.Detector(16000).push(a),
    lambda a: kv.save_audio("/tmp/never-written.wav", a, 16000),
], ids=["timestamps", "probabilities", "push", "save"])
def test_bad_audio(call, audio, error, word):
    with pytest.raises(error, match=word):
        call(audio)


SETTING_CASES = [
    ({"sampling_rate": 0}, ValueError, "sampling_rate"),
    ({"sampling_rate": -16000}, ValueError, "sampling_rate"),
    ({"sampling_rate": 10 ** 7}, ValueError, "sampling_rate"),
    ({"sampling_rate": 16000.0}, TypeError, "sampling_rate"),
    ({"sampling_rate": object()}, TypeError, "model="),  # the known package's get_speech_timestamps(audio, model)
    ({"sampling_rate": np.float32(16000)}, TypeError, "an int in Hz, got float32$"),  # a number: no hint
    ({"threshold": float("nan")}, ValueError, "threshold"),
    ({"threshold": 2.0}, ValueError, "threshold"),
    ({"threshold": "0.5"}, TypeError, "threshold"),
    ({"min_silence_duration_ms": -5}, ValueError, "min_silence_duration_ms"),
    ({"min_silence_duration_ms": 2.5}, TypeError, "min_silence_duration_ms"),
    ({"frame_size": 256}, ValueError, "frame_size"),
    ({"analysis_rate": 22050}, ValueError, "analysis_rate"),
    ({"analysis_rate": "fast"}, ValueError, "analysis_rate"),
    ({"model": None}, TypeError, "model"),
    ({"model": "/nonexistent/net.onnx"}, ValueError, "net.onnx"),
    ({"model": str(DATA / "speech_16k.wav")}, ValueError, ""),  # a file that is no network
    ({"channel": -1}, ValueError, "channel"),
    ({"channel": 1}, ValueError, "channel 1 is out of range"),
    ({"channel": 0, "each_channel": True}, ValueError, "each_channel"),
    # The segment limits every door takes, as the CLI's --max-speech-s; inf is the node's 30 s.
    ({"max_speech_duration_s": 0.5}, ValueError, "max_speech_duration_s must be from 1 to 3600 seconds, got 0.5"),
    ({"max_speech_duration_s": 3601}, ValueError, "max_speech_duration_s must be from 1 to 3600"),
    ({"max_speech_duration_s": float("nan")}, ValueError, "max_speech_duration_s"),
    ({"max_speech_duration_s": "1"}, TypeError, "max_speech_duration_s"),
]


@pytest.mark.parametrize("kwargs,error,word", SETTING_CASES, ids=[str(c[0]) for c in SETTING_CASES])
def test_bad_settings_for_timestamps(kwargs, error, word):
    kwargs = {"sampling_rate": 16000, **kwargs}
    with pytest.raises(error, match=word):
        kv.get_speech_timestamps(GOOD, **kwargs)


@pytest.mark.parametrize("kwargs,error,word", [c for c in SETTING_CASES if "each_channel" not in c[0]
                                               and c[0] != {"channel": 1}],
                         ids=str)
def test_bad_settings_for_a_detector(kwargs, error, word):
    kwargs = {"sampling_rate": 16000, **kwargs}
    with pytest.raises(error, match=word):
        kv.Detector(**kwargs)


@pytest.mark.parametrize("kwargs,error", [({"return_seconds": 1}, TypeError)])
def test_bad_timestamp_only_settings(kwargs, error):
    with pytest.raises(error):
        kv.get_speech_timestamps(GOOD, 16000, **kwargs)


@pytest.mark.parametrize("call,error", [
    (lambda: kv.read_audio("/nonexistent.wav"), kv.AudioError),
    (lambda: kv.read_audio(DATA), kv.AudioError),
    (lambda: kv.read_audio(DATA / "speech_16k.wav", channel=2), kv.AudioError),
    (lambda: kv.read_audio(DATA / "speech_16k.wav", sampling_rate=0), ValueError),
    (lambda: kv.read_audio(42), TypeError),
    (lambda: kv.save_audio("/nonexistent-dir/x.wav", GOOD, 16000), OSError),
])
def test_file_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("call", [
    lambda m: kv.get_speech_timestamps(GOOD, 16000, model=m),
    lambda m: kv.analyze_file(DATA / "speech_16k.wav", model=m),
    lambda m: kv.Detector(16000, model=m),
    lambda m: kv.Detector(16000).load_model(m),
], ids=["timestamps", "analyze_file", "Detector", "load_model"])
@pytest.mark.parametrize("model,words", [
    ("/nonexistent/net.onnx", "model='/nonexistent/net.onnx': no such file; the choices are 'v5'"),
    (str(DATA / "speech_16k.wav"), "model: "),  # the node's refusal, under the argument's name
])
def test_a_model_error_names_the_argument_as_python_does(call, model, words):
    with pytest.raises(ValueError) as refused:
        call(model)
    assert words in str(refused.value) and "--" not in str(refused.value)


@pytest.fixture(scope="module")
def speech():
    return kv.read_audio(DATA / "speech_16k.wav", sampling_rate=16000)


@pytest.mark.parametrize("change,error", [
    (lambda d: setattr(d, "threshold", float("nan")), ValueError),
    (lambda d: setattr(d, "threshold", 7), ValueError),
    (lambda d: setattr(d, "min_silence_duration_ms", -1), ValueError),
    (lambda d: setattr(d, "min_silence_duration_ms", "long"), TypeError),
    (lambda d: d.load_model("/nonexistent/net.onnx"), ValueError),
    (lambda d: d.load_model(str(DATA / "speech_16k.wav")), ValueError),
    (lambda d: d.push(np.zeros((4, 4, 4), np.float32)), ValueError),
], ids=["nan", "threshold", "silence", "silence-type", "missing-model", "bad-model", "3-D"])
def test_a_refused_change_leaves_the_detector_as_it_was(speech, change, error):
    half = len(speech) // 2
    detector, untouched = kv.Detector(16000, threshold=0.6), kv.Detector(16000, threshold=0.6)
    assert detector.push(speech[:half]) == untouched.push(speech[:half])
    with pytest.raises(error):
        change(detector)
    assert (detector.threshold, detector.min_silence_duration_ms, detector.model) == (pytest.approx(0.6), 100, "v5")
    assert detector.push(speech[half:]) + detector.end() == untouched.push(speech[half:]) + untouched.end()


def test_a_detector_used_by_two_threads_at_once_refuses_the_second(speech):
    long_audio = np.tile(speech, 120)  # ten minutes: the first push runs for a while
    detector = kv.Detector(16000)
    done = []
    worker = threading.Thread(target=lambda: done.append(detector.push(long_audio)))
    worker.start()
    # The worker is inside once it has fed something (frames_fed may be read from any thread);
    # before that, a push of ours could be the one inside and the worker's the one refused.
    while worker.is_alive() and detector.frames_fed == 0:
        time.sleep(0.0005)
    refused = False
    while worker.is_alive() and not refused:
        try:
            detector.push(speech[:160])
        except RuntimeError as error:
            refused = "another thread" in str(error)
        time.sleep(0.001)
    worker.join()
    assert refused and done


@pytest.mark.parametrize("name,value", [("trheshold", 0.9), ("speech_pad_ms", 200), ("sampling_rate", 8000),
                                        ("frames_fed", 0), ("push", None)])
def test_a_detector_takes_no_attribute_it_does_not_have(name, value):
    # A misspelt or read-only setting raises at once rather than doing nothing.
    detector = kv.Detector(16000)
    with pytest.raises(AttributeError):
        setattr(detector, name, value)
    assert (detector.threshold, detector.sampling_rate) == (0.5, 16000) and not hasattr(detector, "trheshold")


def test_the_compiled_detector_refuses_what_the_python_checks_would(speech):
    # The compiled half keeps its own promise: a value the node refuses changes nothing.
    detector = kv.Detector(16000, threshold=0.6)
    with pytest.raises(ValueError, match="threshold"):
        detector._set_threshold(float("nan"))
    with pytest.raises((ValueError, TypeError)):
        detector._set_min_silence_ms(-1)
    assert (detector.threshold, detector.min_silence_duration_ms) == (pytest.approx(0.6), 100)
