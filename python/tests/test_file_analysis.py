"""analyze_file and format_result against the CLI: the same entry and the same text."""

import json

import pytest

import kestrawl_vad as kv
from conftest import DATA, RECORDINGS, cli_json, run_cli

# (analyze_file options, the CLI's options)
OPTION_CASES = [
    ({}, []),
    ({"speech_pad_ms": 30, "min_speech_ms": 250}, ["--speech-pad-ms", "30", "--min-speech-ms", "250"]),
    ({"threshold": 0.3, "min_silence_ms": 300}, ["--threshold", "0.3", "--min-silence-ms", "300"]),
    ({"frame_size": 1536, "analysis_rate": 16000}, ["--frame-size", "1536", "--analysis-rate", "16000"]),
    ({"analysis_rate": 8000, "model": "v6"}, ["--analysis-rate", "8000", "--model", "v6"]),
]


@pytest.mark.parametrize("path", RECORDINGS, ids=lambda p: p.name)
@pytest.mark.parametrize("options,cli_options", OPTION_CASES, ids=lambda c: str(c))
def test_analyze_file_gives_the_cli_entry(path, options, cli_options):
    assert kv.analyze_file(str(path), **options) == cli_json(path, *cli_options)


@pytest.mark.parametrize("options,cli_options", [
    ({"each_channel": True}, ["--each-channel"]),
    ({"each_channel": True, "speech_pad_ms": 200}, ["--each-channel", "--speech-pad-ms", "200"]),
    ({"channel": 1}, ["--channel", "1"]),
    ({}, []),
], ids=str)
def test_analyze_file_channels(stereo_file, options, cli_options):
    result = kv.analyze_file(str(stereo_file), **options)
    assert result == cli_json(stereo_file, *cli_options)
    if options.get("each_channel"):
        assert {s["channel"] for s in result["segments"]} == {0, 1}


@pytest.mark.parametrize("fmt", ["json", "jsonl", "csv", "rttm", "text", "audacity"])
@pytest.mark.parametrize("path", RECORDINGS[1:3], ids=lambda p: p.name)
@pytest.mark.parametrize("options,cli_options", OPTION_CASES[:2], ids=str)
def test_format_result_prints_what_the_cli_prints(path, fmt, options, cli_options):
    # Through JSON and back, as a corpus run's manifest keeps a result.
    result = json.loads(json.dumps(kv.analyze_file(str(path), **options)))
    assert kv.format_result(result, fmt) == run_cli("-f", fmt, *cli_options, path)


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "rttm"])
def test_format_result_per_channel(stereo_file, fmt):
    result = kv.analyze_file(str(stereo_file), each_channel=True)
    expected = run_cli("-f", fmt, "--each-channel", stereo_file)
    got = kv.format_result(result, fmt)
    assert got == expected
    # The channels' lines interleave as the nodes decided them, not in the segments' order.
    places = [(s["startedOrder"], s["endedOrder"]) for s in result["segments"]]
    assert places != [(2 * i, 2 * i + 1) for i in range(len(places))]


# Segments the limit cut: (which file, analyze_file options, the CLI's options). Each makes at
# least one continued segment, whose jsonl has a speechEnded line alone.
CUT_CASES = [
    (0, {"min_silence_ms": 500}, ["--min-silence-ms", "500"]),
    (0, {"min_silence_ms": 500, "min_speech_ms": 250}, ["--min-silence-ms", "500", "--min-speech-ms", "250"]),
    (1, {"min_silence_ms": 500, "each_channel": True}, ["--min-silence-ms", "500", "--each-channel"]),
    (1, {"min_silence_ms": 500, "each_channel": True, "speech_pad_ms": 30},
     ["--min-silence-ms", "500", "--each-channel", "--speech-pad-ms", "30"]),
    (1, {"min_silence_ms": 300, "max_speech_s": 1, "channel": 1},
     ["--min-silence-ms", "300", "--max-speech-s", "1", "--channel", "1"]),
]


