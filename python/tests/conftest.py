"""Shared fixtures: the build tree's CLI and the recordings the tests compare against it."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KESTRAWL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTRAWL_BINARY_DIR", SOURCE_DIR / "build"))
CLI = BINARY_DIR / "bin" / "kestrawl-vad"
DATA = SOURCE_DIR / "tests" / "data"
SAMPLES = SOURCE_DIR / "samples"

# Recordings at several rates: 8 kHz (the 8 kHz branch under "auto"), 16 kHz (no resampling),
# 48 kHz (the polyphase path) and the 48 kHz meeting demo (several speakers, 10 s).
RECORDINGS = [DATA / "speech_8k.wav", DATA / "speech_16k.wav", DATA / "speech_48k.wav", SAMPLES / "meeting_48k.wav"]


def run_cli(*args):
    """The CLI's standard output for `args`; fails the test on a non-zero exit."""
    done = subprocess.run([str(CLI), "-q", *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_child(code, *args, timeout=60, **kwargs):
    """A child interpreter running `code` (with `args` as sys.argv[1:]) to its end: for what could
    take the test process down (a crash, a hang, a limit set on the process). A hang fails the test
    at `timeout` seconds; the child is killed."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def cli_json(path, *options):
    return json.loads(run_cli("-f", "json", *options, path))


@pytest.fixture(scope="session")
def stereo_file(tmp_path_factory):
    """A 44.1 kHz stereo file whose channels differ: speech on the left, the same speech delayed
    by 1.5 s and quieter on the right (libsndfile writes it through the module)."""
    import kestrawl_vad as kv

    speech = kv.read_audio(DATA / "speech_16k.wav", sampling_rate=44100)
    delay = int(1.5 * 44100)
    frames = len(speech) + delay
    stereo = np.zeros((frames, 2), dtype=np.float32)
    stereo[: len(speech), 0] = speech
    stereo[delay:, 1] = 0.5 * speech
    path = tmp_path_factory.mktemp("stereo") / "stereo_44k.wav"
    kv.save_audio(path, stereo, 44100)
    return path


@pytest.fixture(scope="session")
def long_speech_files(tmp_path_factory):
    """Speech that runs past the 30 s segment limit: 41 s of one 3.2 s phrase, twelve times, with
    pauses of 0.2 s. With min_silence_ms=500 the pauses do not end the segment, so the node cuts it
    at its last pause before 30 s and goes on with a continued segment. Mono at 16 kHz, and a
    48 kHz stereo file with that speech on the left and the meeting demo, later, on the right (the
    channels decide their segments in turns)."""
    import kestrawl_vad as kv

    speech = kv.read_audio(DATA / "speech_16k.wav", sampling_rate=16000)
    phrase = speech[16000:int(4.2 * 16000)]
    pause = np.zeros(int(0.2 * 16000), dtype=np.float32)
    mono = np.concatenate([pause] + [np.concatenate([phrase, pause]) for _ in range(12)])
    folder = tmp_path_factory.mktemp("long")
    kv.save_audio(folder / "long_16k.wav", mono, 16000)
    left = kv.read_audio(folder / "long_16k.wav", sampling_rate=48000)
    meeting = kv.read_audio(SAMPLES / "meeting_48k.wav", sampling_rate=48000)
    stereo = np.zeros((len(left), 2), dtype=np.float32)
    stereo[:, 0] = left
    stereo[3 * 48000:3 * 48000 + len(meeting), 1] = meeting
    kv.save_audio(folder / "long_stereo_48k.wav", stereo, 48000)
    return [folder / "long_16k.wav", folder / "long_stereo_48k.wav"]


def cli_segments(path, *options):
    """The CLI's segments as (startSampleInput, endSampleInput) pairs, and the whole entry."""
    entry = cli_json(path, *options)
    return [(s["startSampleInput"], s["endSampleInput"]) for s in entry["segments"]], entry


def pairs(timestamps):
    return [(t["start"], t["end"]) for t in timestamps]
