"""Detector: chunks of any size give the offline segments; end, reset and live changes."""

import numpy as np
import pytest

import kestrawl_vad as kv
from conftest import DATA, RECORDINGS, SAMPLES, pairs


def rate_of(path):
    return kv.analyze_file(str(path))["sampleRate"]


def stream(detector, audio, sizes):
    """Pushes `audio` in chunks cycling through `sizes`, then ends the stream; all the events."""
    events, at, i = [], 0, 0
    while at < len(audio):
        n = sizes[i % len(sizes)]
        events += detector.push(audio[at:at + n])
        at, i = at + n, i + 1
    return events + detector.end()


def segments_of(events):
    return [(e["segment_start"], e["end"]) for e in events if e["event"] == "end"]


CHUNKS = [[1], [7, 333, 4097], [160], [65536 * 3 + 5]]


@pytest.mark.parametrize("path", RECORDINGS, ids=lambda p: p.name)
@pytest.mark.parametrize("sizes", CHUNKS, ids=str)
def test_odd_chunks_equal_offline(path, sizes):
    rate = rate_of(path)
    audio = kv.read_audio(path, sampling_rate=rate)
    if sizes == [1]:
        audio = audio[: 3 * rate]  # a sample at a time is slow in Python; 3 s shows it
    offline = kv.get_speech_timestamps(audio, rate, min_speech_duration_ms=0, speech_pad_ms=0)
    events = stream(kv.Detector(rate), audio, sizes)
    assert segments_of(events) == [(t["start"], t["end"]) for t in offline]
    # Each segment's start event came first and named the same start.
    starts = [e["start"] for e in events if e["event"] == "start"]
    assert starts == [t["start"] for t in offline]
    kinds = [e["event"] for e in events]
    assert kinds == ["start", "end"] * (len(kinds) // 2)


@pytest.mark.parametrize("options", [
    {"speech_pad_ms": 30, "min_speech_duration_ms": 250},
    {"speech_pad_ms": 500, "threshold": 0.4, "min_silence_duration_ms": 50, "frame_size": 1024},
], ids=str)
def test_edited_events_equal_offline_with_the_same_settings(options):
    path = SAMPLES / "meeting_48k.wav"
    audio = kv.read_audio(path, sampling_rate=48000)
    events = stream(kv.Detector(48000, **options), audio, [999, 12345])
    offline = kv.get_speech_timestamps(audio, 48000, **options)
    assert segments_of(events) == [(t["start"], t["end"]) for t in offline]


@pytest.mark.parametrize("rate,options", [
    (16000, {"speech_pad_ms": 30, "min_speech_duration_ms": 250}),
    (48000, {"speech_pad_ms": 30, "min_speech_duration_ms": 250}),
    (16000, {"speech_pad_ms": 300, "min_speech_duration_ms": 600, "min_silence_duration_ms": 200}),
], ids=str)
def test_edited_events_come_once_final_not_at_the_next_segment(rate, options):
    # The meeting's sentences, then a minute of silence. Each segment's start and end come together
    # once it is final: within the padding, the minimum silence and 64 ms of audio after its padded
    # end (in audio pushed, a 10 ms chunk at a time), never held for the next segment or the end.
    audio = kv.read_audio(SAMPLES / "meeting_48k.wav", sampling_rate=rate)
    audio = np.concatenate([audio, np.zeros(60 * rate, np.float32)])
    chunk = rate // 100
    detector = kv.Detector(rate, **options)
    arrivals, fed = [], 0
    for at in range(0, len(audio), chunk):
        events = detector.push(audio[at:at + chunk])
        fed += len(audio[at:at + chunk])
        arrivals += [(event, fed) for event in events]
    assert detector.end() == []
    events = [event for event, _ in arrivals]
    assert segments_of(events) == pairs(kv.get_speech_timestamps(audio, rate, **options))
    bound = (options["speech_pad_ms"] + options.get("min_silence_duration_ms", 100) + 64) * rate // 1000 + chunk
    for i, (event, fed_then) in enumerate(arrivals):
        if event["event"] == "end":
            assert fed_then - event["end"] <= bound, event
            assert arrivals[i - 1][0]["event"] == "start" and arrivals[i - 1][1] == fed_then


def test_event_fields_agree():
    audio = kv.read_audio(DATA / "speech_48k.wav", sampling_rate=48000)
    events = stream(kv.Detector(48000), audio, [4800])
    end = next(e for e in events if e["event"] == "end")
    assert end["end"] == round(end["end_16k"] * 3) and end["end_seconds"] == end["end_16k"] / 16000
    assert end["segment_start"] == end["segment_start_16k"] * 3 and "start" not in end


@pytest.fixture(scope="module")
def meeting():
    return kv.read_audio(SAMPLES / "meeting_48k.wav", sampling_rate=16000)


def test_end_then_push_starts_a_new_stream(meeting):
    detector = kv.Detector(16000)
    first = stream(detector, meeting, [5000])
    assert detector.frames_fed == 0
    again = stream(detector, meeting, [777])
    assert again == first == stream(kv.Detector(16000), meeting, [10000])


def test_reset_forgets_what_was_pushed(meeting):
    detector = kv.Detector(16000)
    detector.push(meeting[:50000])
    detector.reset()
    assert detector.frames_fed == 0
    assert stream(detector, meeting, [3000]) == stream(kv.Detector(16000), meeting, [3000])


@pytest.mark.parametrize("change,same_as", [
    (lambda d: setattr(d, "threshold", 0.8), {"threshold": 0.8}),
    (lambda d: setattr(d, "min_silence_duration_ms", 600), {"min_silence_duration_ms": 600}),
    (lambda d: d.load_model("v6"), {"model": "v6"}),
], ids=["threshold", "min_silence", "model"])
def test_live_changes_take_effect(meeting, change, same_as):
    detector = kv.Detector(16000)
    change(detector)
    changed = stream(detector, meeting, [4000])
    assert changed == stream(kv.Detector(16000, **same_as), meeting, [4000])
    assert changed != stream(kv.Detector(16000), meeting, [4000])
    # A reset keeps the changed setting.
    detector.reset()
    assert stream(detector, meeting, [4000]) == changed


def test_model_back_to_v5(meeting):
    detector = kv.Detector(16000, model="v6")
    detector.load_model("v5")
    assert stream(detector, meeting, [4000]) == stream(kv.Detector(16000), meeting, [4000])


def test_a_change_mid_stream_applies_from_there(meeting):
    half = len(meeting) // 2
    detector, reference = kv.Detector(16000), kv.Detector(16000)
    before = detector.push(meeting[:half])
    assert before == reference.push(meeting[:half])
    detector.threshold = 0.99
    after = detector.push(meeting[half:]) + detector.end()
    assert after != reference.push(meeting[half:]) + reference.end()


def test_stereo_chunks_mix_or_pick_as_offline(stereo_file):
    audio = kv.read_audio(stereo_file, sampling_rate=44100, mono=False)
    for channel in (None, 1):
        offline = kv.get_speech_timestamps(audio, 44100, min_speech_duration_ms=0, speech_pad_ms=0, channel=channel)
        events = stream(kv.Detector(44100, channel=channel), audio, [3001])
        assert segments_of(events) == [(t["start"], t["end"]) for t in offline]


@pytest.mark.parametrize("options,cli_options", [
    ({"min_silence_duration_ms": 500, "speech_pad_ms": 0, "min_speech_duration_ms": 0}, ["--min-silence-ms", "500"]),
    ({"min_silence_duration_ms": 500, "speech_pad_ms": 0, "min_speech_duration_ms": 250},
     ["--min-silence-ms", "500", "--min-speech-ms", "250"]),
], ids=str)
def test_a_segment_past_the_limit_streams_as_the_clis_jsonl(long_speech_files, options, cli_options):
    # The segment the 30 s limit cut goes on without a new start event, edited or not.
    import json

    from conftest import run_cli

    path = long_speech_files[0]
    events = stream(kv.Detector(16000, **options), kv.read_audio(path), [4096])
    got = [("start", e["start_16k"]) if e["event"] == "start" else ("end", e["segment_start_16k"], e["end_16k"])
           for e in events]
    lines = [json.loads(line) for line in run_cli("-f", "jsonl", *cli_options, path).splitlines()]
    want = [("start", l["startSample"]) if l["event"] == "speechStarted" else ("end", l["startSample"], l["endSample"])
            for l in lines]
    assert got == want
    assert sum(kind == "end" for kind, *_ in got) > sum(kind == "start" for kind, *_ in got)
