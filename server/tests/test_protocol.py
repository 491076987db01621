"""kestrawl-vad-server through a real client: every message type, close code and HTTP error, and the
events against the CLI's jsonl for the same audio."""

import asyncio
import json
import re
import signal
import socket
import ssl
import struct
import subprocess
import time
import urllib.request

import numpy as np
import pytest
import websockets

from conftest import (CLI, DATA, MEETING, SERVER, SLOW, RawClient, cli_lines, events_of, get, read_wav, stream_audio,
                      wait_until)


def write_wav(path, rate, pcm16, format_tag=1, width=2, data=None):
    """A mono WAV file: PCM 16-bit, or (format_tag 7) G.711 mu-law bytes."""
    payload = data if data is not None else pcm16
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(payload), b"WAVE", b"fmt ", 16, format_tag, 1, rate,
                         rate * width, width, 8 * width, b"data", len(payload))
    path.write_bytes(header + payload)
    return path


def to_mulaw(samples):
    """G.711 mu-law codes of 16-bit samples."""
    value = samples.astype(np.int32)
    sign = (value < 0).astype(np.int32) << 7
    magnitude = np.minimum(np.abs(value), 32635) + 0x84
    exponent = np.clip(np.floor(np.log2(magnitude)).astype(np.int32) - 7, 0, 7)
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return (~(sign | (exponent << 4) | mantissa) & 0xFF).astype(np.uint8).tobytes()


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """Telephone to studio rates: 8, 16, 44.1 and 48 kHz as s16le, and mu-law at 8 kHz."""
    folder = tmp_path_factory.mktemp("audio")
    rate, _, _, frames = read_wav(DATA / "speech_48k.wav")
    samples = np.frombuffer(frames, dtype="<i2").astype(np.float64)
    at = np.arange(int(len(samples) * 44100 / 48000)) * (48000 / 44100)
    resampled = np.interp(at, np.arange(len(samples)), samples).round().astype("<i2").tobytes()
    _, _, _, eight = read_wav(DATA / "speech_8k.wav")
    mulaw = to_mulaw(np.frombuffer(eight, dtype="<i2"))
    return {
        "8k": DATA / "speech_8k.wav",
        "16k": DATA / "speech_16k.wav",
        "44k": write_wav(folder / "speech_44k.wav", 44100, resampled),
        "48k": MEETING,
        "mulaw": write_wav(folder / "speech_mulaw_8k.wav", 8000, None, format_tag=7, width=1, data=mulaw),
    }


def wav_payload(path):
    """(rate, the data chunk's bytes) of a mono WAV, PCM or mu-law."""
    raw = path.read_bytes()
    rate = struct.unpack("<I", raw[24:28])[0]
    at = raw.index(b"data") + 8
    return rate, raw[at:]


AGREEMENT = [
    # recording, stream format, bytes per message (odd ones split samples), query, the CLI's options
    ("8k", "s16le", 320, "", []),
    ("16k", "s16le", 640, "", []),
    ("16k", "s16le", 333, "", []),
    ("44k", "s16le", 1764, "", []),
    ("48k", "s16le", 1920, "", []),
    ("48k", "s16le", 4097, "&speech_pad_ms=150&min_speech_ms=600",
     ["--speech-pad-ms", "150", "--min-speech-ms", "600"]),
    ("48k", "s16le", 1920, "&threshold=0.7&min_silence_ms=300&frame_size=1024",
     ["--threshold", "0.7", "--min-silence-ms", "300", "--frame-size", "1024"]),
    # Long speech cut by the segment limit without a pause: segments that go on ("continued").
    ("48k", "s16le", 1920, "&max_speech_s=2&threshold=0.2&min_silence_ms=2000",
     ["--max-speech-s", "2", "--threshold", "0.2", "--min-silence-ms", "2000"]),
    ("16k", "s16le", 640, "&model=v6", ["--model", "v6"]),
    ("16k", "s16le", 640, "&analysis_rate=8000", ["--analysis-rate", "8000"]),
    ("mulaw", "mulaw", 160, "", []),
    ("mulaw", "mulaw", 77, "", []),
]


