"""Offline analysis of arrays: get_speech_timestamps, speech_probabilities, collect_chunks."""

from __future__ import annotations

import numbers
import typing

from . import _arguments as args
from . import _kestrawl_vad as _native


def _lane_arguments(array, frame_size, analysis_rate, model, channel, each_channel):
    """The node's frame size, analysis rate and model, and the channel (checked against `array`'s)."""
    frame_size = args.check_frame_size(frame_size)
    rate = args.check_analysis_rate(analysis_rate)
    model = args.check_model(model)
    channel = args.check_channel(channel, each_channel)
    channels = 1 if array.ndim == 1 else array.shape[1]
    if channel is not None and channel >= channels:
        raise ValueError(f"channel {channel} is out of range: audio has {channels} channel(s)")
    return frame_size, rate, model, channel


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
    ``threshold`` (speech probability from which a frame is speech; 0.15 below it, but never
    below 0.01 unless ``threshold`` is, ends speech),
    ``min_speech_duration_ms`` (shorter segments are dropped), ``min_silence_duration_ms``
    (silence that ends a segment), ``speech_pad_ms`` (added on both sides, clamped to the audio;
    segments that then touch merge, within the limit), ``max_speech_duration_s`` (the longest
    segment, padding included, 1 to 3600 s; the default, inf, is the node's 30 s: longer speech is
    cut at its last pause when there was one, and the pieces are never merged back). ``model``: "v5"
    (embedded), "v6" or an ONNX file. ``frame_size``: 512, 1024 or 1536 samples at 16 kHz.
    ``analysis_rate``: "auto" (8000 for audio at 8 kHz or below), 16000 or 8000.

    The result equals ``kestrawl-vad --min-speech-ms M --min-silence-ms S --speech-pad-ms P
    --max-speech-s L`` on the same audio in a file. The GIL is released while the engine runs.
    Raises TypeError (wrong type or dtype) or ValueError (wrong value), naming the argument.
    """
    sampling_rate = args.check_sampling_rate(sampling_rate)
    array = args.as_audio(audio)
    threshold = args.check_float("threshold", threshold, 0.0, 1.0)
    min_speech = args.check_ms("min_speech_duration_ms", min_speech_duration_ms)
    min_silence = args.check_ms("min_silence_duration_ms", min_silence_duration_ms)
    pad = args.check_ms("speech_pad_ms", speech_pad_ms, 60000)
    max_speech = args.check_max_speech("max_speech_duration_s", max_speech_duration_s)
    return_seconds = args.check_bool("return_seconds", return_seconds)
    frame_size, rate, model, channel = _lane_arguments(array, frame_size, analysis_rate, model, channel, each_channel)
    segments, _, _, _ = _native.analyse_array(array, sampling_rate, frame_size, threshold, min_silence, pad,
                                              min_speech, max_speech, rate, model, channel, each_channel, False)
    frames = array.shape[0]
    out = []
    for start, end, _closed, lane in segments:
        if return_seconds:
            entry = {"start": start / args.VAD_RATE, "end": end / args.VAD_RATE}
        else:
            entry = {"start": args.to_input(start, sampling_rate, frames), "end": args.to_input(end, sampling_rate, frames)}
        if each_channel:
            entry["channel"] = lane
        out.append(entry)
    return out


class SpeechProbabilities(typing.NamedTuple):
    """Per-frame speech probabilities: ``probabilities`` (float32; shape (frames,), or (frames,
    channels) with each_channel) and ``times``, each frame's start in seconds (float64)."""

    probabilities: args.np.ndarray
    times: args.np.ndarray


def speech_probabilities(audio, sampling_rate=16000, *, frame_size=512, analysis_rate="auto", model="v5",
                         channel=None, each_channel=False):
    """The network's speech probability for every frame of ``audio``, as the CLI's --probabilities.

    Frame n covers 16 kHz samples [n * frame_size, (n + 1) * frame_size) of the audio brought to
    16 kHz: it starts at ``n * frame_size / 16000`` seconds. The last frame, when the audio ends
    inside it, is completed with silence. ``audio``, ``sampling_rate`` and the other arguments are
    those of :func:`get_speech_timestamps`. Returns ``SpeechProbabilities(probabilities, times)``.
    """
    sampling_rate = args.check_sampling_rate(sampling_rate)
    array = args.as_audio(audio)
    frame_size, rate, model, channel = _lane_arguments(array, frame_size, analysis_rate, model, channel, each_channel)
    _, table, _, _ = _native.analyse_array(array, sampling_rate, frame_size, 0.5, 100, 0, 0, args.DEFAULT_MAX_SPEECH_S,
                                           rate, model, channel, each_channel, True)
    probabilities = table.T.copy() if each_channel else table[0].copy()
    times = args.np.arange(probabilities.shape[0], dtype=args.np.float64) * (frame_size / args.VAD_RATE)
    return SpeechProbabilities(probabilities, times)


def collect_chunks(timestamps, audio):
    """The samples of ``audio`` inside ``timestamps`` (from get_speech_timestamps, in samples),
    one after the other, as one array of ``audio``'s dtype (frames along the first axis)."""
    args.refuse_masked(audio, "audio")
    array = args.np.asarray(audio) if not isinstance(audio, args.np.ndarray) else audio
    if array.ndim not in (1, 2):
        raise ValueError(f"audio must be 1-D or 2-D (frames x channels), got shape {array.shape}")
    args.check_shape(array, "audio")
    if not isinstance(timestamps, (list, tuple)):
        raise TypeError(f"timestamps must be a list of dicts with 'start' and 'end', got {type(timestamps).__name__}")
    pieces = []
    for i, stamp in enumerate(timestamps):
        if not isinstance(stamp, dict) or "start" not in stamp or "end" not in stamp:
            raise TypeError(f"timestamps[{i}] must be a dict with 'start' and 'end', got {stamp!r}")
        start, end = stamp["start"], stamp["end"]
        for key, value in (("start", start), ("end", end)):
            if args.is_bool(value) or not isinstance(value, numbers.Integral):
                raise TypeError(f"timestamps[{i}]['{key}'] must be a sample index (int), got {value!r}; "
                                f"collect_chunks takes samples, not seconds (return_seconds=False)")
        if not 0 <= start <= end <= array.shape[0]:
            raise ValueError(f"timestamps[{i}] = [{start}, {end}) is not inside the audio's {array.shape[0]} frames")
        pieces.append(array[start:end])
    if not pieces:
        return array[:0].copy()
    return args.np.concatenate(pieces, axis=0)
