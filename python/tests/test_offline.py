"""get_speech_timestamps, speech_probabilities, read_audio, save_audio and collect_chunks: the
same segments and probabilities as the CLI on the same audio."""

import csv
import io

import numpy as np
import pytest

import kestrawl_vad as kv
from conftest import DATA, RECORDINGS, cli_segments, pairs, run_child, run_cli

# (get_speech_timestamps options, the CLI's options for the same analysis)
CASES = [
    ({}, ["--min-speech-ms", "250", "--speech-pad-ms", "30"]),
    ({"min_speech_duration_ms": 0, "speech_pad_ms": 0}, []),
    ({"threshold": 0.3, "min_silence_duration_ms": 400, "speech_pad_ms": 100},
     ["--threshold", "0.3", "--min-silence-ms", "400", "--speech-pad-ms", "100", "--min-speech-ms", "250"]),
    ({"frame_size": 1024, "analysis_rate": 16000, "min_speech_duration_ms": 500},
     ["--frame-size", "1024", "--analysis-rate", "16000", "--min-speech-ms", "500", "--speech-pad-ms", "30"]),
    ({"model": "v6", "analysis_rate": 8000}, ["--model", "v6", "--analysis-rate", "8000", "--min-speech-ms", "250",
                                              "--speech-pad-ms", "30"]),
]


def file_rate(path):
    return kv.analyze_file(str(path))["sampleRate"]


@pytest.mark.parametrize("path", RECORDINGS, ids=lambda p: p.name)
@pytest.mark.parametrize("options,cli_options", CASES, ids=str)
def test_timestamps_equal_the_cli(path, options, cli_options):
    rate = file_rate(path)
    audio = kv.read_audio(path, sampling_rate=rate)
    expected, entry = cli_segments(path, *cli_options)
    assert pairs(kv.get_speech_timestamps(audio, rate, **options)) == expected
    seconds = kv.get_speech_timestamps(audio, rate, return_seconds=True, **options)
    assert pairs(seconds) == [(s["start"], s["end"]) for s in entry["segments"]]


def test_read_audio_resamples_as_the_node_does():
    # The 48 kHz file read at 16 kHz goes through the resampler the node runs inside, so the
    # 16 kHz analysis finds the CLI's 16 kHz indices exactly.
    path = DATA / "speech_48k.wav"
    audio = kv.read_audio(path, sampling_rate=16000)
    assert len(audio) == round(kv.analyze_file(str(path))["duration"] * 16000)
    _, entry = cli_segments(path)
    got = kv.get_speech_timestamps(audio, 16000, min_speech_duration_ms=0, speech_pad_ms=0)
    assert pairs(got) == [(s["startSample"], s["endSample"]) for s in entry["segments"]]


@pytest.mark.parametrize("options,cli_options", [
    ({}, []),
    ({"channel": 1}, ["--channel", "1"]),
    ({"each_channel": True}, ["--each-channel"]),
    ({"each_channel": True, "speech_pad_ms": 300}, ["--each-channel", "--speech-pad-ms", "300"]),
], ids=str)
def test_channels_equal_the_cli(stereo_file, options, cli_options):
    audio = kv.read_audio(stereo_file, sampling_rate=44100, mono=False)
    assert audio.shape[1] == 2
    options = {"min_speech_duration_ms": 0, "speech_pad_ms": 0, **options}
    got = kv.get_speech_timestamps(audio, 44100, **options)
    _, entry = cli_segments(stereo_file, *cli_options)
    expected = [{"start": s["startSampleInput"], "end": s["endSampleInput"], **(
        {"channel": s["channel"]} if "channel" in s else {})} for s in entry["segments"]]
    assert got == expected


def cli_probabilities(path, tmp_path, *options):
    table = tmp_path / "p.csv"
    run_cli("-f", "json", "--probabilities", table, *options, path)
    rows = list(csv.DictReader(io.StringIO(table.read_text())))
    return rows


@pytest.mark.parametrize("path", RECORDINGS[:3], ids=lambda p: p.name)
@pytest.mark.parametrize("options,cli_options", [({}, []), ({"frame_size": 1536}, ["--frame-size", "1536"]),
                                                 ({"model": "v6"}, ["--model", "v6"])], ids=str)