@pytest.mark.parametrize("name,fmt,chunk,query,options", AGREEMENT)
def test_events_are_the_clis_jsonl(server, recordings, name, fmt, chunk, query, options):
    s = server()
    rate, payload = wav_payload(recordings[name])
    lines, code = asyncio.run(stream_audio(s.ws, payload, chunk, f"rate={rate}&format={fmt}{query}"))
    assert code == 1000
    assert events_of(lines) == cli_lines(recordings[name], *options)
    end = lines[-1]
    assert end["event"] == "end" and end["complete"] is True
    assert end["frames"] == len(payload) // (1 if fmt == "mulaw" else 2)
    assert end["segments"] == sum(1 for e in lines if e["event"] == "speechEnded")
    # Every line of a stream names it.
    assert len({line["file"] for line in lines}) == 1


def test_float_and_interleaved_channels_as_the_cli_mixes_them(server, tmp_path):
    s = server()
    rate, _, _, frames = read_wav(DATA / "speech_16k.wav")
    mono = np.frombuffer(frames, dtype="<i2").astype(np.float32) / 32768.0
    stereo = np.stack([mono, 0.25 * mono], axis=1).astype("<f4")
    path = tmp_path / "stereo.wav"
    import wave
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((stereo * 32768.0).round().clip(-32768, 32767).astype("<i2").tobytes())
    pcm = np.frombuffer(read_wav(path)[3], dtype="<i2").astype("<f4") / 32768.0
    lines, code = asyncio.run(stream_audio(s.ws, pcm.astype("<f4").tobytes(), 2562,
                                           f"rate={rate}&format=f32le&channels=2"))
    assert code == 1000
    assert events_of(lines) == cli_lines(path)


def test_events_leave_as_soon_as_decided(server):
    """The first speechStarted arrives while the audio is still being sent, not at the end."""
    s = server()
    rate, _, _, frames = read_wav(MEETING)

    async def run():
        async with websockets.connect(f"{s.ws}/v1/stream?rate={rate}") as ws:
            chunk = rate * 2 // 50
            for at in range(0, len(frames), chunk):
                await ws.send(frames[at:at + chunk])
                try:
                    message = await asyncio.wait_for(ws.recv(), timeout=0.001)
                    return at // 2, json.loads(message)
                except asyncio.TimeoutError:
                    pass
            return None, None

    sent, first = asyncio.run(run())
    assert first is not None and first["event"] == "speechStarted"
    # Decided within a second of its start (the audio went on for 19 s after).
    assert sent - first["startSampleInput"] < rate


def test_control_messages(server):
    s = server()
    rate, _, _, frames = read_wav(MEETING)
    chunk = rate * 2 // 50
    # A threshold sent before the audio is the query's threshold.
    lines, code = asyncio.run(stream_audio(s.ws, frames, chunk, f"rate={rate}",
                                           control=[json.dumps({"threshold": 0.8, "min_silence_ms": 400})]))
    assert code == 1000
    assert events_of(lines) == cli_lines(MEETING, "--threshold", "0.8", "--min-silence-ms", "400")
    # Refused values and unknown keys: an error line each, and the stream goes on unchanged.
    refused = [{"threshold": 1.5}, {"threshold": "high"}, {"min_silence_ms": -1}, {"min_silence_ms": 2.5},
               {"volume": 3}, {"end": False}]
    lines, code = asyncio.run(stream_audio(s.ws, frames, chunk, f"rate={rate}",
                                           control=[json.dumps(m) for m in refused]))
    assert code == 1000
    errors = [line for line in lines if line["event"] == "error"]
    assert [e["parameter"] for e in errors] == ["threshold", "threshold", "min_silence_ms", "min_silence_ms",
                                                "volume", "end"]
    assert errors[0]["value"] == 1.5 and "0 to 1" in errors[0]["error"]
    assert events_of(lines) == cli_lines(MEETING)


def test_a_change_applies_from_the_next_frame(server):
    """threshold 1 halfway: no segment starts after the change."""
    s = server()
    rate, _, _, frames = read_wav(MEETING)
    half = len(frames) // 2 // 2 * 2

    async def run():
        lines = []
        async with websockets.connect(f"{s.ws}/v1/stream?rate={rate}") as ws:
            chunk = rate * 2 // 50
            for at in range(0, half, chunk):
                await ws.send(frames[at:min(at + chunk, half)])
            await ws.send(json.dumps({"threshold": 1.0}))
            for at in range(half, len(frames), chunk):
                await ws.send(frames[at:at + chunk])
            await ws.send(json.dumps({"end": True}))
            async for message in ws:
                lines.append(json.loads(message))
        return lines

    lines = asyncio.run(run())
    starts = [e["startSampleInput"] for e in lines if e["event"] == "speechStarted"]
    assert starts and max(starts) < half // 2
    assert lines[-1]["event"] == "end"


