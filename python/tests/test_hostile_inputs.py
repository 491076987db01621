"""Hostile input from outside: hostile files, arrays and settings get a Python exception of the
promised type, never a crash of the interpreter, and a refused change leaves a Detector as it was.

A crash (a signal, an abort) would take pytest down with it, so every case runs in a child
interpreter: one child runs a whole group, announcing each case before it starts it; a child that
dies is charged to the case it had announced and the next child goes on with the case after it.
Each case is then its own test, with its own outcome.
"""

import functools
import json
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import kestrawl_vad as kv
from conftest import DATA, SOURCE_DIR

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = SOURCE_DIR / "fuzz" / "corpus" / "fuzz_audio_reader"
MODEL_V5 = SOURCE_DIR / "plugin" / "model" / "silero_vad_v5.onnx"
SEEDS = sorted(p.name for p in CORPUS.iterdir()) if CORPUS.is_dir() else []


# --- the files a case reads: made in the child's scratch folder `where` --------------------------

def _wav_header(frames, channels=1, rate=16000, bits=16):
    """A canonical WAV header whose data chunk claims `frames` frames."""
    block = channels * bits // 8
    data = min(frames * block, 0xFFFFFFFF - 36)
    fmt = struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, bits)
    return b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + fmt + b"data" + struct.pack("<I", data)


def _seed(name, body_only, where):
    """The seed's bytes as a file: as committed, or without the first byte (the fuzzer's mode
    byte, which picks the way in; the rest is what it opens)."""
    data = (CORPUS / name).read_bytes()
    path = where / (name + (".body" if body_only else ".asis"))
    path.write_bytes(data[1:] if body_only else data)
    return str(path)


def _made_up(kind, where):
    if kind == "empty":
        (where / "empty.wav").write_bytes(b"")
        return str(where / "empty.wav")
    if kind == "wav-claims-2^31-frames":
        path = where / "huge.wav"
        path.write_bytes(_wav_header(1 << 31) + bytes(10))
        return str(path)
    if kind == "wav-header-only":
        path = where / "header.wav"
        path.write_bytes(_wav_header(1000))
        return str(path)
    if kind == "wav-32767-channels":
        path = where / "channels.wav"
        path.write_bytes(_wav_header(4, channels=32767, bits=8) + bytes(64))
        return str(path)
    if kind == "wav-rate-0":
        path = where / "rate0.wav"
        path.write_bytes(_wav_header(100, rate=0) + bytes(200))
        return str(path)
    if kind == "noise-named-wav":
        path = where / "noise.wav"
        path.write_bytes(np.random.default_rng(7).integers(0, 256, 4096, dtype=np.uint8).tobytes())
        return str(path)
    if kind == "directory":
        return str(where)
    if kind == "fifo-with-wav":
        # A pipe whose writer sends a short WAV and closes: read as a stream, not a hang.
        import threading
        path = where / "pipe.wav"
        os.mkfifo(path)
        payload = _wav_header(800) + bytes(1600)

        def write():
            with open(path, "wb") as pipe:
                pipe.write(payload)

        threading.Thread(target=write, daemon=True).start()
        return str(path)
    if kind == "nul-in-path":
        (where / "a.wav").write_bytes(_wav_header(16000) + bytes(32000))
        return str(where / "a.wav") + "\0/hidden"
    if kind == "very-long-path":
        return str(where / ("x" * 300)) + "/" + "y" * 5000 + ".wav"
    if kind == "missing":
        return str(where / "missing.wav")
    raise KeyError(kind)


MADE_UP = ["empty", "wav-claims-2^31-frames", "wav-header-only", "wav-32767-channels", "wav-rate-0",
           "noise-named-wav", "directory", "fifo-with-wav", "nul-in-path", "very-long-path", "missing"]
FILES = [f"seed:{s}" for s in SEEDS] + [f"body:{s}" for s in SEEDS] + [f"made:{k}" for k in MADE_UP]
FILE_CALLS = {
    "read_audio": lambda p: kv.read_audio(p, sampling_rate=16000),
    "read_audio-48k-stereo": lambda p: kv.read_audio(p, sampling_rate=48000, mono=False),
    "analyze_file": lambda p: kv.analyze_file(p),
    "push": lambda p: _push_in_chunks(kv.read_audio(p, sampling_rate=16000, mono=False)),
}


