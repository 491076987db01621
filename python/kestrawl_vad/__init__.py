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

Units: sample indices are samples of the caller's audio (its own rate) unless a name ends in
``_16k``; seconds are floats. Errors: TypeError for a wrong type or dtype, ValueError for a
wrong value (each naming the argument), AudioError for a file that cannot be read.

Threads: every function may run on several threads at once. A Detector is used by one thread at a
time; different Detectors run in parallel threads.
"""

from __future__ import annotations

from . import _kestrawl_vad as _native  # noqa: F401  the compiled half, for tests and tools
from ._arguments import MAX_SAMPLING_RATE
from ._detector import Detector
from ._files import AudioWarning, analyze_file, format_result, read_audio, save_audio
from ._kestrawl_vad import AudioError
from ._offline import SpeechProbabilities, collect_chunks, get_speech_timestamps, speech_probabilities

__all__ = [
    "MAX_SAMPLING_RATE",
    "AudioError",
    "AudioWarning",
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

# Shown as the package's own in help() and reprs.
for _name in __all__[2:]:
    globals()[_name].__module__ = __name__
del _name