@pytest.mark.parametrize("text", ["not json", "[1, 2]", "42", "{\"threshold\": 0.5"])
def test_text_that_is_no_control_message_closes_with_1007(server, text):
    s = server()
    lines, code = asyncio.run(stream_audio(s.ws, b"", 1, "rate=16000", control=[text], end=False))
    assert code == 1007 and lines == []


def test_a_close_ends_the_stream_and_frees_it(server):
    s = server()

    async def run():
        async with websockets.connect(f"{s.ws}/v1/stream?rate=16000") as ws:
            await ws.send(bytes(6400))
            assert s.metric("kestrawl_vad_streams_open") == 1
        # The client closed without {"end": true}.

    asyncio.run(run())
    wait_until(lambda: s.metric("kestrawl_vad_streams_open") == 0, what="the stream to close")
    assert s.metric("kestrawl_vad_streams_total") == 1


BAD_QUERIES = [
    # query, the parameter named, its value as named
    ("", "rate", ""),
    ("rate=abc", "rate", "abc"),
    ("rate=0", "rate", "0"),
    ("rate=7999", "rate", "7999"),
    ("rate=768001", "rate", "768001"),
    ("rate=16000&format=s24le", "format", "s24le"),
    ("rate=16000&channels=0", "channels", "0"),
    ("rate=16000&channels=257", "channels", "257"),
    ("rate=16000&threshold=1.5", "threshold", "1.5"),
    ("rate=16000&threshold=nan", "threshold", "nan"),
    ("rate=16000&threshold=%2B0.5", "threshold", "+0.5"),
    ("rate=16000&min_silence_ms=-1", "min_silence_ms", "-1"),
    ("rate=16000&min_speech_ms=3600001", "min_speech_ms", "3600001"),
    ("rate=16000&speech_pad_ms=20000", "speech_pad_ms", "20000"),
    ("rate=16000&max_speech_s=0.5", "max_speech_s", "0.5"),
    ("rate=16000&frame_size=256", "frame_size", "256"),
    ("rate=16000&analysis_rate=22050", "analysis_rate", "22050"),
    ("rate=16000&model=/etc/passwd", "model", "/etc/passwd"),
    ("rate=16000&model=v7", "model", "v7"),
    ("rate=16000&id=a%20b", "id", "a b"),
    ("rate=16000&colour=red", "colour", "red"),
    ("rate=16000&rate=8000", "rate", "8000"),
    ("rate=16000&threshold", "threshold", ""),
    ("rate=16000&threshold=%zz", "threshold", "threshold=%zz"),
]


@pytest.mark.parametrize("query,parameter,value", BAD_QUERIES)
def test_bad_query_values_get_400_naming_them(server, query, parameter, value):
    s = server()
    client = RawClient(s, query)
    body = client.rest.decode(errors="replace")
    client.close()
    assert client.status == 400
    answer = json.loads(body)
    assert answer["parameter"] == parameter and answer["value"] == value
    assert parameter in answer["error"]


def test_http_answers(server):
    s = server()
    assert get(s, "/healthz")[:2] == (200, "ok\n")
    status, text, headers = get(s, "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    for name in ["kestrawl_vad_streams_open", "kestrawl_vad_streams_total", "kestrawl_vad_frames_total",
                 "kestrawl_vad_events_total{event=\"speechStarted\"}", "kestrawl_vad_event_delay_seconds_bucket",
                 "kestrawl_vad_refusals_total{reason=\"bad_query\"}", "kestrawl_vad_bytes_in_total"]:
        assert name in text
    status, page, headers = get(s, "/")
    assert status == 200 and "AudioWorklet" in page and "uPlot" in page
    assert get(s, "/nowhere")[0] == 404
    assert get(s, "/healthz", data=b"x", method="POST")[0] == 405
    assert get(s, "/v1/segments")[0] == 405
    assert get(s, "/v1/stream?rate=16000")[0] == 426
    assert get(s, "/", headers={"X-Big": "a" * 20000})[0] == 431
    assert get(s, "/metrics", data=b"x" * 70000, method="POST")[0] in (405, 413)