def _push_in_chunks(audio):
    detector = kv.Detector(16000)
    for at in range(0, max(len(audio), 1), 3000):
        detector.push(audio[at:at + 3000])
    detector.end()


def _file_case(file, call, where):
    kind, name = file.split(":", 1)
    path = _seed(name, kind == "body", where) if kind in ("seed", "body") else _made_up(name, where)
    FILE_CALLS[call](path)


# --- hostile arrays ------------------------------------------------------------------------------

def _strided():
    return np.linspace(-0.5, 0.5, 32000, dtype=np.float32)[::2]


def _read_only():
    a = np.zeros(16000, np.float32)
    a.flags.writeable = False
    return a


# name -> (a maker of the array, the exception the audio functions raise or None for success)
ARRAYS = {
    "int8": (lambda: np.zeros(1000, np.int8), TypeError),
    "uint16": (lambda: np.zeros(1000, np.uint16), TypeError),
    "int32": (lambda: np.zeros(1000, np.int32), TypeError),
    "complex64": (lambda: np.zeros(1000, np.complex64), TypeError),
    "object": (lambda: np.array([0.0, None, "x"], dtype=object), TypeError),
    "object-of-floats": (lambda: np.zeros(1000).astype(object), TypeError),
    "bool": (lambda: np.zeros(1000, bool), TypeError),
    "float16": (lambda: np.zeros(1000, np.float16), TypeError),
    "bytes-dtype": (lambda: np.array([b"ab", b"cd"]), TypeError),
    "structured": (lambda: np.zeros(100, dtype=[("a", np.float32), ("b", np.float32)]), TypeError),
    "0-d": (lambda: np.float32(0.5) * np.ones((), np.float32), ValueError),
    "numpy-scalar": (lambda: np.float32(0.5), ValueError),
    "3-d": (lambda: np.zeros((100, 2, 2), np.float32), ValueError),
    "4-d-empty": (lambda: np.zeros((0, 0, 0, 0), np.float32), ValueError),
    "(0,)": (lambda: np.zeros(0, np.float32), None),
    "(0,) int16": (lambda: np.zeros(0, np.int16), None),
    "(n,0)": (lambda: np.zeros((1000, 0), np.float32), ValueError),
    "(0,0)": (lambda: np.zeros((0, 0), np.float32), ValueError),
    "(0,2)": (lambda: np.zeros((0, 2), np.float32), None),
    "(4,100000)": (lambda: np.zeros((4, 100000), np.float32), ValueError),
    "(1,1025)": (lambda: np.zeros((1, 1025), np.float32), ValueError),
    "(1,512) a torch row": (lambda: np.zeros((1, 512), np.float32), ValueError),
    "(1,2) float64": (lambda: np.zeros((1, 2)), ValueError),
    "(1,1)": (lambda: np.zeros((1, 1), np.float32), None),
    "(512,1)": (lambda: np.zeros((512, 1), np.float32), None),
    "masked": (lambda: np.ma.masked_array(np.zeros(1000, np.float32), mask=np.arange(1000) % 2 == 0), TypeError),
    "masked-no-mask": (lambda: np.ma.masked_array(np.zeros(1000, np.float32)), TypeError),
    "(10,1024)": (lambda: np.zeros((10, 1024), np.float32), None),
    "one-sample": (lambda: np.full(1, 0.5, np.float32), None),
    "a[::2]": (_strided, None),
    "a[::-1]": (lambda: np.linspace(-0.5, 0.5, 16000, dtype=np.float32)[::-1], None),
    "fortran-2ch": (lambda: np.asfortranarray(np.zeros((16000, 2), np.float32)), None),
    "column-slice": (lambda: np.zeros((16000, 3), np.float32)[:, 1:], None),
    "transposed-view": (lambda: np.zeros((2, 16000), np.float32).T, None),
    "float64-strided": (lambda: np.zeros(32000, np.float64)[::2], None),
    "int16-negative-stride": (lambda: np.arange(-8000, 8000, dtype=np.int16)[::-1], None),
    "read-only": (_read_only, None),
    "unaligned-float32": (lambda: np.frombuffer(b"\0" + np.zeros(16000, np.float32).tobytes(), np.float32, 16000, 1),
                          None),
    "unaligned-float32-2ch": (lambda: np.frombuffer(bytes(3) + bytes(64000), np.float32, 16000, 3).reshape(8000, 2),
                              None),
    "big-endian-float32": (lambda: np.zeros(16000, ">f4"), None),
    "big-endian-int16-2ch": (lambda: np.ones((16000, 2), ">i2"), None),
    "big-endian-int32": (lambda: np.zeros(1000, ">i4"), TypeError),
    "nan": (lambda: np.full(16000, np.nan, np.float32), None),
    "inf": (lambda: np.full(16000, np.inf, np.float32), None),
    "-inf-2ch": (lambda: np.full((16000, 2), -np.inf, np.float32), None),
    "nan-in-speech": (lambda: _speech_with_nan(), None),
    "huge-values": (lambda: np.full(16000, 3e38, np.float32), None),
    "float64-overflows-float32": (lambda: np.full(16000, 1e300), None),
    "list": (lambda: [0.0] * 1000, TypeError),
    "tuple": (lambda: (0.0,) * 1000, TypeError),
    "None": (lambda: None, TypeError),
    "str": (lambda: "speech.wav", TypeError),
    "bytes": (lambda: b"\0" * 1000, TypeError),
    "int": (lambda: 5, TypeError),
    "memoryview-float32": (lambda: memoryview(np.zeros(1000, np.float32)), TypeError),
    "memoryview-bytes": (lambda: memoryview(b"\0" * 1000), TypeError),
    "dict": (lambda: {"audio": np.zeros(10)}, TypeError),
}


