"""The segment rules (the limit, the padding, merging, the minimum speech) through every door: the
CLI on a file, analyze_file, the corpus runner, get_speech_timestamps on the same audio as an
array and the Detector pushed in chunks give the same segments; no segment, padded or not, is
longer than the limit, and none overlaps another."""

import json
import math

import pytest

import kestrawl_vad as kv
from conftest import SAMPLES, cli_segments, pairs

# get_speech_timestamps' defaults, the known package's; every door below is given all of them.
DEFAULTS = {"threshold": 0.5, "min_silence_duration_ms": 100, "speech_pad_ms": 30, "min_speech_duration_ms": 250,
            "max_speech_duration_s": 30}

# (what the row shows, the recording, settings in get_speech_timestamps' words, what the CLI's
# segments must show for the row to show it)
ROWS = [
    ("pieces the limit cut are not merged back by the padding", "meeting",
     {"max_speech_duration_s": 2, "min_speech_duration_ms": 0}, "touching"),
    ("the known package's defaults, with a 2 s limit", "meeting", {"max_speech_duration_s": 2}, "touching"),
    ("padding merges segments that then touch", "meeting", {"speech_pad_ms": 150}, "merged"),
    ("the minimum speech drops a segment before the padding could merge it", "meeting",
     {"speech_pad_ms": 150, "min_speech_duration_ms": 600}, "dropped"),
    ("a merge that would pass the limit is not made: the segments share the gap", "meeting",
     {"max_speech_duration_s": 2.5, "speech_pad_ms": 150, "min_speech_duration_ms": 0}, "touching"),
    ("the node's own 30 s limit cuts at a pause", "long", {"min_silence_duration_ms": 500}, "cut at 30 s"),
    ("a 5 s limit cuts at pauses; the padding shares each pause", "long",
     {"max_speech_duration_s": 5, "speech_pad_ms": 300, "min_speech_duration_ms": 0, "min_silence_duration_ms": 500},
     "touching"),
    ("an 8 s limit and a minimum silence of 2 s: pieces start on speech", "long",
     {"max_speech_duration_s": 8, "speech_pad_ms": 0, "min_speech_duration_ms": 0, "min_silence_duration_ms": 2000},
     "apart"),
    ("a threshold below 0.16 still ends speech", "meeting", {"threshold": 0.1}, "apart"),
]


@pytest.fixture(scope="module")
def recordings(long_speech_files):
    return {"meeting": SAMPLES / "meeting_48k.wav", "long": long_speech_files[0]}


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1", scheduler_port=0,
                      dashboard_address=None, worker_dashboard_address=None) as cluster, Client(cluster) as client:
        yield client


def file_settings(settings):
    """The settings in analyze_file's (and the corpus runner's) words."""
    return {"threshold": settings["threshold"], "min_silence_ms": settings["min_silence_duration_ms"],
            "speech_pad_ms": settings["speech_pad_ms"], "min_speech_ms": settings["min_speech_duration_ms"],
            "max_speech_s": settings["max_speech_duration_s"]}


def cli_options(settings):
    words = {"threshold": "--threshold", "min_silence_ms": "--min-silence-ms", "speech_pad_ms": "--speech-pad-ms",
             "min_speech_ms": "--min-speech-ms", "max_speech_s": "--max-speech-s"}
    return [item for key, value in file_settings(settings).items() for item in (words[key], str(value))]


def detector_segments(audio, rate, settings, sizes):
    detector = kv.Detector(rate, **settings)
    events, at, i = [], 0, 0
    while at < len(audio):
        events += detector.push(audio[at:at + sizes[i % len(sizes)]])
        at, i = at + sizes[i % len(sizes)], i + 1
    events += detector.end()
    return [(e["segment_start"], e["end"]) for e in events if e["event"] == "end"]


@pytest.mark.parametrize("shows,recording,settings,evidence", ROWS, ids=[row[0] for row in ROWS])
def test_every_door_gives_the_same_segments_within_the_limit(recordings, client, tmp_path, shows, recording, settings,
                                                             evidence):
    from kestrawl_vad.corpus import run_corpus

    path = recordings[recording]
    settings = {**DEFAULTS, **settings}
    expected, entry = cli_segments(path, *cli_options(settings))
    rate = entry["sampleRate"]

    # The row shows its rule on this recording.
    assert expected
    limit = settings["max_speech_duration_s"] * rate
    for (start, end), (next_start, _) in zip(expected, expected[1:] + [(math.inf, None)]):
        assert end - start <= limit + 1 and end <= next_start
    touching = any(end == next_start for (_, end), (next_start, _) in zip(expected, expected[1:]))
    if evidence == "touching":
        assert touching
    elif evidence == "apart":
        assert not touching and len(expected) > 1
    elif evidence == "merged":
        assert len(expected) < len(cli_segments(path, *cli_options(dict(settings, speech_pad_ms=0)))[0])
    elif evidence == "dropped":
        # Without the minimum speech the short segment is there, merged with the next one.
        assert expected != cli_segments(path, *cli_options(dict(settings, min_speech_duration_ms=0)))[0]
    else:
        assert any(s.get("continued") for s in entry["segments"])

    analysed = kv.analyze_file(str(path), **file_settings(settings))
    assert [(s["startSampleInput"], s["endSampleInput"]) for s in analysed["segments"]] == expected

    report = run_corpus(client, [str(path)], settings=file_settings(settings), fmt="json", out_dir=tmp_path,
                        root=str(path.parent))
    assert report.complete
    written = json.loads((tmp_path / (path.name + ".json")).read_text())
    assert [(s["startSampleInput"], s["endSampleInput"]) for s in written["segments"]] == expected

    audio = kv.read_audio(path, sampling_rate=rate)
    assert pairs(kv.get_speech_timestamps(audio, rate, **settings)) == expected
    assert detector_segments(audio, rate, settings, [rate // 100, 4801, 3 * rate]) == expected
