"""kestrawl_vad: the Silero voice-activity detector of KestrawlSileroVAD, from Python.

The same engine as the ``kestrawl-vad`` command line, called in-process: the network runs in this
process, with the GIL released while it works, and one copy of each network is shared by every
analysis and Detector in the process.

Offline (whole arrays or files)::

    import kestrawl_vad as kv
    audio = kv.read_audio("meeting.wav", sampling_rate=16000)
    for segment in kv.get_speech_timestamps(audio, sampling_rate=16000):
        print(segment["start"], segment["end"])      # samples of `audio`

Streaming::

    detector = kv.Detector(sampling_rate=48000)
    for chunk in chunks:                              # any length
        for event in detector.push(chunk):
            print(event)
    print(detector.end())

Corpus work: :func:`analyze_file` answers the CLI's JSON entry for one file, and
:func:`format_result` prints such an entry in the CLI's other formats.

Units: sample indices are samples of the caller's audio (its own rate) unless a key says
``sample_16k``; seconds are floats. Errors: TypeError for a wrong type or dtype, ValueError for a
wrong value (each naming the argument), AudioError for a file that cannot be read.

Threads: every function may run on several threads at once. A Detector is used by one thread at a
time; different Detectors run in parallel threads.
"""

from __future__ import annotations

import json as _json
import math as _math
import os as _os

import numpy as _np

from . import _kestrawl_vad as _native
from ._kestrawl_vad import AudioError

__all__ = [
    "AudioError",
    "analyze_file",
    "format_result",
    "read_audio",
    "save_audio",
]

# The rates the engine takes, as the CLI reads them from a file's header.
MAX_SAMPLING_RATE = 768000

_FORMATS = ("json", "jsonl", "csv", "rttm", "text", "audacity")


def _check_int(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        if isinstance(value, float) and value.is_integer():
            value = int(value)
        else:
            raise TypeError(f"{name} must be an int, got {type(value).__name__} {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, got {value}")
    return value


def _check_float(name, value, low=None, high=None):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, got {type(value).__name__} {value!r}")
    value = float(value)
    if not _math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value}")
    if (low is not None and value < low) or (high is not None and value > high):
        raise ValueError(f"{name} must be from {low} to {high}, got {value}")
    return value


def _check_frame_size(frame_size):
    frame_size = _check_int("frame_size", frame_size, 0, 1 << 30)
    if frame_size not in (512, 1024, 1536):
        raise ValueError(f"frame_size must be 512, 1024 or 1536 (samples at 16 kHz), got {frame_size}")
    return frame_size


def _check_analysis_rate(analysis_rate):
    """0 for "auto", else 16000 or 8000."""
    if analysis_rate == "auto" or analysis_rate is None:
        return 0
    if isinstance(analysis_rate, str):
        if analysis_rate.isdigit():
            analysis_rate = int(analysis_rate)
        else:
            raise ValueError(f"analysis_rate must be 'auto', 16000 or 8000, got {analysis_rate!r}")
    if isinstance(analysis_rate, bool) or not isinstance(analysis_rate, int):
        raise TypeError(f"analysis_rate must be 'auto', 16000 or 8000, got {type(analysis_rate).__name__}")
    if analysis_rate not in (16000, 8000):
        raise ValueError(f"analysis_rate must be 'auto', 16000 or 8000, got {analysis_rate}")
    return analysis_rate


def _check_model(model):
    if isinstance(model, _os.PathLike):
        model = _os.fspath(model)
    if not isinstance(model, str):
        raise TypeError(f"model must be 'v5', 'v6' or a path to an ONNX file, got {type(model).__name__}")
    if model == "":
        raise ValueError("model must be 'v5', 'v6' or a path to an ONNX file, got ''")
    return model


def _check_channel(channel, each_channel):
    if not isinstance(each_channel, bool):
        raise TypeError(f"each_channel must be a bool, got {type(each_channel).__name__}")
    if channel is None:
        return None
    channel = _check_int("channel", channel, 0, 1023)
    if each_channel:
        raise ValueError("channel and each_channel exclude each other: each_channel analyses every channel")
    return channel