def _speech_with_nan():
    speech = kv.read_audio(DATA / "speech_16k.wav", sampling_rate=16000).copy()
    speech[::997] = np.nan
    return speech


ARRAY_CALLS = {
    "get_speech_timestamps": lambda a: kv.get_speech_timestamps(a, 16000),
    "get_speech_timestamps-each_channel": lambda a: kv.get_speech_timestamps(a, 16000, each_channel=True),
    "speech_probabilities": lambda a: kv.speech_probabilities(a, 16000),
    "push": lambda a: (lambda d: (d.push(a), d.end()))(kv.Detector(16000)),
    "push-at-48k": lambda a: (lambda d: (d.push(a), d.push(a), d.end()))(kv.Detector(48000)),
}


def _array_case(name, call):
    ARRAY_CALLS[call](ARRAYS[name][0]())


# collect_chunks takes the audio of any dtype (it only slices it); it refuses what is not 1-D or
# 2-D and timestamps that are not sample ranges inside the audio.
COLLECT = {
    "0-d audio": (lambda: ([], np.float32(1) * np.ones(())), ValueError),
    "3-d audio": (lambda: ([], np.zeros((4, 2, 2))), ValueError),
    "None audio": (lambda: ([], None), ValueError),
    "list audio": (lambda: ([{"start": 0, "end": 2}], [1.0, 2.0, 3.0]), None),
    "object audio": (lambda: ([{"start": 0, "end": 2}], np.array([None, "a", 3], dtype=object)), None),
    "(0,) audio": (lambda: ([], np.zeros(0, np.float32)), None),
    "(0,2) audio": (lambda: ([], np.zeros((0, 2), np.float32)), None),
    "memoryview audio": (lambda: ([{"start": 0, "end": 2}], memoryview(np.zeros(4, np.float32))), None),
    "complex audio": (lambda: ([{"start": 1, "end": 3}], np.zeros(4, np.complex64)), None),
    "negative-stride audio": (lambda: ([{"start": 1, "end": 3}], np.arange(8.0)[::-1]), None),
    "timestamps None": (lambda: (None, np.zeros(10)), TypeError),
    "timestamps dict": (lambda: ({"start": 0, "end": 2}, np.zeros(10)), TypeError),
    "timestamp not a dict": (lambda: ([(0, 2)], np.zeros(10)), TypeError),
    "timestamp missing end": (lambda: ([{"start": 0}], np.zeros(10)), TypeError),
    "timestamp in seconds": (lambda: ([{"start": 0.0, "end": 0.5}], np.zeros(10)), TypeError),
    "timestamp bool": (lambda: ([{"start": False, "end": True}], np.zeros(10)), TypeError),
    "timestamp nan": (lambda: ([{"start": float("nan"), "end": 2}], np.zeros(10)), TypeError),
    "timestamp negative": (lambda: ([{"start": -5, "end": 2}], np.zeros(10)), ValueError),
    "timestamp reversed": (lambda: ([{"start": 5, "end": 2}], np.zeros(10)), ValueError),
    "timestamp past the end": (lambda: ([{"start": 0, "end": 11}], np.zeros(10)), ValueError),
    "timestamp 2**64": (lambda: ([{"start": 0, "end": 2 ** 64}], np.zeros(10)), ValueError),
    "timestamp numpy int": (lambda: ([{"start": np.int64(1), "end": np.uint8(3)}], np.zeros(10)), None),
    "timestamp numpy bool": (lambda: ([{"start": np.False_, "end": np.True_}], np.zeros(10)), TypeError),
    "masked audio": (lambda: ([], np.ma.masked_array(np.zeros(4))), TypeError),
    "(1,512) audio": (lambda: ([], np.zeros((1, 512))), ValueError),
}


