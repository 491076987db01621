"""Argument checks shared by the package's functions: each names the argument it refuses, with a
TypeError for a wrong type or dtype and a ValueError for a wrong value."""

from __future__ import annotations

import math
import numbers
import os


class _Numpy:
    """numpy, imported when first used: a process that only analyses files (analyze_file,
    format_result) starts without paying for numpy's import."""

    def __getattr__(self, name):
        import numpy

        globals()["np"] = numpy
        return getattr(numpy, name)


np = _Numpy()

# The rates the engine takes, as the CLI reads them from a file's header.
MAX_SAMPLING_RATE = 768000
VAD_RATE = 16000  # the node's timeline: every index it reports counts 16 kHz samples


def is_bool(value):
    """A bool, Python's or numpy's (np.True_): never taken for a number."""
    kind = type(value)
    return isinstance(value, bool) or (kind.__module__ == "numpy" and kind.__name__ in ("bool_", "bool"))


def check_bool(name, value):
    """`value` as a bool: Python's, or numpy's."""
    if not is_bool(value):
        raise TypeError(f"{name} must be a bool, got {type(value).__name__} {value!r}")
    return bool(value)


def check_int(name, value, low, high):
    """`value` as an int in [low, high]; a float with no fraction passes (a numpy scalar as its
    Python kind), a bool does not."""
    if is_bool(value) or not isinstance(value, numbers.Integral):
        if isinstance(value, numbers.Real) and not is_bool(value) and float(value).is_integer():
            value = int(value)
        else:
            raise TypeError(f"{name} must be an int, got {type(value).__name__} {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, got {value}")
    return value


def check_float(name, value, low=None, high=None):
    """`value` as a finite float in [low, high] (a numpy scalar too)."""
    if is_bool(value) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {type(value).__name__} {value!r}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value}")
    if (low is not None and value < low) or (high is not None and value > high):
        raise ValueError(f"{name} must be from {low} to {high}, got {value}")
    return value


def check_frame_size(frame_size):
    frame_size = check_int("frame_size", frame_size, 0, 1 << 30)
    if frame_size not in (512, 1024, 1536):
        raise ValueError(f"frame_size must be 512, 1024 or 1536 (samples at 16 kHz), got {frame_size}")
    return frame_size


def check_analysis_rate(analysis_rate):
    """0 for "auto", else 16000 or 8000."""
    if analysis_rate == "auto" or analysis_rate is None:
        return 0
    if isinstance(analysis_rate, str):
        if analysis_rate.isdigit():
            analysis_rate = int(analysis_rate)
        else:
            raise ValueError(f"analysis_rate must be 'auto', 16000 or 8000, got {analysis_rate!r}")
    if is_bool(analysis_rate) or not isinstance(analysis_rate, numbers.Integral):
        raise TypeError(f"analysis_rate must be 'auto', 16000 or 8000, got {type(analysis_rate).__name__}")
    analysis_rate = int(analysis_rate)
    if analysis_rate not in (16000, 8000):
        raise ValueError(f"analysis_rate must be 'auto', 16000 or 8000, got {analysis_rate}")
    return analysis_rate


def check_model(model):
    if isinstance(model, os.PathLike):
        model = os.fspath(model)
    if not isinstance(model, str):
        raise TypeError(f"model must be 'v5', 'v6' or a path to an ONNX file, got {type(model).__name__}")
    if model == "":
        raise ValueError("model must be 'v5', 'v6' or a path to an ONNX file, got ''")
    # The engine takes the path as a C string: past a NUL it would load another file than named.
    if "\0" in model:
        raise ValueError(f"model must not contain a NUL byte, got {model!r}")
    return model


def check_channel(channel, each_channel):
    each_channel = check_bool("each_channel", each_channel)
    if channel is None:
        return None
    channel = check_int("channel", channel, 0, 1023)
    if each_channel:
        raise ValueError("channel and each_channel exclude each other: each_channel analyses every channel")
    return channel


# The segment limit the node keeps without one given: float("inf"), the known package's "no limit", means it.
DEFAULT_MAX_SPEECH_S = 30.0


def check_max_speech(name, seconds):
    """A segment limit in seconds, in the one range every door takes (the analysis library checks
    it, as for the CLI's --max-speech-s); inf is the node's own 30 s."""
    if is_bool(seconds) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds, got {type(seconds).__name__}")
    seconds = float(seconds)
    if seconds == math.inf:
        return DEFAULT_MAX_SPEECH_S
    from . import _kestrawl_vad as native

    problem = native.segment_limit_problem(seconds)
    if problem:
        raise ValueError(f"{name} {problem}")
    return seconds