def test_probabilities_equal_the_cli(path, tmp_path, options, cli_options):
    rate = file_rate(path)
    got = kv.speech_probabilities(kv.read_audio(path, sampling_rate=rate), rate, **options)
    rows = cli_probabilities(path, tmp_path, *cli_options)
    assert got.probabilities.dtype == np.float32 and got.probabilities.shape == (len(rows),)
    # The CLI prints six decimals.
    np.testing.assert_allclose(got.probabilities, [float(r["probability"]) for r in rows], rtol=0, atol=5.1e-7)
    np.testing.assert_allclose(got.times, [float(r["time"]) for r in rows], rtol=0, atol=5.1e-7)


def test_probabilities_each_channel(stereo_file, tmp_path):
    audio = kv.read_audio(stereo_file, sampling_rate=44100, mono=False)
    got = kv.speech_probabilities(audio, 44100, each_channel=True)
    rows = cli_probabilities(stereo_file, tmp_path, "--each-channel")
    for channel in (0, 1):
        expected = [float(r["probability"]) for r in rows if r["channel"] == str(channel)]
        np.testing.assert_allclose(got.probabilities[:, channel], expected, rtol=0, atol=5.1e-7)


@pytest.fixture(scope="module")
def speech():
    return kv.read_audio(DATA / "speech_16k.wav", sampling_rate=16000)


def test_dtypes_scale_as_users_expect(speech):
    # int16 is read as the known package reads it, / 32768; float64 is the same audio.
    as_int16 = np.round(speech * 32768).clip(-32768, 32767).astype(np.int16)
    reference = kv.get_speech_timestamps(as_int16.astype(np.float32) / 32768, 16000)
    assert reference
    assert kv.get_speech_timestamps(as_int16, 16000) == reference
    assert kv.get_speech_timestamps(speech.astype(np.float64), 16000) == kv.get_speech_timestamps(speech, 16000)


def test_float32_is_read_in_place_and_views_are_handled(speech):
    assert kv._arguments.as_audio(speech) is speech
    stereo = np.stack([speech, speech * 0.5], axis=1)
    # A strided view (one channel of an interleaved array, every other frame) is copied, not refused.
    for view in (stereo[:, 1], speech[::2], np.asfortranarray(stereo)):
        assert kv.get_speech_timestamps(view, 16000) == kv.get_speech_timestamps(view.copy(order="C"), 16000)


def test_max_speech_duration_cuts_long_segments_as_the_cli(speech):
    # The node cuts them (at the last pause, if any), as for the CLI; the padded pieces stay within
    # the limit and apart. inf is the node's 30 s.
    whole = kv.get_speech_timestamps(speech, 16000)
    cut = kv.get_speech_timestamps(speech, 16000, max_speech_duration_s=1)
    assert max(t["end"] - t["start"] for t in whole) > 16000
    assert len(cut) > len(whole) and all(t["end"] - t["start"] <= 16000 for t in cut)
    assert all(a["end"] <= b["start"] for a, b in zip(cut, cut[1:]))
    expected, _ = cli_segments(DATA / "speech_16k.wav", "--max-speech-s", "1", "--min-speech-ms", "250",
                               "--speech-pad-ms", "30")
    assert pairs(cut) == expected
    assert kv.get_speech_timestamps(speech, 16000, max_speech_duration_s=float("inf")) == whole
    assert kv.get_speech_timestamps(speech, 16000, max_speech_duration_s=30) == whole


def test_empty_and_silent_audio_have_no_speech():
    for audio in (np.zeros(0, np.float32), np.zeros((0, 2), np.float32), np.zeros(16000, np.float32)):
        assert kv.get_speech_timestamps(audio, 16000) == []
    empty = kv.speech_probabilities(np.zeros(0, np.float32), 16000)
    assert empty.probabilities.shape == (0,) and empty.times.shape == (0,)


def test_non_finite_samples_count_as_silence_as_in_the_node(speech):
    # At 16 kHz nothing filters the samples before the node, which takes NaN and infinities for 0.
    broken, zeroed = speech.copy(), speech.copy()
    broken[1000:3000] = np.nan
    broken[20000:20100] = np.inf
    zeroed[1000:3000] = 0
    zeroed[20000:20100] = 0
    assert kv.get_speech_timestamps(broken, 16000) == kv.get_speech_timestamps(zeroed, 16000)
    # At other rates they pass through the resampler first; the frames they reach are silence, and
    # the speech away from them is found as before.
    at_48k = kv.read_audio(DATA / "speech_48k.wav", sampling_rate=48000)
    clean = kv.get_speech_timestamps(at_48k, 48000)
    at_48k[:480] = np.nan
    assert kv.get_speech_timestamps(at_48k, 48000) == clean
    assert np.isfinite(kv.speech_probabilities(at_48k, 48000).probabilities).all()


