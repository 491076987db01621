"""Files: read_audio and save_audio, and analyze_file and format_result, the CLI's per-file
analysis and output formats."""

from __future__ import annotations

import json
import warnings

from . import _arguments as args
from . import _kestrawl_vad as _native

_FORMATS = ("json", "jsonl", "csv", "rttm", "text", "audacity")


class AudioWarning(UserWarning):
    """An audio file that read_audio read only in part: shorter than its header promises (a
    truncated download, a recording cut off), or a decoder that failed after the first frames."""


def analyze_file(path, *, threshold=0.5, min_silence_ms=100, speech_pad_ms=0, min_speech_ms=0,
                 max_speech_s=30.0, frame_size=512, analysis_rate="auto", model="v5", channel=None, each_channel=False):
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
      ``closedAtEnd`` (the segment ran into the end of the audio), ``continued`` (only there, true:
      the segment goes on from the one before it on its channel, which the segment limit cut at a
      pause; the CLI's jsonl has no speechStarted for it) and, with ``each_channel``, ``channel``
      (from 0) and ``startedOrder`` and ``endedOrder``, the places of the segment's jsonl lines
      among the file's (no ``startedOrder`` for a continued segment);
    - for a file that ends short of what its header promised: ``complete`` false, ``incomplete``
      and ``shortfall``.

    The options mean what the CLI's do: ``threshold`` (--threshold), ``min_silence_ms``
    (--min-silence-ms), ``speech_pad_ms`` (--speech-pad-ms), ``min_speech_ms`` (--min-speech-ms),
    ``max_speech_s`` (--max-speech-s, the longest segment in seconds, padding included, 1 to 3600;
    inf is the default 30),
    ``frame_size`` (--frame-size, 512, 1024 or 1536), ``analysis_rate`` ("auto", 16000 or 8000),
    ``model`` ("v5", "v6" or an ONNX file), ``channel`` (one channel, from 0) or ``each_channel``.

    Raises AudioError (an OSError and a ValueError) for a file that cannot be read, ValueError for
    a setting the node refuses, TypeError for an argument of the wrong type.
    The GIL is released while the file is analysed; calls on several threads run in parallel.
    """
    path = args.check_path("path", path)
    threshold = args.check_float("threshold", threshold, 0.0, 1.0)
    min_silence_ms = args.check_int("min_silence_ms", min_silence_ms, 0, 3600000)
    speech_pad_ms = args.check_int("speech_pad_ms", speech_pad_ms, 0, 60000)
    min_speech_ms = args.check_int("min_speech_ms", min_speech_ms, 0, 3600000)
    max_speech_s = args.check_max_speech("max_speech_s", max_speech_s)
    frame_size = args.check_frame_size(frame_size)
    given = not (analysis_rate == "auto" or analysis_rate is None)
    rate = args.check_analysis_rate(analysis_rate)
    model = args.check_model(model)
    channel = args.check_channel(channel, each_channel)
    text = _native.analyze_file(path, threshold, min_silence_ms, speech_pad_ms, min_speech_ms, max_speech_s,
                                frame_size, rate, given, model, channel, each_channel)
    return json.loads(text)


def format_result(result, format, *, each_channel=None):
    """Render one :func:`analyze_file` result as the CLI prints it for that input.

    ``format``: "json", "jsonl", "csv", "rttm", "text" or "audacity". Each gives exactly the CLI's
    output for a run on that one input (json: the indented object and a newline; csv: the header
    and the rows; jsonl: the lines the CLI writes as the nodes decide, in their order: a
    speechStarted and a speechEnded line per segment, no speechStarted for a ``continued`` one,
    the channels' lines in the order ``startedOrder`` and ``endedOrder`` give, and an incomplete
    line last for a file that ended short).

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
    if each_channel is not None:
        each_channel = args.check_bool("each_channel", each_channel)
    try:
        text = json.dumps(result)
    except (TypeError, ValueError) as error:
        raise ValueError(f"result cannot be read as an analyze_file entry: {error}") from None
    return _native.format_result(text, format, each_channel)


def read_audio(path, sampling_rate=16000, *, channel=None, mono=True):
    """Read an audio file as a mono float32 array at ``sampling_rate`` (Hz).

    Any format the CLI reads (WAV, FLAC, Ogg, MP3, ... through libsndfile). Several channels are
    averaged (as the CLI mixes them), or ``channel`` (from 0) is taken alone; with ``mono=False``
    every channel is kept, as a 2-D array (frames x channels). The samples are brought to ``sampling_rate``
    with the engine's own resampler; a file at that rate passes bit for bit. The length is
    round(frames * sampling_rate / file rate).

    A file that holds less than its header promises, or whose decoder fails after the first frames,
    gives the frames that arrived, with an AudioWarning that says how many (``warnings`` turns it
    into an error on request: ``warnings.simplefilter("error", kestrawl_vad.AudioWarning)``).
    A FIFO or a pipe is read until its writer closes it.

    Raises AudioError for a file that cannot be read.
    """
    path = args.check_path("path", path)
    sampling_rate = args.check_rate("sampling_rate", sampling_rate)
    channel = args.check_channel(channel, False)
    mono = args.check_bool("mono", mono)
    if channel is not None and not mono:
        raise ValueError("channel picks one channel: it goes with mono=True")
    samples, shortfall = _native.read_audio(path, sampling_rate, channel, mono)
    if shortfall is not None:
        warnings.warn(f"{path!r} was read only in part: {shortfall}; read_audio returns the "
                      f"{samples.shape[0]} frames at {sampling_rate} Hz that arrived", AudioWarning, stacklevel=2)
    return samples


def save_audio(path, audio, sampling_rate=16000):
    """Write ``audio`` (1-D mono or 2-D frames x channels; float32, float64 or int16) to ``path``.

    The format follows the extension (wav, flac, ogg, opus, mp3, ...; any length in any format
    libsndfile writes); samples are written as 16-bit PCM where the format holds integers, clipped
    to full scale. The file is written beside ``path`` under a temporary name and renamed over it
    only once it is whole, so an error, a full disk or a KeyboardInterrupt leaves an existing file
    as it was (a link at ``path`` is replaced, not its target).

    Raises ValueError for a name without a format or a format that cannot hold the rate or the
    channels (Opus at 44.1 kHz, MP3 with 3 channels), OSError when the file cannot be written.
    """
    path = args.check_path("path", path)
    array = args.as_audio(audio)
    sampling_rate = args.check_rate("sampling_rate", sampling_rate)
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    try:
        _native.save_audio(path, array, sampling_rate)
    except ValueError as error:
        raise ValueError(f"path: {error}") from None
