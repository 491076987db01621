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
import typing as _typing

import numpy as _np

from . import _kestrawl_vad as _native
from ._kestrawl_vad import AudioError

__all__ = [
    "AudioError",
    "Detector",
    "SpeechProbabilities",
    "analyze_file",
    "collect_chunks",
    "format_result",
    "get_speech_timestamps",
    "read_audio",
    "save_audio",
    "speech_probabilities",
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


def read_audio(path, sampling_rate=16000, *, channel=None, mono=True):
    """Read an audio file as a mono float32 array at ``sampling_rate`` (Hz).

    Any format the CLI reads (WAV, FLAC, Ogg, MP3, ... through libsndfile). Several channels are
    averaged (as the CLI mixes them), or ``channel`` (from 0) is taken alone; with ``mono=False``
    every channel is kept, as a 2-D array (frames x channels). The samples are brought to ``sampling_rate``
    with the engine's own resampler; a file at that rate passes bit for bit. The length is
    round(frames * sampling_rate / file rate).

    Raises AudioError for a file that cannot be read.
    """
    path = _check_path("path", path)
    sampling_rate = _check_rate("sampling_rate", sampling_rate)
    channel = _check_channel(channel, False)
    if not isinstance(mono, bool):
        raise TypeError(f"mono must be a bool, got {type(mono).__name__}")
    if channel is not None and not mono:
        raise ValueError("channel picks one channel: it goes with mono=True")
    return _native.read_audio(path, sampling_rate, channel, mono)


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


_VAD_RATE = 16000  # the node's timeline: every index it reports counts 16 kHz samples


def _to_input(index_16k, rate, frames=None):
    """A 16 kHz index at the input's `rate`: round(index * rate / 16000), no later than `frames`."""
    index = (index_16k * rate * 2 + _VAD_RATE) // (2 * _VAD_RATE)
    return index if frames is None else min(index, frames)


def _check_sampling_rate(sampling_rate):
    if isinstance(sampling_rate, bool) or not isinstance(sampling_rate, (int, _np.integer)):
        hint = ""
        if not isinstance(sampling_rate, (float, str)):
            hint = " (the network is chosen with the keyword model='v5', 'v6' or a path, not passed second)"
        raise TypeError(f"sampling_rate must be an int in Hz, got {type(sampling_rate).__name__}{hint}")
    return _check_rate("sampling_rate", int(sampling_rate))


def _check_ms(name, value, high=3600000):
    return _check_int(name, value, 0, high)


def _split_long(segments, max_samples_16k):
    """Cuts every segment longer than `max_samples_16k` into consecutive pieces of that length."""
    out = []
    for start, end, closed, channel in segments:
        while end - start > max_samples_16k:
            out.append((start, start + max_samples_16k, False, channel))
            start += max_samples_16k
        out.append((start, end, closed, channel))
    return out


def get_speech_timestamps(audio, sampling_rate=16000, threshold=0.5, min_speech_duration_ms=250,
                          min_silence_duration_ms=100, speech_pad_ms=30, max_speech_duration_s=float("inf"),
                          return_seconds=False, *, model="v5", frame_size=512, analysis_rate="auto",
                          channel=None, each_channel=False):
    """Find the speech in ``audio``: a list of ``{"start": ..., "end": ...}`` dicts, in time order.

    ``audio``: 1-D mono or 2-D (frames x channels) numpy array of float32 (read in place, no
    copy), float64 or int16 (scaled by 1/32768), at ``sampling_rate`` Hz (any rate from 1 Hz to
    768 kHz; the engine resamples). Several channels are averaged, or ``channel`` (from 0) is
    analysed alone, or with ``each_channel=True`` every channel apart: each dict then has a
    ``"channel"`` key and the list is ordered by start, then channel.

    ``start`` and ``end`` are samples of ``audio`` (end exclusive); with ``return_seconds`` they
    are seconds (floats, the node's 16 kHz boundaries / 16000, unrounded).

    Settings, with the defaults users of the well-known Silero VAD package expect:
    ``threshold`` (speech probability from which a frame is speech; 0.15 below it ends speech),
    ``min_speech_duration_ms`` (shorter segments are dropped), ``min_silence_duration_ms``
    (silence that ends a segment), ``speech_pad_ms`` (added on both sides, clamped to the audio;
    segments that then touch merge), ``max_speech_duration_s`` (longer segments are cut into
    pieces of that length; the node never lets one run past 30 s in any case). ``model``: "v5"
    (embedded), "v6" or an ONNX file. ``frame_size``: 512, 1024 or 1536 samples at 16 kHz.
    ``analysis_rate``: "auto" (8000 for audio at 8 kHz or below), 16000 or 8000.

    The result equals ``kestrawl-vad --min-speech-ms M --min-silence-ms S --speech-pad-ms P`` on
    the same audio in a file. The GIL is released while the engine runs.
    Raises TypeError (wrong type or dtype) or ValueError (wrong value), naming the argument.
    """
    sampling_rate = _check_sampling_rate(sampling_rate)
    array = _as_audio(audio)
    threshold = _check_float("threshold", threshold, 0.0, 1.0)
    min_speech = _check_ms("min_speech_duration_ms", min_speech_duration_ms)
    min_silence = _check_ms("min_silence_duration_ms", min_silence_duration_ms)
    pad = _check_ms("speech_pad_ms", speech_pad_ms, 60000)
    if isinstance(max_speech_duration_s, bool) or not isinstance(max_speech_duration_s, (int, float)):
        raise TypeError(f"max_speech_duration_s must be a number of seconds, got {type(max_speech_duration_s).__name__}")
    if not max_speech_duration_s > 0:
        raise ValueError(f"max_speech_duration_s must be more than 0, got {max_speech_duration_s}")
    if not isinstance(return_seconds, bool):
        raise TypeError(f"return_seconds must be a bool, got {type(return_seconds).__name__}")
    frame_size = _check_frame_size(frame_size)
    rate = _check_analysis_rate(analysis_rate)
    model = _check_model(model)
    channel = _check_channel(channel, each_channel)
    channels = 1 if array.ndim == 1 else array.shape[1]
    if channel is not None and channel >= channels:
        raise ValueError(f"channel {channel} is out of range: audio has {channels} channel(s)")
    segments, _, _, _ = _native.analyse_array(array, sampling_rate, frame_size, threshold, min_silence, pad,
                                              min_speech, rate, model, channel, each_channel, False)
    if _math.isfinite(max_speech_duration_s):
        segments = _split_long(segments, max(1, int(max_speech_duration_s * _VAD_RATE)))
    frames = array.shape[0]
    out = []
    for start, end, _closed, lane in segments:
        if return_seconds:
            entry = {"start": start / _VAD_RATE, "end": end / _VAD_RATE}
        else:
            entry = {"start": _to_input(start, sampling_rate, frames), "end": _to_input(end, sampling_rate, frames)}
        if each_channel:
            entry["channel"] = lane
        out.append(entry)
    return out


class SpeechProbabilities(_typing.NamedTuple):
    """Per-frame speech probabilities: ``probabilities`` (float32; shape (frames,), or (frames,
    channels) with each_channel) and ``times``, each frame's start in seconds (float64)."""

    probabilities: _np.ndarray
    times: _np.ndarray


def speech_probabilities(audio, sampling_rate=16000, *, frame_size=512, analysis_rate="auto", model="v5",
                         channel=None, each_channel=False):
    """The network's speech probability for every frame of ``audio``, as the CLI's --probabilities.

    Frame n covers 16 kHz samples [n * frame_size, (n + 1) * frame_size) of the audio brought to
    16 kHz: it starts at ``n * frame_size / 16000`` seconds. The last frame, when the audio ends
    inside it, is completed with silence. ``audio``, ``sampling_rate`` and the other arguments are
    those of :func:`get_speech_timestamps`. Returns ``SpeechProbabilities(probabilities, times)``.
    """
    sampling_rate = _check_sampling_rate(sampling_rate)
    array = _as_audio(audio)
    frame_size = _check_frame_size(frame_size)
    rate = _check_analysis_rate(analysis_rate)
    model = _check_model(model)
    channel = _check_channel(channel, each_channel)
    channels = 1 if array.ndim == 1 else array.shape[1]
    if channel is not None and channel >= channels:
        raise ValueError(f"channel {channel} is out of range: audio has {channels} channel(s)")
    _, table, _, _ = _native.analyse_array(array, sampling_rate, frame_size, 0.5, 100, 0, 0, rate, model,
                                           channel, each_channel, True)
    probabilities = table.T.copy() if each_channel else table[0].copy()
    times = _np.arange(probabilities.shape[0], dtype=_np.float64) * (frame_size / _VAD_RATE)
    return SpeechProbabilities(probabilities, times)


def collect_chunks(timestamps, audio):
    """The samples of ``audio`` inside ``timestamps`` (from get_speech_timestamps, in samples),
    one after the other, as one array of ``audio``'s dtype (frames along the first axis)."""
    array = _np.asarray(audio) if not isinstance(audio, _np.ndarray) else audio
    if array.ndim not in (1, 2):
        raise ValueError(f"audio must be 1-D or 2-D (frames x channels), got shape {array.shape}")
    if not isinstance(timestamps, (list, tuple)):
        raise TypeError(f"timestamps must be a list of dicts with 'start' and 'end', got {type(timestamps).__name__}")
    pieces = []
    for i, stamp in enumerate(timestamps):
        if not isinstance(stamp, dict) or "start" not in stamp or "end" not in stamp:
            raise TypeError(f"timestamps[{i}] must be a dict with 'start' and 'end', got {stamp!r}")
        start, end = stamp["start"], stamp["end"]
        for key, value in (("start", start), ("end", end)):
            if isinstance(value, bool) or not isinstance(value, (int, _np.integer)):
                raise TypeError(f"timestamps[{i}]['{key}'] must be a sample index (int), got {value!r}; "
                                f"collect_chunks takes samples, not seconds (return_seconds=False)")
        if not 0 <= start <= end <= array.shape[0]:
            raise ValueError(f"timestamps[{i}] = [{start}, {end}) is not inside the audio's {array.shape[0]} frames")
        pieces.append(array[start:end])
    if not pieces:
        return array[:0].copy()
    return _np.concatenate(pieces, axis=0)


class Detector:
    """A streaming detector: push chunks of any length, get the speech events they completed.

    ``Detector(sampling_rate, threshold, min_silence_duration_ms, speech_pad_ms,
    min_speech_duration_ms, *, frame_size, analysis_rate, model, channel)``: the settings mean what
    they mean for :func:`get_speech_timestamps`. By default (``speech_pad_ms=0``,
    ``min_speech_duration_ms=0``) the events are the node's own, as soon as it decides them; with
    a padding or a minimum speech a segment's start and end come together once it is final (as the
    CLI's jsonl output), and the events then equal get_speech_timestamps with the same settings.

    Events are dicts. A start: ``{"event": "start", "start", "start_seconds", "start_16k"}``. An
    end: ``{"event": "end", "end", "end_seconds", "end_16k", "segment_start",
    "segment_start_seconds", "segment_start_16k", "closed_at_end"}``. Sample indices are samples of
    the pushed audio from the stream's first sample (ends exclusive); ``*_16k`` the node's 16 kHz
    indices; seconds are those / 16000. ``"start" in event`` tells a start from an end.

    ``end()`` closes a segment still open and ends the stream; the next ``push`` starts a new
    stream from sample 0, as ``reset()`` does at once. ``threshold`` and
    ``min_silence_duration_ms`` can be set while it runs (in force from the next frame);
    ``load_model()`` switches the network between two frames. A refused value raises ValueError
    and changes nothing.

    Threads: a Detector is used by one thread at a time (another thread that calls it meanwhile
    gets RuntimeError); different Detectors run in parallel threads, with the GIL released while
    the engine runs, and share one copy of each network.
    """

    def __init__(self, sampling_rate=16000, threshold=0.5, min_silence_duration_ms=100, speech_pad_ms=0,
                 min_speech_duration_ms=0, *, frame_size=512, analysis_rate="auto", model="v5", channel=None):
        self._rate = _check_sampling_rate(sampling_rate)
        threshold = _check_float("threshold", threshold, 0.0, 1.0)
        min_silence = _check_ms("min_silence_duration_ms", min_silence_duration_ms)
        pad = _check_ms("speech_pad_ms", speech_pad_ms, 60000)
        min_speech = _check_ms("min_speech_duration_ms", min_speech_duration_ms)
        frame_size = _check_frame_size(frame_size)
        rate = _check_analysis_rate(analysis_rate)
        model = _check_model(model)
        self._channel = _check_channel(channel, False)
        self._model = model
        self._native = _native.Detector(self._rate, frame_size, threshold, min_silence, pad, min_speech, rate,
                                        model, self._channel)

    @property
    def sampling_rate(self):
        """The rate of the pushed audio, in Hz."""
        return self._rate

    @property
    def analysis_rate(self):
        """The rate the network analyses at: 16000 or 8000."""
        return self._native.analysis_rate

    @property
    def frames_fed(self):
        """Frames of audio pushed in the current stream."""
        return self._native.frames_fed

    @property
    def threshold(self):
        """The speech probability from which a frame is speech; settable while running."""
        return self._native.threshold

    @threshold.setter
    def threshold(self, value):
        self._native.set_threshold(_check_float("threshold", value, 0.0, 1.0))

    @property
    def min_silence_duration_ms(self):
        """The silence, in ms, that ends a segment; settable while running."""
        return self._native.min_silence_ms

    @min_silence_duration_ms.setter
    def min_silence_duration_ms(self, value):
        self._native.set_min_silence_ms(_check_ms("min_silence_duration_ms", value))

    @property
    def model(self):
        """The network: "v5", "v6" or the path last loaded."""
        return self._model

    def load_model(self, model):
        """Switch to another network ("v5", "v6" or an ONNX file) between two frames; the
        recurrent state and the open segment go on. ValueError for a file that is not a Silero
        network, and the running one stays."""
        model = _check_model(model)
        self._native.load_model(model)
        self._model = model

    def _events(self, raw, frames):
        rate = self._rate
        out = []
        for started, start, end, closed in raw:
            if started:
                out.append({"event": "start", "start": _to_input(start, rate, frames),
                            "start_seconds": start / _VAD_RATE, "start_16k": start})
            else:
                out.append({"event": "end", "end": _to_input(end, rate, frames), "end_seconds": end / _VAD_RATE,
                            "end_16k": end, "segment_start": _to_input(start, rate, frames),
                            "segment_start_seconds": start / _VAD_RATE, "segment_start_16k": start,
                            "closed_at_end": closed})
        return out

    def push(self, chunk):
        """Feed ``chunk`` (1-D, or 2-D frames x channels; float32, float64 or int16, any length)
        and answer the events it completed, in order (often none)."""
        array = _as_audio(chunk, "chunk")
        if self._channel is not None:
            channels = 1 if array.ndim == 1 else array.shape[1]
            if self._channel >= channels:
                raise ValueError(f"channel {self._channel} is out of range: chunk has {channels} channel(s)")
        raw = self._native.push(array)
        return self._events(raw, self._native.frames_fed)

    def end(self):
        """End the stream: analyse what is held, close a segment still open, answer the events."""
        frames = self._native.frames_fed
        return self._events(self._native.end(), frames)

    def reset(self):
        """Start over: a new stream from sample 0 with the current settings; nothing is reported
        for what was pushed since the last end()."""
        self._native.reset()

    def __repr__(self):
        return (f"Detector(sampling_rate={self._rate}, threshold={self.threshold:g}, "
                f"min_silence_duration_ms={self.min_silence_duration_ms}, model={self._model!r})")