def _check_path(name, path):
    if isinstance(path, _os.PathLike):
        path = _os.fspath(path)
    if isinstance(path, bytes):
        path = _os.fsdecode(path)
    if not isinstance(path, str):
        raise TypeError(f"{name} must be a path (str or os.PathLike), got {type(path).__name__}")
    if path == "":
        raise ValueError(f"{name} must not be empty")
    return path


def analyze_file(path, *, threshold=0.5, min_silence_ms=100, speech_pad_ms=0, min_speech_ms=0,
                 frame_size=512, analysis_rate="auto", model="v5", channel=None, each_channel=False):
    """Analyse one audio file exactly as ``kestrawl-vad -f json FILE`` does, with the same options.

    Returns the CLI's JSON entry for that input as a dict, keys in the CLI's order:

    - ``file`` (the path as given), ``sampleRate`` (Hz, the file's own), ``channels``,
      ``duration`` (seconds);
    - the node settings: ``frameSize``, ``threshold``, ``minSilenceDurationMs``, ``speechPadMs``,
      ``analysisRate`` (only when given or not 16000), ``model`` ("embedded" for v5, else the
      model file's path);
    - ``segments``: a list of dicts, by start (then channel), each with ``start`` and ``end``
      (seconds), ``startSample`` and ``endSample`` (16 kHz sample indices, end exclusive),
      ``startSampleInput`` and ``endSampleInput`` (the same places at the file's own rate),
      ``closedAtEnd`` (the segment ran into the end of the audio) and, with ``each_channel``,
      ``channel`` (from 0).

    The options mean what the CLI's do: ``threshold`` (--threshold), ``min_silence_ms``
    (--min-silence-ms), ``speech_pad_ms`` (--speech-pad-ms), ``min_speech_ms`` (--min-speech-ms),
    ``frame_size`` (--frame-size, 512, 1024 or 1536), ``analysis_rate`` ("auto", 16000 or 8000),
    ``model`` ("v5", "v6" or an ONNX file), ``channel`` (one channel, from 0) or ``each_channel``.

    Raises AudioError (an OSError and a ValueError) for a file that cannot be read, ValueError for
    a setting the node refuses, TypeError for an argument of the wrong type.
    The GIL is released while the file is analysed; calls on several threads run in parallel.
    """
    path = _check_path("path", path)
    threshold = _check_float("threshold", threshold, 0.0, 1.0)
    min_silence_ms = _check_int("min_silence_ms", min_silence_ms, 0, 3600000)
    speech_pad_ms = _check_int("speech_pad_ms", speech_pad_ms, 0, 60000)
    min_speech_ms = _check_int("min_speech_ms", min_speech_ms, 0, 3600000)
    frame_size = _check_frame_size(frame_size)
    given = not (analysis_rate == "auto" or analysis_rate is None)
    rate = _check_analysis_rate(analysis_rate)
    model = _check_model(model)
    channel = _check_channel(channel, each_channel)
    text = _native.analyze_file(path, threshold, min_silence_ms, speech_pad_ms, min_speech_ms, frame_size,
                                rate, given, model, channel, each_channel)
    return _json.loads(text)


