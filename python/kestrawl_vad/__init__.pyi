# Type stubs of kestrawl_vad: what editors and type checkers see. Sample indices are samples of the
# caller's audio unless a name ends in _16k (the node's 16 kHz timeline); seconds are floats;
# rates are Hz.
import os
from typing import Any, Literal, NamedTuple, Optional, TypedDict, Union

import numpy as np
import numpy.typing as npt

_Audio = Union[npt.NDArray[np.float32], npt.NDArray[np.float64], npt.NDArray[np.int16]]
_Path = Union[str, bytes, os.PathLike[str]]
_Model = Union[Literal["v5", "v6"], str, os.PathLike[str]]
_AnalysisRate = Union[Literal["auto", 16000, 8000], int, str]
_Format = Literal["json", "jsonl", "csv", "rttm", "text", "audacity"]

MAX_SAMPLING_RATE: int

class AudioError(OSError, ValueError):
    """An audio input that cannot be read."""

class AudioWarning(UserWarning):
    """An audio file read only in part (shorter than its header, or a decoder that failed)."""

class _Timestamp(TypedDict, total=False):
    start: Union[int, float]  # samples of the audio, or seconds with return_seconds
    end: Union[int, float]
    channel: int  # with each_channel

class SpeechProbabilities(NamedTuple):
    probabilities: npt.NDArray[np.float32]  # (frames,) or (frames, channels)
    times: npt.NDArray[np.float64]  # each frame's start, seconds

def read_audio(path: _Path, sampling_rate: int = 16000, *, channel: Optional[int] = None,
               mono: bool = True) -> npt.NDArray[np.float32]: ...
def save_audio(path: _Path, audio: _Audio, sampling_rate: int = 16000) -> None: ...
def get_speech_timestamps(audio: _Audio, sampling_rate: int = 16000, threshold: float = 0.5,
                          min_speech_duration_ms: int = 250, min_silence_duration_ms: int = 100,
                          speech_pad_ms: int = 30, max_speech_duration_s: float = ...,
                          return_seconds: bool = False, *, model: _Model = "v5", frame_size: int = 512,
                          analysis_rate: _AnalysisRate = "auto", channel: Optional[int] = None,
                          each_channel: bool = False) -> list[_Timestamp]: ...
def speech_probabilities(audio: _Audio, sampling_rate: int = 16000, *, frame_size: int = 512,
                         analysis_rate: _AnalysisRate = "auto", model: _Model = "v5",
                         channel: Optional[int] = None, each_channel: bool = False) -> SpeechProbabilities: ...
def collect_chunks(timestamps: list[_Timestamp], audio: np.ndarray) -> np.ndarray: ...
def analyze_file(path: _Path, *, threshold: float = 0.5, min_silence_ms: int = 100, speech_pad_ms: int = 0,
                 min_speech_ms: int = 0, max_speech_s: float = 30.0, frame_size: int = 512, analysis_rate: _AnalysisRate = "auto",
                 model: _Model = "v5", channel: Optional[int] = None,
                 each_channel: bool = False) -> dict[str, Any]: ...
def format_result(result: dict[str, Any], format: _Format, *, each_channel: Optional[bool] = None) -> str: ...

class _StartEvent(TypedDict):
    event: Literal["start"]
    start: int
    start_seconds: float
    start_16k: int

class _EndEvent(TypedDict):
    event: Literal["end"]
    end: int
    end_seconds: float
    end_16k: int
    segment_start: int
    segment_start_seconds: float
    segment_start_16k: int
    closed_at_end: bool

class Detector:
    """Streaming detection; one thread at a time per Detector."""
    def __init__(self, sampling_rate: int = 16000, threshold: float = 0.5, min_silence_duration_ms: int = 100,
                 speech_pad_ms: int = 0, min_speech_duration_ms: int = 0, *, max_speech_duration_s: float = ...,
                 frame_size: int = 512, analysis_rate: _AnalysisRate = "auto", model: _Model = "v5",
                 channel: Optional[int] = None) -> None: ...
    @property
    def sampling_rate(self) -> int: ...
    @property
    def analysis_rate(self) -> int: ...
    @property
    def frames_fed(self) -> int: ...
    @property
    def threshold(self) -> float: ...
    @threshold.setter
    def threshold(self, value: float) -> None: ...
    @property
    def min_silence_duration_ms(self) -> int: ...
    @min_silence_duration_ms.setter
    def min_silence_duration_ms(self, value: int) -> None: ...
    @property
    def model(self) -> str: ...
    def load_model(self, model: _Model) -> None: ...
    def push(self, chunk: _Audio) -> list[Union[_StartEvent, _EndEvent]]: ...
    def end(self) -> list[Union[_StartEvent, _EndEvent]]: ...
    def reset(self) -> None: ...