def test_collect_chunks_joins_the_speech(speech):
    stamps = [{"start": 100, "end": 200}, {"start": 500, "end": 510}]
    assert np.array_equal(kv.collect_chunks(stamps, speech), np.concatenate([speech[100:200], speech[500:510]]))
    stereo = np.stack([speech, -speech], axis=1)
    assert kv.collect_chunks(stamps, stereo).shape == (110, 2)
    assert kv.collect_chunks([], speech).shape == (0,)
    real = kv.get_speech_timestamps(speech, 16000)
    assert len(kv.collect_chunks(real, speech)) == sum(t["end"] - t["start"] for t in real)


@pytest.mark.parametrize("stamps,error", [
    ([{"start": 0.5, "end": 1.0}], TypeError),   # seconds
    ([{"start": 10}], TypeError),
    ([{"start": 20, "end": 10}], ValueError),
    ([{"start": 0, "end": 10 ** 9}], ValueError),
    ("0-10", TypeError),
])
def test_collect_chunks_refuses_what_is_not_sample_timestamps(speech, stamps, error):
    with pytest.raises(error):
        kv.collect_chunks(stamps, speech)


@pytest.mark.parametrize("name,rate", [("out.wav", 16000), ("out.flac", 44100), ("out.ogg", 48000)])
def test_save_audio_reads_back(tmp_path, speech, name, rate):
    path = tmp_path / name
    loud = speech.copy()
    loud[:10] = 3.0  # beyond full scale: clipped, not wrapped around
    kv.save_audio(path, loud, rate)
    back = kv.read_audio(path, sampling_rate=rate)
    assert len(back) == len(loud)
    if name != "out.ogg":  # Vorbis is lossy
        np.testing.assert_allclose(back, np.clip(loud, -1, 1), atol=1.0 / 16384)
    assert back[:10].min() > 0.99


def test_save_audio_refuses_an_unknown_extension(tmp_path, speech):
    with pytest.raises(ValueError, match="path"):
        kv.save_audio(tmp_path / "out.xyz", speech, 16000)


