"""Detector: streaming detection, one node fed chunk by chunk."""

from __future__ import annotations

from . import _arguments as args
from . import _kestrawl_vad as _native


class Detector:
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
    and changes nothing.

    Threads: a Detector is used by one thread at a time (another thread that calls it meanwhile
    gets RuntimeError); different Detectors run in parallel threads, with the GIL released while
    the engine runs, and share one copy of each network.
    """

    def __init__(self, sampling_rate=16000, threshold=0.5, min_silence_duration_ms=100, speech_pad_ms=0,
                 min_speech_duration_ms=0, *, max_speech_duration_s=float("inf"), frame_size=512, analysis_rate="auto",
                 model="v5", channel=None):
        self._rate = args.check_sampling_rate(sampling_rate)
        threshold = args.check_float("threshold", threshold, 0.0, 1.0)
        min_silence = args.check_ms("min_silence_duration_ms", min_silence_duration_ms)
        pad = args.check_ms("speech_pad_ms", speech_pad_ms, 60000)
        min_speech = args.check_ms("min_speech_duration_ms", min_speech_duration_ms)
        max_speech = args.check_max_speech("max_speech_duration_s", max_speech_duration_s)
        frame_size = args.check_frame_size(frame_size)
        rate = args.check_analysis_rate(analysis_rate)
        model = args.check_model(model)
        self._channel = args.check_channel(channel, False)
        self._model = model
        self._native = _native.Detector(self._rate, frame_size, threshold, min_silence, pad, min_speech, max_speech,
                                        rate, model, self._channel)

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
        self._native.set_threshold(args.check_float("threshold", value, 0.0, 1.0))

    @property
    def min_silence_duration_ms(self):
        """The silence, in ms, that ends a segment; settable while running."""
        return self._native.min_silence_ms

    @min_silence_duration_ms.setter
    def min_silence_duration_ms(self, value):
        self._native.set_min_silence_ms(args.check_ms("min_silence_duration_ms", value))

    @property
    def model(self):
        """The network: "v5", "v6" or the path last loaded."""
        return self._model

    def load_model(self, model):
        """Switch to another network ("v5", "v6" or an ONNX file) between two frames; the
        recurrent state and the open segment go on. ValueError for a file that is not a Silero
        network, and the running one stays."""
        model = args.check_model(model)
        self._native.load_model(model)
        self._model = model

    def _events(self, raw, frames):
        rate = self._rate
        out = []
        for started, start, end, closed in raw:
            if started:
                out.append({"event": "start", "start": args.to_input(start, rate, frames),
                            "start_seconds": start / args.VAD_RATE, "start_16k": start})
            else:
                out.append({"event": "end", "end": args.to_input(end, rate, frames), "end_seconds": end / args.VAD_RATE,
                            "end_16k": end, "segment_start": args.to_input(start, rate, frames),
                            "segment_start_seconds": start / args.VAD_RATE, "segment_start_16k": start,
                            "closed_at_end": closed})
        return out

    def push(self, chunk):
        """Feed ``chunk`` (1-D, or 2-D frames x channels; float32, float64 or int16, any length)
        and answer the events it completed, in order (often none)."""
        array = args.as_audio(chunk, "chunk")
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