def test_segments_of_a_posted_file_are_the_clis_json(server, tmp_path):
    s = server("--max-body-bytes", 4 * 1024 * 1024)
    for options, query in [([], ""), (["--speech-pad-ms", "100", "--min-speech-ms", "500"],
                                      "?speech_pad_ms=100&min_speech_ms=500&id=call-7")]:
        status, body, _ = get(s, "/v1/segments" + query, data=MEETING.read_bytes(), method="POST")
        assert status == 200, body
        mine = json.loads(body)
        cli = json.loads(subprocess.run([str(CLI), "-q", "--format", "json", *options, str(MEETING)],
                                        capture_output=True, text=True, check=True).stdout)
        if query:
            assert mine["file"] == "call-7"
        mine.pop("file")
        cli.pop("file")
        assert mine == cli
    # Headerless PCM with a rate, as --raw-rate reads it.
    rate, _, _, frames = read_wav(DATA / "speech_16k.wav")
    status, body, _ = get(s, f"/v1/segments?rate={rate}&format=s16le", data=frames, method="POST")
    assert status == 200 and len(json.loads(body)["segments"]) == len(
        [e for e in cli_lines(DATA / "speech_16k.wav") if e["event"] == "speechEnded"])
    assert get(s, "/v1/segments", data=b"this is not audio at all" * 100, method="POST")[0] == 422
    # A header that claims 1 Hz would make 64 KiB of samples a day of audio at 16 kHz.
    status, body, _ = get(s, "/v1/segments", data=slow_wav(tmp_path),
                          method="POST")
    assert status == 422 and "8000 Hz" in body
    assert get(s, "/v1/segments?rate=8000&format=mulaw", data=b"\0" * 100, method="POST")[0] == 400
    # No room for the file's temporary copy: the server says so, and goes on.
    roomless = server(env={"TMPDIR": str(tmp_path / "missing")})
    status, body, _ = get(roomless, "/v1/segments", data=MEETING.read_bytes(), method="POST")
    assert status == 507 and "cannot hold the file" in json.loads(body)["error"]
    assert get(roomless, "/healthz")[0] == 200
    small = server("--max-body-bytes", 2048)
    status, body, _ = get(small, "/v1/segments", data=MEETING.read_bytes()[:100000], method="POST")
    assert status == 413 and "2048" in body


def slow_wav(tmp_path):
    return write_wav(tmp_path / "slow.wav", 1, bytes(65536)).read_bytes()