@pytest.mark.parametrize("which,options,cli_options", CUT_CASES, ids=str)
def test_segments_past_the_limit_print_as_the_cli_prints_them(long_speech_files, which, options, cli_options):
    path = long_speech_files[which]
    result = json.loads(json.dumps(kv.analyze_file(str(path), **options)))
    assert result == cli_json(path, *cli_options)
    continued = [s for s in result["segments"] if s.get("continued")]
    assert continued, "no segment goes on after a cut"
    for fmt in ("jsonl", "json", "csv", "text"):
        assert kv.format_result(result, fmt) == run_cli("-f", fmt, *cli_options, path), fmt
    lines = [json.loads(line) for line in kv.format_result(result, "jsonl").splitlines()]
    started = {(line["startSample"], line.get("channel")) for line in lines if line["event"] == "speechStarted"}
    assert all((s["startSample"], s.get("channel")) not in started for s in continued)
    assert len(lines) == 2 * len(result["segments"]) - len(continued)


def test_format_result_per_channel_without_segments_needs_the_flag(tmp_path):
    import numpy as np

    silent = tmp_path / "silent.wav"
    kv.save_audio(silent, np.zeros((16000, 2), np.float32), 16000)
    result = kv.analyze_file(str(silent), each_channel=True)
    assert result["segments"] == []
    assert kv.format_result(result, "csv", each_channel=True) == run_cli("-f", "csv", "--each-channel", silent)


@pytest.mark.parametrize("make,reason", [
    (lambda d: d / "missing.wav", "missing.wav"),
    (lambda d: d, "cannot read"),
    (lambda d: (d / "noise.wav").write_bytes(b"RIFF\x00\x01junk" * 10) and d / "noise.wav", "noise.wav"),
    (lambda d: (d / "empty.wav").write_bytes(b"") or d / "empty.wav", "empty.wav"),
])
def test_unreadable_files_raise_audio_error(tmp_path, make, reason):
    path = make(tmp_path)
    with pytest.raises(kv.AudioError, match=reason) as caught:
        kv.analyze_file(str(path))
    assert isinstance(caught.value, OSError) and isinstance(caught.value, ValueError)


def test_channel_the_file_lacks_raises_audio_error():
    with pytest.raises(kv.AudioError, match="channel 3 is out of range"):
        kv.analyze_file(str(RECORDINGS[1]), channel=3)


@pytest.mark.parametrize("kwargs,error,match", [
    ({"threshold": "high"}, TypeError, "threshold"),
    ({"threshold": 1.5}, ValueError, "threshold"),
    ({"min_silence_ms": -1}, ValueError, "min_silence_ms"),
    ({"frame_size": 500}, ValueError, "frame_size"),
    ({"analysis_rate": 44100}, ValueError, "analysis_rate"),
    ({"model": 5}, TypeError, "model"),
    ({"model": "/nonexistent/model.onnx"}, ValueError, "model.onnx"),
    ({"channel": 0, "each_channel": True}, ValueError, "each_channel"),
])
def test_bad_options_name_the_argument(kwargs, error, match):
    with pytest.raises(error, match=match):
        kv.analyze_file(str(RECORDINGS[1]), **kwargs)


@pytest.mark.parametrize("result,fmt,error", [
    ({"file": "x"}, "csv", ValueError),
    ("not a dict", "csv", TypeError),
    ({}, "yaml", ValueError),
])
def test_format_result_refuses_what_is_not_an_entry(result, fmt, error):
    with pytest.raises(error):
        kv.format_result(result, fmt)


def test_a_file_cut_short_prints_its_incomplete_lines_as_the_cli(tmp_path):
    # A WAV whose header promises more frames than it holds: the results are kept and marked.
    cut = tmp_path / "cut.wav"
    cut.write_bytes((DATA / "speech_16k.wav").read_bytes()[:100000])
    result = json.loads(json.dumps(kv.analyze_file(str(cut))))
    assert result["incomplete"] == "truncated" and result["segments"][-1]["closedAtEnd"]
    for fmt in ("jsonl", "csv", "rttm", "text"):
        assert kv.format_result(result, fmt) == run_cli("-f", fmt, cut), fmt
