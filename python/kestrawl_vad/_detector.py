"""Detector: streaming detection, one node fed chunk by chunk."""

from __future__ import annotations

from . import _arguments as args
from . import _kestrawl_vad as _native


class Detector(_native.Detector):
    """A streaming detector: push chunks of any length, get the speech events they completed.

    ``Detector(sampling_rate, threshold, min_silence_duration_ms, speech_pad_ms,
    min_speech_duration_ms, *, max_speech_duration_s, frame_size, analysis_rate, model, channel)``:
    the settings mean what they mean for :func:`get_speech_timestamps`. By default
    (``speech_pad_ms=0``, ``min_speech_duration_ms=0``) the events are the node's own, as soon as
    it decides them; with a padding or a minimum speech a segment's start and end come together as
    soon as it is final (as the CLI's jsonl output): within the padding, the minimum silence and a
    frame (32 ms) of audio after its padded end, unless the next segment's padding reaches it, which
    then decides it. The events equal get_speech_timestamps with the same settings.

    Events are dicts. A start: ``{"event": "start", "start", "start_seconds", "start_16k"}``. An
    end: ``{"event": "end", "end", "end_seconds", "end_16k", "segment_start",
    "segment_start_seconds", "segment_start_16k", "closed_at_end"}``. Sample indices are samples of
    the pushed audio from the stream's first sample (ends exclusive); ``*_16k`` the node's 16 kHz
    indices; seconds are those / 16000. ``"start" in event`` tells a start from an end.

    ``end()`` closes a segment still open and ends the stream; the next ``push`` starts a new
    stream from sample 0, as ``reset()`` does at once. ``threshold`` and
    ``min_silence_duration_ms`` can be set while it runs (in force from the next frame);
    ``load_model()`` switches the network between two frames. A refused value raises ValueError
    and changes nothing. Other attributes cannot be set (AttributeError): a misspelt setting never
    passes unnoticed.

    Threads: a Detector is used by one thread at a time (another thread that calls it meanwhile
    gets RuntimeError); different Detectors run in parallel threads, with the GIL released while
    the engine runs, and share one copy of each network. ``frames_fed`` and the settings may be
    read from any thread at any time.
    """

    __slots__ = ("_rate", "_channel", "_model")

    def __init__(self, sampling_rate=16000, threshold=0.5, min_silence_duration_ms=100, speech_pad_ms=0,
                 min_speech_duration_ms=0, *, max_speech_duration_s=float("inf"), frame_size=512, analysis_rate="auto",
                 model="v5", channel=None):
        rate = args.check_sampling_rate(sampling_rate)
        threshold = args.check_float("threshold", threshold, 0.0, 1.0)
        min_silence = args.check_ms("min_silence_duration_ms", min_silence_duration_ms)
        pad = args.check_ms("speech_pad_ms", speech_pad_ms, 60000)
        min_speech = args.check_ms("min_speech_duration_ms", min_speech_duration_ms)
        max_speech = args.check_max_speech("max_speech_duration_s", max_speech_duration_s)
        frame_size = args.check_frame_size(frame_size)
        analysis_rate = args.check_analysis_rate(analysis_rate)
        model = args.check_model(model)
        channel = args.check_channel(channel, False)
        super().__init__(rate, frame_size, threshold, min_silence, pad, min_speech, max_speech, analysis_rate, model,
                         channel)
        self._rate = rate
        self._channel = channel
        self._model = model

    @property
    def sampling_rate(self):
        """The rate of the pushed audio, in Hz."""
        return self._rate

    @property
    def threshold(self):
        """The speech probability from which a frame is speech; settable while running."""
        return self._threshold

    @threshold.setter
    def threshold(self, value):
        self._set_threshold(args.check_float("threshold", value, 0.0, 1.0))

    @property
    def min_silence_duration_ms(self):
        """The silence, in ms, that ends a segment; settable while running."""
        return self._min_silence_ms

    @min_silence_duration_ms.setter
    def min_silence_duration_ms(self, value):
        self._set_min_silence_ms(args.check_ms("min_silence_duration_ms", value))

    @property
    def model(self):
        """The network: "v5", "v6" or the path last loaded."""
        return self._model

    def load_model(self, model):
        """Switch to another network ("v5", "v6" or an ONNX file) between two frames; the
        recurrent state and the open segment go on. ValueError for a file that is not a Silero
        network, and the running one stays."""
        model = args.check_model(model)
        self._load_model(model)
        self._model = model

    def __repr__(self):
        return (f"Detector(sampling_rate={self._rate}, threshold={self.threshold:g}, "
                f"min_silence_duration_ms={self.min_silence_duration_ms}, model={self._model!r})")