def test_tokens(server, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("# the clients\nsecret-one\n\n  secret+two  \n")
    s = server("--token-file", tokens)
    assert get(s, "/healthz")[0] == 200  # the checks need no token
    for query, headers, status in [
        ("rate=16000", [], 401),
        ("rate=16000&token=wrong", [], 401),
        ("rate=16000", [("Authorization", "Bearer secret-on")], 401),
        ("rate=16000", [("Authorization", "Basic c2VjcmV0LW9uZQ==")], 401),
        ("rate=16000", [("Authorization", "Bearer secret-one")], 101),
        ("rate=16000&token=secret%2Btwo", [], 101),
        ("rate=16000&token=secret-one", [("Authorization", "Bearer wrong")], 401),
        # A bad query with no token says nothing of the query.
        ("rate=abc", [], 401),
    ]:
        client = RawClient(s, query, headers)
        client.close()
        assert client.status == status, (query, headers)
        if status == 401:
            assert b"secret" not in client.rest
    assert get(s, "/v1/segments", data=b"x" * 100, method="POST")[0] == 401
    assert get(s, "/v1/segments", data=b"x" * 100, method="POST",
               headers={"Authorization": "Bearer secret-one"})[0] == 422
    code, err = s.stop()
    assert code == 0 and "secret" not in err


def test_origins(server):
    s = server()
    for origin, status in [(None, 101), (f"http://127.0.0.1:{s.port}", 101), ("http://evil.example", 403),
                           (f"https://127.0.0.1:{s.port}", 403), (f"http://127.0.0.1:{s.port + 1}", 403)]:
        client = RawClient(s, "rate=16000", [("Origin", origin)] if origin else [])
        client.close()
        assert client.status == status, origin
    listed = server("--allow-origin", "https://app.example", "--allow-origin", "http://other.example:8080")
    for origin, status in [("https://app.example", 101), ("http://other.example:8080", 101),
                           (f"http://127.0.0.1:{listed.port}", 403), ("https://app.example.evil", 403)]:
        client = RawClient(listed, "rate=16000", [("Origin", origin)])
        client.close()
        assert client.status == status, origin


def test_close_codes_of_the_limits(server):
    # 1009: a message over --max-message-bytes.
    s = server("--max-message-bytes", 2048, "--max-streams", 2, "--idle-timeout-s", 1)
    client = RawClient(s)
    client.send(RawClient.frame(bytes(4096)))
    assert client.close_code() == 1009
    client.close()
    # 1013: more streams than --max-streams.
    first, second = RawClient(s), RawClient(s)
    third = RawClient(s)
    assert third.status == 101 and third.close_code() == 1013
    # 1008: nothing sent for the idle timeout.
    assert first.close_code(timeout=5) == 1008
    for c in (first, second, third):
        c.close()
    wait_until(lambda: s.metric("kestrawl_vad_streams_open") == 0, what="the streams to close")
    assert s.metric('kestrawl_vad_refusals_total{reason="server_full"}') == 1
    assert s.metric('kestrawl_vad_refusals_total{reason="message_too_big"}') == 1
    assert s.metric('kestrawl_vad_refusals_total{reason="idle"}') == 2


def test_a_client_that_does_not_read_is_cut_off(server):
    """The events of a client that never reads pile up to --max-queued-bytes, then 1008 and the
    connection goes; the server's memory stays bounded."""
    s = server("--max-queued-bytes", 8192)
    client = RawClient(s, "rate=16000&probabilities=true", receive_buffer=4096)
    _, _, _, frames = read_wav(DATA / "speech_16k.wav")
    before = s.rss_kib()
    # 200 s of audio at engine speed in 20 ms messages: a probabilities line for nearly every
    # message, about 400 KB that nobody reads.
    message = b"".join(RawClient.frame(frames[at:at + 640]) for at in range(0, len(frames) - 640, 640))
    try:
        for _ in range(37):
            client.send(message)
    except (BrokenPipeError, ConnectionResetError):
        pass
    wait_until(lambda: s.metric('kestrawl_vad_refusals_total{reason="not_reading"}') == 1, what="the cut")
    wait_until(lambda: s.metric("kestrawl_vad_streams_open") == 0, what="the stream to close")
    assert s.rss_kib() - before < 32 * 1024
    client.close()


def test_clients_that_die_mid_message(server):
    s = server()
    for cut in [1, 2, 6, 100]:
        client = RawClient(s)
        client.send(RawClient.frame(bytes(640))[:cut])
        client.close()
    client = RawClient(s)
    client.send(RawClient.frame(bytes(640)) + RawClient.frame(b"", opcode=0x0, fin=False)[:3])
    client.close()
    # Not WebSocket at all, and a header that never ends.
    raw = socket.create_connection(("127.0.0.1", s.port))
    raw.sendall(b"\x16\x03\x01garbage\r\n\r\n")
    raw.close()
    raw = socket.create_connection(("127.0.0.1", s.port))
    raw.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    raw.close()
    wait_until(lambda: s.metric("kestrawl_vad_streams_open") == 0, what="the streams to close")
    assert get(s, "/healthz")[0] == 200


def test_a_file_in_analysis_at_sigterm_gets_its_answer(server, tmp_path):
    """A posted file that is still being analysed when the server is told to stop gets its whole
    answer before the server exits."""
    s = server("--drain-s", 300)  # the drain's deadline would cut the analysis short
    rate, seconds = 8000, int(3600 / SLOW)
    # An hour of quiet noise (less under a sanitizer, which is that much slower): analysing it takes
    # a good part of a second, long after the signal.
    noise = (np.random.default_rng(3).normal(0, 300, rate * seconds)).astype("<i2").tobytes()
    body = write_wav(tmp_path / "hour.wav", rate, noise).read_bytes()
    raw = socket.create_connection(("127.0.0.1", s.port), timeout=60 * SLOW)
    raw.sendall(f"POST /v1/segments HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                + body)
    s.process.send_signal(signal.SIGTERM)
    answer = b""
    while part := raw.recv(65536):
        answer += part
    raw.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
    result = json.loads(answer.split(b"\r\n\r\n", 1)[1])
    assert result["complete"] is True and result["duration"] == seconds
    code, err = s.stop()
    assert code == 0, err


def test_drain_on_sigterm(server):
    """SIGTERM: /healthz 503, new streams refused, the open one ends at --drain-s with its final
    events, an end line marked interrupted and 1001; exit 0."""
    s = server("--drain-s", 1.5)
    rate, _, _, frames = read_wav(MEETING)

    async def run():
        lines = []
        async with websockets.connect(f"{s.ws}/v1/stream?rate={rate}") as ws:
            # Up to the middle of the first segment, so a segment is open when the drain ends it.
            for at in range(0, rate * 2 * 2, 3840):
                await ws.send(frames[at:at + 3840])
            await asyncio.sleep(0.2)
            s.process.send_signal(signal.SIGTERM)
            await asyncio.sleep(0.3)
            assert get(s, "/healthz")[:2] == (503, "draining\n")
            refused = RawClient(s)
            refused.close()
            assert refused.status == 503
            try:
                async for message in ws:
                    lines.append(json.loads(message))
            except websockets.ConnectionClosed:
                pass
        return lines, ws.close_code

    lines, code = asyncio.run(run())
    assert code == 1001
    assert [e["event"] for e in lines] == ["speechStarted", "speechEnded", "end"]
    assert lines[1]["closedAtEnd"] is True
    assert lines[-1]["complete"] is False and lines[-1]["incomplete"] == "interrupted"
    code, err = s.stop()
    assert code == 0, err


def test_tls(server, tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                           str(cert), "-days", "1", "-subj", "/CN=127.0.0.1"], capture_output=True)
    if made.returncode != 0:
        pytest.skip("no openssl command to make a certificate")
    s = server("--tls-cert", cert, "--tls-key", key)
    context = ssl.create_default_context(cafile=str(cert))
    context.check_hostname = False
    rate, _, _, frames = read_wav(DATA / "speech_16k.wav")
    lines, code = asyncio.run(stream_audio(s.ws, frames, 640, f"rate={rate}", ssl=context))
    assert code == 1000 and events_of(lines) == cli_lines(DATA / "speech_16k.wav")
    # Plain HTTP to the TLS port gets no answer.
    raw = socket.create_connection(("127.0.0.1", s.port), timeout=5)
    raw.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    assert b"200" not in raw.recv(1024)
    raw.close()


@pytest.mark.parametrize("listen", [
    "localhost:8765",   # a name: it can stand for several addresses, or another one tomorrow
    ":8765",            # no address: every interface only when asked for by name
    "::1:8765",         # IPv6 without its brackets
    "[127.0.0.1]:8765", # brackets around IPv4
    "[::1:8765",
    "127.0.0.1:65536",
    "127.0.0.1",
])
def test_listen_refuses_what_is_not_an_address_and_port(listen):
    done = subprocess.run([str(SERVER), "--listen", listen, "-q"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and f"--listen {listen}:" in done.stderr, done.stderr


@pytest.mark.parametrize("arguments", [["--threads", "0"], ["--max-streams", "x"], ["--bogus"]])
def test_usage_errors_exit_2(arguments):
    done = subprocess.run([str(SERVER), "--listen", "127.0.0.1:0", "-q", *arguments], capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 2 and "Run with --help" in done.stderr, (done.returncode, done.stderr)


@pytest.mark.parametrize("option", ["--idle-timeout-s", "--drain-s"])
def test_seconds_must_be_numbers(option):
    done = subprocess.run([str(SERVER), "--listen", "127.0.0.1:0", "-q", option, "nan"], capture_output=True,
                          text=True, timeout=10)
    assert done.returncode == 2 and f"{option} nan: not a number" in done.stderr, done.stderr


def test_listen_on_ipv6_loopback():
    process = subprocess.Popen([str(SERVER), "--listen", "[::1]:0", "--threads", "1"], stderr=subprocess.PIPE,
                               text=True)
    try:
        found = re.search(r"listening on http://\[::1\]:(\d+)", process.stderr.readline())
        assert found
        with urllib.request.urlopen(f"http://[::1]:{found.group(1)}/healthz", timeout=30 * SLOW) as answer:
            assert (answer.status, answer.read().strip()) == (200, b"ok")
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0