def check_path(name, path):
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not isinstance(path, str):
        raise TypeError(f"{name} must be a path (str or os.PathLike), got {type(path).__name__}")
    if path == "":
        raise ValueError(f"{name} must not be empty")
    # libsndfile takes the path as a C string: past a NUL it would open another file than named.
    if "\0" in path:
        raise ValueError(f"{name} must not contain a NUL byte, got {path!r}")
    return path


def check_rate(name, rate):
    return check_int(name, rate, 1, MAX_SAMPLING_RATE)


def check_shape(array, name):
    """Refuses a shape that frames x channels cannot be told from: one row of several values, as a
    torch tensor of one channel is laid out (channels x frames)."""
    if array.ndim == 2 and array.shape[0] == 1 and array.shape[1] > 1:
        raise ValueError(f"{name} has shape {array.shape}: one frame of {array.shape[1]} channels, or {array.shape[1]} "
                         f"samples of one channel laid out as a row (channels x frames, as torch lays out a tensor)? "
                         f"Audio is frames x channels: pass one channel 1-D ({name}[0]), or several as "
                         f"{name}.T; a frame of several channels goes with the frames around it")


def refuse_masked(audio, name):
    if isinstance(audio, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array, whose mask the engine would ignore: pass {name}.filled(0.0) "
                        f"(masked samples as silence) or the samples you mean")


def as_audio(audio, name="audio"):
    """`audio` as a C-contiguous float32 array of 1 or 2 dimensions (frames, or frames x channels).

    float32 passes without a copy when it is C-contiguous and aligned; float64 is converted; int16 is scaled
    by 1/32768. Anything else is refused, naming the argument: a masked array (its mask would be
    ignored), and a 2-D array of one row and several columns (check_shape).
    """
    if isinstance(audio, (list, tuple, str, bytes, bytearray)) or audio is None or not (
            isinstance(audio, np.ndarray) or hasattr(audio, "__array__") or hasattr(audio, "__array_interface__")):
        raise TypeError(f"{name} must be a numpy array (float32, float64 or int16), got {type(audio).__name__}")
    refuse_masked(audio, name)
    array = np.asarray(audio)
    if not array.dtype.isnative:
        # Samples in the other byte order (read from a big-endian file) are the same dtype to the
        # caller; the engine reads native ones.
        if array.dtype.newbyteorder("=") in (np.float32, np.float64, np.int16):
            array = array.astype(array.dtype.newbyteorder("="))
    if array.dtype == np.float32:
        pass
    elif array.dtype == np.float64:
        array = array.astype(np.float32)
    elif array.dtype == np.int16:
        array = array.astype(np.float32) * np.float32(1.0 / 32768.0)
    else:
        raise TypeError(f"{name} must have dtype float32, float64 or int16, got {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"{name} must be 1-D (mono) or 2-D (frames x channels), got {array.ndim}-D with shape {array.shape}")
    if array.ndim == 2 and array.shape[1] == 0:
        raise ValueError(f"{name} has no channels: shape {array.shape} (frames x channels)")
    check_shape(array, name)
    if array.ndim == 2 and array.shape[1] > 1024:
        raise ValueError(f"{name} has {array.shape[1]} channels, more than 1024: is it channels x frames? "
                         f"Give frames x channels (transpose it)")
    # Contiguous and aligned (np.frombuffer at an odd offset is neither copied by ascontiguousarray
    # nor readable as floats by the engine): copied only when it is not already.
    return np.require(array, requirements=("C_CONTIGUOUS", "ALIGNED"))


def to_input(index_16k, rate, frames=None):
    """A 16 kHz index at the input's `rate`: round(index * rate / 16000), no later than `frames`."""
    index = (index_16k * rate * 2 + VAD_RATE) // (2 * VAD_RATE)
    return index if frames is None else min(index, frames)


def check_sampling_rate(sampling_rate):
    """A rate in Hz, 1 to MAX_SAMPLING_RATE (an int, Python's or numpy's). A model object in its
    place (the known package's second argument) gets a hint."""
    if is_bool(sampling_rate) or not isinstance(sampling_rate, numbers.Integral):
        hint = ""
        if not isinstance(sampling_rate, (numbers.Number, str)) and not is_bool(sampling_rate):
            hint = " (the network is chosen with the keyword model='v5', 'v6' or a path, not passed second)"
        raise TypeError(f"sampling_rate must be an int in Hz, got {type(sampling_rate).__name__}{hint}")
    return check_rate("sampling_rate", int(sampling_rate))


def check_ms(name, value, high=3600000):
    return check_int(name, value, 0, high)