def _collect_case(name):
    timestamps, audio = COLLECT[name][0]()
    kv.collect_chunks(timestamps, audio)


# --- hostile settings ----------------------------------------------------------------------------

def _model_file(kind, where):
    """A model argument that is no Silero network."""
    if kind == "directory":
        return str(where)
    if kind == "garbage":
        (where / "garbage.onnx").write_bytes(np.random.default_rng(3).integers(0, 256, 5000, dtype=np.uint8).tobytes())
        return str(where / "garbage.onnx")
    if kind.startswith("truncated-"):
        size = int(kind.split("-")[1])
        data = MODEL_V5.read_bytes()
        path = where / f"truncated{size}.onnx"
        path.write_bytes(data[: len(data) * size // 100])
        return str(path)
    if kind == "empty-file":
        (where / "empty.onnx").write_bytes(b"")
        return str(where / "empty.onnx")
    if kind == "wav":
        return str(DATA / "speech_16k.wav")
    if kind == "nul":
        return str(MODEL_V5) + "\0.garbage"
    if kind == "long":
        return "m" * 100000
    raise KeyError(kind)


MODELS = ["directory", "garbage", "truncated-10", "truncated-50", "truncated-99", "empty-file", "wav", "nul", "long"]

# (settings, exception). The values each entry point takes under its own names.
SETTINGS = [
    ({"sampling_rate": 0}, ValueError),
    ({"sampling_rate": -1}, ValueError),
    ({"sampling_rate": 10 ** 12}, ValueError),
    ({"sampling_rate": 2 ** 64}, ValueError),
    ({"sampling_rate": float("nan")}, TypeError),
    ({"sampling_rate": float("inf")}, TypeError),
    ({"sampling_rate": np.int64(16000)}, None),
    ({"sampling_rate": np.uint16(16000)}, None),
    ({"sampling_rate": np.True_}, TypeError),
    ({"sampling_rate": 1}, None),
    ({"sampling_rate": kv.MAX_SAMPLING_RATE}, None),
    ({"threshold": float("nan")}, ValueError),
    ({"threshold": float("inf")}, ValueError),
    ({"threshold": -1}, ValueError),
    ({"threshold": 2}, ValueError),
    ({"threshold": None}, TypeError),
    ({"threshold": np.float32(0.3)}, None),
    ({"threshold": np.float64(0.3)}, None),
    ({"threshold": np.int8(1)}, None),
    ({"threshold": np.True_}, TypeError),
    ({"threshold": 0}, None),
    ({"threshold": 1}, None),
    ({"min_silence_duration_ms": -1}, ValueError),
    ({"min_silence_duration_ms": 10 ** 12}, ValueError),
    ({"min_silence_duration_ms": 2 ** 70}, ValueError),
    ({"min_silence_duration_ms": float("nan")}, TypeError),
    ({"min_silence_duration_ms": float("inf")}, TypeError),
    ({"min_silence_duration_ms": np.int32(300)}, None),
    ({"min_silence_duration_ms": np.float64(300.0)}, None),
    ({"min_silence_duration_ms": np.float32(2.5)}, TypeError),
    ({"speech_pad_ms": -30}, ValueError),
    ({"speech_pad_ms": 10 ** 9}, ValueError),
    ({"min_speech_duration_ms": -250}, ValueError),
    ({"min_speech_duration_ms": 2 ** 63}, ValueError),
    ({"min_speech_duration_ms": 3600000}, None),
    ({"frame_size": -512}, ValueError),
    ({"frame_size": 2 ** 40}, ValueError),
    ({"analysis_rate": -8000}, ValueError),
    ({"analysis_rate": "99999999999999999999"}, ValueError),
    ({"model": ""}, ValueError),
    ({"model": b"v5"}, TypeError),
    ({"model": 5}, TypeError),
    ({"channel": 2 ** 40}, ValueError),
    ({"channel": np.int64(0)}, None),
    ({"frame_size": np.int16(1024)}, None),
    ({"analysis_rate": np.int32(8000)}, None),
    ({"channel": float("nan")}, TypeError),
] + [({"model": f"file:{kind}"}, ValueError) for kind in MODELS]

# Detector and get_speech_timestamps share these names; analyze_file names its own.
ANALYZE_NAMES = {"min_silence_duration_ms": "min_silence_ms", "speech_pad_ms": "speech_pad_ms",
                 "min_speech_duration_ms": "min_speech_ms"}
SETTING_CALLS = {
    "get_speech_timestamps": lambda kw: kv.get_speech_timestamps(np.zeros(16000, np.float32), **kw),
    "speech_probabilities": lambda kw: kv.speech_probabilities(
        np.zeros(16000, np.float32), **{k: v for k, v in kw.items() if k in ("sampling_rate", "model", "channel",
                                                                                "frame_size", "analysis_rate")}),
    "Detector": lambda kw: (lambda d: (d.push(np.zeros(16000, np.float32)), d.end()))(kv.Detector(**kw)),
    "analyze_file": lambda kw: kv.analyze_file(DATA / "speech_16k.wav", **{
        ANALYZE_NAMES.get(k, k): v for k, v in kw.items() if k != "sampling_rate"}),
    "read_audio": lambda kw: kv.read_audio(DATA / "speech_16k.wav", **{
        k: v for k, v in kw.items() if k in ("sampling_rate", "channel")}),
}
# The settings each entry point has: a case for one it lacks is no case.
SETTING_NAMES = {
    "get_speech_timestamps": None,
    "speech_probabilities": {"sampling_rate", "model", "channel", "frame_size", "analysis_rate"},
    "Detector": None,
    "analyze_file": {"threshold", "min_silence_duration_ms", "speech_pad_ms", "min_speech_duration_ms", "frame_size",
                     "analysis_rate", "model", "channel"},
    "read_audio": {"sampling_rate", "channel"},
}


def _setting_case(index, call, where):
    kwargs = dict(SETTINGS[index][0])
    if isinstance(kwargs.get("model"), str) and kwargs["model"].startswith("file:"):
        kwargs["model"] = _model_file(kwargs["model"][5:], where)
    SETTING_CALLS[call](kwargs)


def _applies(settings, call):
    names = SETTING_NAMES[call]
    return names is None or set(settings) <= names


# --- the child: runs cases by name, one after the other ------------------------------------------

def _run_case(case, where):
    group, rest = case.split("|", 1)
    if group == "file":
        file, call = rest.rsplit("|", 1)
        _file_case(file, call, where)
    elif group == "array":
        name, call = rest.rsplit("|", 1)
        _array_case(name, call)
    elif group == "collect":
        _collect_case(rest)
    elif group == "setting":
        index, call = rest.split("|", 1)
        _setting_case(int(index), call, where)
    else:
        raise KeyError(group)


def _child(cases):
    """Announces each case, runs it in a fresh scratch folder and writes its outcome: "ok" or the
    exception's class (its MRO, so the parent can judge subclasses) and message."""
    for case in cases:
        print(json.dumps({"begin": case}), flush=True)
        where = pathlib.Path(tempfile.mkdtemp(prefix="hostile-"))
        try:
            _run_case(case, where)
            outcome = {"case": case, "ok": True}
        except BaseException as error:  # noqa: BLE001  every outcome is reported, judged by the parent
            outcome = {"case": case, "ok": False, "mro": [c.__name__ for c in type(error).__mro__],
                       "message": str(error)[:500]}
        finally:
            shutil.rmtree(where, ignore_errors=True)
        print(json.dumps(outcome), flush=True)


def _run_group(cases, timeout=120):
    """Each case's outcome, running them in as few children as the crashes allow; a case whose
    child died has {"crash": how}."""
    outcomes = {}
    remaining = list(cases)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    while remaining:
        script = (f"import sys, json; sys.path.insert(0, {str(HERE)!r}); import test_hostile_inputs as t; "
                  f"t._child(json.loads(sys.stdin.read()))")
        try:
            done = subprocess.run([sys.executable, "-c", script], input=json.dumps(remaining), capture_output=True,
                                  text=True, env=env, timeout=timeout)
            stdout, status, stderr = done.stdout, done.returncode, done.stderr
        except subprocess.TimeoutExpired as expired:
            stdout = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
            status, stderr = "timeout", ""
        begun = None
        for line in stdout.splitlines():
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if "begin" in record:
                begun = record["begin"]
            elif "case" in record:
                outcomes[record["case"]] = record
                begun = None
        if begun is not None:
            how = f"signal {signal.Signals(-status).name}" if isinstance(status, int) and status < 0 else status
            outcomes[begun] = {"case": begun, "crash": f"{how}; stderr: {stderr[-2000:]}"}
        elif status not in (0,):
            # The child died before or between cases: charge the next case, so the loop ends.
            first = next(c for c in remaining if c not in outcomes)
            outcomes[first] = {"case": first, "crash": f"{status}; stderr: {stderr[-2000:]}"}
        remaining = [c for c in remaining if c not in outcomes]
    return outcomes


@functools.lru_cache(maxsize=None)
def _outcomes(group):
    return _run_group(GROUPS[group])


def _judge(case, allowed):
    """`allowed`: None for success, else the names of the exception classes the case may raise."""
    outcome = _outcomes(case.split("|", 1)[0])[case]
    assert "crash" not in outcome, f"{case} crashed the interpreter: {outcome['crash']}"
    if allowed is None:
        assert outcome["ok"], f"{case} raised {outcome['mro'][0]}: {outcome['message']}"
    else:
        assert not outcome["ok"], f"{case} succeeded, expected {' or '.join(allowed)}"
        assert set(allowed) & set(outcome["mro"]), (f"{case} raised {outcome['mro'][0]} ({outcome['message']}), "
                                                   f"expected {' or '.join(allowed)}")
    return outcome


FILE_CASES = [f"file|{f}|{c}" for f in FILES for c in FILE_CALLS]
ARRAY_CASES = [f"array|{a}|{c}" for a in ARRAYS for c in ARRAY_CALLS]
COLLECT_CASES = [f"collect|{n}" for n in COLLECT]
SETTING_CASES = [f"setting|{i}|{c}" for i, (s, _) in enumerate(SETTINGS) for c in SETTING_CALLS if _applies(s, c)]
GROUPS = {"file": FILE_CASES, "array": ARRAY_CASES, "collect": COLLECT_CASES, "setting": SETTING_CASES}


@pytest.mark.parametrize("case", FILE_CASES, ids=lambda c: c[5:])
def test_a_hostile_file_is_read_or_refused(case):
    # Either it is audio (every seed's body may be), or AudioError; OSError and ValueError are the
    # Python-side refusals of a path no file can have (a NUL byte).
    _judge(case, ("AudioError", "OSError", "ValueError") if not _outcomes("file")[case].get("ok") else None)


def test_the_corpus_is_there():
    assert len(SEEDS) >= 10, f"no fuzz corpus under {CORPUS}"


@pytest.mark.parametrize("case,file", [
    ("file|made:empty|read_audio", None), ("file|made:directory|analyze_file", None),
    ("file|made:missing|read_audio", None), ("file|made:nul-in-path|read_audio", None),
    ("file|made:nul-in-path|analyze_file", None), ("file|made:very-long-path|read_audio", None),
    ("file|made:noise-named-wav|read_audio", None), ("file|made:wav-rate-0|analyze_file", None),
])
def test_a_file_that_is_no_audio_gets_a_clear_error(case, file):
    outcome = _judge(case, ("AudioError", "ValueError"))
    assert "ValueError" in outcome["mro"] and outcome["message"], outcome


@pytest.mark.parametrize("case", ARRAY_CASES, ids=lambda c: c[6:])
def test_a_hostile_array(case):
    name = case.split("|")[1]
    error = ARRAYS[name][1]
    _judge(case, None if error is None else (error.__name__,))


@pytest.mark.parametrize("case", COLLECT_CASES, ids=lambda c: c[8:])
def test_collect_chunks_with_hostile_input(case):
    error = COLLECT[case[8:]][1]
    _judge(case, None if error is None else (error.__name__,))


@pytest.mark.parametrize("case", SETTING_CASES,
                         ids=lambda c: f"{SETTINGS[int(c.split('|')[1])][0]}|{c.split('|')[2]}")
def test_a_hostile_setting(case):
    _, index, call = case.split("|")
    settings, error = SETTINGS[int(index)]
    outcome = _judge(case, None if error is None else (error.__name__,))
    if error is not None:
        # The message names the argument (under the entry point's own name for it).
        name = ANALYZE_NAMES.get(next(iter(settings)), next(iter(settings))) if call == "analyze_file" \
            else next(iter(settings))
        assert name in outcome["message"] or (name == "model" and outcome["message"]), outcome


# --- a refused change leaves a Detector as it was -------------------------------------------------

@pytest.fixture(scope="module")
def speech_48k():
    return kv.read_audio(DATA / "speech_48k.wav", sampling_rate=48000)


REFUSED = [
    ("threshold nan", lambda d, w: setattr(d, "threshold", float("nan")), ValueError),
    ("threshold -1", lambda d, w: setattr(d, "threshold", -1), ValueError),
    ("threshold 2", lambda d, w: setattr(d, "threshold", 2), ValueError),
    ("threshold None", lambda d, w: setattr(d, "threshold", None), TypeError),
    ("native threshold inf", lambda d, w: d._set_threshold(float("inf")), ValueError),
    ("silence huge", lambda d, w: setattr(d, "min_silence_duration_ms", 10 ** 12), ValueError),
    ("native silence -1", lambda d, w: d._set_min_silence_ms(-1), ValueError),
    ("native silence 2**40", lambda d, w: d._set_min_silence_ms(2 ** 40), TypeError),
] + [(f"model {kind}", functools.partial(lambda kind, d, w: d.load_model(_model_file(kind, w)), kind), ValueError)
     for kind in MODELS] + [
    ("native model garbage", lambda d, w: d._load_model(_model_file("garbage", w)), ValueError),
    ("push 3-d", lambda d, w: d.push(np.zeros((10, 2, 2), np.float32)), ValueError),
    ("push int8", lambda d, w: d.push(np.zeros(480, np.int8)), TypeError),
    ("native push complex64", lambda d, w: d.push(np.zeros((480, 1), np.complex64)), TypeError),
]


@pytest.mark.parametrize("name,change,error", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_change_keeps_the_detector_identical_to_an_untouched_twin(speech_48k, tmp_path, name, change, error):
    settings = dict(sampling_rate=48000, threshold=0.55, min_silence_duration_ms=150, speech_pad_ms=30)
    detector, twin = kv.Detector(**settings), kv.Detector(**settings)
    cut = len(speech_48k) // 3
    assert detector.push(speech_48k[:cut]) == twin.push(speech_48k[:cut])
    with pytest.raises(error):
        change(detector, tmp_path)
    assert (detector.threshold, detector.min_silence_duration_ms, detector.model) == \
        (twin.threshold, twin.min_silence_duration_ms, twin.model)
    rest = detector.push(speech_48k[cut:]) + detector.end()
    assert rest == twin.push(speech_48k[cut:]) + twin.end()
    assert rest, "the fixture must have events after the refused change"
    # The next stream too.
    assert detector.push(speech_48k) + detector.end() == twin.push(speech_48k) + twin.end()


def test_a_header_that_claims_2_31_frames_gives_the_frames_that_are_there(tmp_path):
    # The array is sized from the header only as far as the file can hold: 10 bytes are 5 frames.
    path = _made_up("wav-claims-2^31-frames", tmp_path)
    with pytest.warns(kv.AudioWarning, match="only 5 frames"):
        assert kv.read_audio(path, sampling_rate=16000).shape == (5,)
    with pytest.warns(kv.AudioWarning, match="returns the 15 frames at 48000 Hz"):
        assert kv.read_audio(path, sampling_rate=48000, mono=False).shape == (15, 1)
    entry = kv.analyze_file(path)
    assert (entry["complete"], entry["segments"]) == (False, [])


@pytest.mark.parametrize("name", ["a.wav\0.flac", "a\0"])
def test_save_audio_refuses_a_nul_in_the_path_and_writes_nothing(tmp_path, name):
    # Past the NUL, libsndfile would write another file than the one named.
    with pytest.raises(ValueError, match="NUL"):
        kv.save_audio(str(tmp_path / name), np.zeros(160, np.float32), 16000)
    with pytest.raises(ValueError, match="NUL"):
        kv.save_audio(os.fsencode(tmp_path / name), np.zeros(160, np.float32), 16000)
    assert list(tmp_path.iterdir()) == []