def format_result(result, format, *, each_channel=None):
    """Render one :func:`analyze_file` result as the CLI prints it for that input.

    ``format``: "json", "jsonl", "csv", "rttm", "text" or "audacity". Each gives exactly the CLI's
    output for a run on that one input (json: the indented object and a newline; csv: the header
    and the rows; jsonl: a speechStarted and a speechEnded line per segment). With several
    channels (``each_channel``) the CLI writes jsonl lines as the nodes decide them; here the lines
    of different channels follow the segments' order. The CLI also writes no speechStarted line for
    a segment that the 30 s limit cut and that goes on; here every segment has one.

    ``each_channel``: whether the result comes from ``each_channel=True``; by default inferred from
    the segments' ``channel`` keys (give it for a per-channel result without segments, whose csv
    header has a channel column).

    Raises ValueError for a result that is not an analyze_file entry or an unknown format.
    """
    if not isinstance(result, dict):
        raise TypeError(f"result must be a dict from analyze_file, got {type(result).__name__}")
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, got {type(format).__name__}")
    if format not in _FORMATS:
        raise ValueError(f"format must be one of {', '.join(_FORMATS)}; got {format!r}")
    if each_channel is not None and not isinstance(each_channel, bool):
        raise TypeError(f"each_channel must be a bool or None, got {type(each_channel).__name__}")
    try:
        text = _json.dumps(result)
    except (TypeError, ValueError) as error:
        raise ValueError(f"result cannot be read as an analyze_file entry: {error}") from None
    return _native.format_result(text, format, each_channel)


def _check_rate(name, rate):
    return _check_int(name, rate, 1, MAX_SAMPLING_RATE)


def _as_audio(audio, name="audio"):
    """`audio` as a C-contiguous float32 array of 1 or 2 dimensions (frames, or frames x channels).

    float32 passes without a copy when it is C-contiguous; float64 is converted; int16 is scaled
    by 1/32768. Anything else is refused, naming the argument.
    """
    if isinstance(audio, (list, tuple, str, bytes, bytearray)) or audio is None or not (
            isinstance(audio, _np.ndarray) or hasattr(audio, "__array__") or hasattr(audio, "__array_interface__")):
        raise TypeError(f"{name} must be a numpy array (float32, float64 or int16), got {type(audio).__name__}")
    array = _np.asarray(audio)
    if array.dtype == _np.float32:
        pass
    elif array.dtype == _np.float64:
        array = array.astype(_np.float32)
    elif array.dtype == _np.int16:
        array = array.astype(_np.float32) * _np.float32(1.0 / 32768.0)
    else:
        raise TypeError(f"{name} must have dtype float32, float64 or int16, got {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"{name} must be 1-D (mono) or 2-D (frames x channels), got {array.ndim}-D with shape {array.shape}")
    if array.ndim == 2 and array.shape[1] == 0:
        raise ValueError(f"{name} has no channels: shape {array.shape} (frames x channels)")
    if array.ndim == 2 and array.shape[1] > 1024:
        raise ValueError(f"{name} has {array.shape[1]} channels, more than 1024: is it channels x frames? "
                         f"Give frames x channels (transpose it)")
    return _np.ascontiguousarray(array)


def read_audio(path, sampling_rate=16000, *, channel=None):
    """Read an audio file as a mono float32 array at ``sampling_rate`` (Hz).

    Any format the CLI reads (WAV, FLAC, Ogg, MP3, ... through libsndfile). Several channels are
    averaged, or ``channel`` (from 0) is taken alone. The samples are brought to ``sampling_rate``
    with the engine's own resampler; a file at that rate passes bit for bit. The length is
    round(frames * sampling_rate / file rate).

    Raises AudioError for a file that cannot be read.
    """
    path = _check_path("path", path)
    sampling_rate = _check_rate("sampling_rate", sampling_rate)
    channel = _check_channel(channel, False)
    return _native.read_audio(path, sampling_rate, channel)


def save_audio(path, audio, sampling_rate=16000):
    """Write ``audio`` (1-D mono or 2-D frames x channels; float32, float64 or int16) to ``path``.

    The format follows the extension (wav, flac, ogg, ...); samples are written as 16-bit PCM
    where the format holds integers, clipped to full scale.
    """
    path = _check_path("path", path)
    array = _as_audio(audio)
    sampling_rate = _check_rate("sampling_rate", sampling_rate)
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    try:
        _native.save_audio(path, array, sampling_rate)
    except ValueError as error:
        raise ValueError(f"path: {error}") from None