def test_save_audio_writes_any_length_in_any_format(tmp_path):
    # Handed 2^21 frames or more in one call, libvorbis's encoder overflows the stack (it takes a
    # buffer as long as its first input there): the interpreter died with 2.2 M frames.
    code = """if True:
        import sys, numpy as np, kestrawl_vad as kv
        frames = 2_200_000
        for name in ("long.ogg", "long.flac", "long.wav"):
            path = sys.argv[1] + "/" + name
            kv.save_audio(path, np.zeros(frames, np.float32), 8000)
            print(name, len(kv.read_audio(path, 8000)))
    """
    done = run_child(code, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["long.ogg", "2200000", "long.flac", "2200000", "long.wav", "2200000"]


def test_a_save_that_fails_midway_leaves_the_old_file_and_nothing_beside(tmp_path):
    # A full disk, made by the file size limit (write(2) fails with EFBIG once a file reaches it):
    # every format fails with OSError, the old file stays as it was and no temporary file is left.
    # libsndfile's MPEG writer ignores a failed write itself; the module does not.
    code = """if True:
        import os, resource, signal, sys, numpy as np, kestrawl_vad as kv
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        noise = (np.random.default_rng(1).standard_normal((30 * 48000, 2)) * 0.2).astype(np.float32)
        for name in ("old.wav", "old.flac", "old.ogg", "old.mp3", "old.opus"):
            path = os.path.join(sys.argv[1], name)
            with open(path, "wb") as old:
                old.write(b"my recording")
            try:
                kv.save_audio(path, noise, 48000)
                print(name, "written")
            except OSError as error:
                print(name, "OSError", "cannot write" in str(error) and name in str(error))
            with open(path, "rb") as old:
                print(name, old.read() == b"my recording", sorted(os.listdir(sys.argv[1])) == [name])
            os.remove(path)
    """
    done = run_child(code, tmp_path)
    assert done.returncode == 0, done.stderr
    for name in ("old.wav", "old.flac", "old.ogg", "old.mp3", "old.opus"):
        assert f"{name} OSError True" in done.stdout, done.stdout
        assert f"{name} True True" in done.stdout, done.stdout


def wav_samples(path):
    """The 16-bit samples of a PCM WAV file, frames x channels, as libsndfile reads them: / 32768."""
    data = path.read_bytes()
    at = 12
    while data[at:at + 4] != b"data":
        at += 8 + int.from_bytes(data[at + 4:at + 8], "little")
    channels = int.from_bytes(data[22:24], "little")
    size = int.from_bytes(data[at + 4:at + 8], "little")
    body = data[at + 8:at + 8 + size]
    body = body[: len(body) // (2 * channels) * 2 * channels]
    return (np.frombuffer(body, "<i2").astype(np.float32) / np.float32(32768)).reshape(-1, channels), at + 8


@pytest.fixture(scope="module")
def long_stereo(tmp_path_factory):
    """100 s of 48 kHz stereo PCM WAV: long enough to be decoded in parts."""
    rng = np.random.default_rng(7)
    frames = 100 * 48000 + 1234
    path = tmp_path_factory.mktemp("long") / "long.wav"
    kv.save_audio(path, (rng.standard_normal((frames, 2)) * 0.2).astype(np.float32), 48000)
    return path, frames


def test_long_files_decoded_in_parts_equal_one_read(long_stereo):
    path, frames = long_stereo
    samples, _ = wav_samples(path)
    assert samples.shape == (frames, 2)
    assert np.array_equal(kv.read_audio(path, sampling_rate=48000, mono=False), samples)
    assert np.array_equal(kv.read_audio(path, sampling_rate=48000, channel=1), samples[:, 1])
    # The mix as AudioSource makes it: the float sum times 1 / channels.
    mix = (samples[:, 0] + samples[:, 1]) * np.float32(0.5)
    assert np.array_equal(kv.read_audio(path, sampling_rate=48000), mix)


@pytest.mark.parametrize("kept", [3_000_000, 4_500_000], ids=["one-part", "in-slices"])
def test_a_file_shorter_than_its_header_gives_what_it_holds(long_stereo, tmp_path, kept):
    path, frames = long_stereo
    samples, header = wav_samples(path)
    cut = tmp_path / "cut.wav"
    cut.write_bytes(path.read_bytes()[: header + kept * 4 + 2])  # and half a frame
    # Said, with what arrived: read at once or decoded in slices (48 kHz), or resampled (16 kHz).
    with pytest.warns(kv.AudioWarning, match=rf"read only in part: its header promises \d+ frames "
                                             rf"\(100\.026 s\), only {kept} frames \({kept / 48000:.3f} s\) arrived"):
        assert np.array_equal(kv.read_audio(cut, sampling_rate=48000, channel=0), samples[:kept, 0])
    with pytest.warns(kv.AudioWarning, match=rf"only {kept} frames.*returns the {kept // 3} frames at 16000 Hz"):
        assert len(kv.read_audio(cut, sampling_rate=16000)) == kept // 3


def test_long_files_are_decoded_on_no_more_threads_than_the_cpus_the_process_may_use(long_stereo):
    # Pinned to one CPU (taskset, a container's cpuset), slices on several threads would only take
    # turns on it: the read makes no thread of its own. A watcher counts the process's threads
    # while the reads run (they release the GIL).
    code = """if True:
        import os, sys, threading, kestrawl_vad as kv
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        baseline = len(os.listdir("/proc/self/task")) + 1  # and the watcher
        most, reading = [0], [True]
        def watch():
            while reading[0]:
                most[0] = max(most[0], len(os.listdir("/proc/self/task")))
        watcher = threading.Thread(target=watch)
        watcher.start()
        for _ in range(10):
            kv.read_audio(sys.argv[1], sampling_rate=48000, mono=False)
        reading[0] = False
        watcher.join()
        print(most[0] - baseline)
    """
    done = run_child(code, long_stereo[0])
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0"], done.stdout


def test_a_whole_file_reads_without_a_warning(long_stereo):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert kv.read_audio(long_stereo[0], sampling_rate=48000, mono=False).shape == (long_stereo[1], 2)
