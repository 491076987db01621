"""Fixtures of kestrawl-vad-server's tests: the build tree's server and CLI, a real WebSocket client
(Debian's python3-websockets), and a raw socket for the clients a library would not let us be."""

import asyncio
import base64
import json
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import time
import urllib.error
import urllib.request
import wave

import pytest
import websockets

SOURCE_DIR = pathlib.Path(os.environ.get("KESTRAWL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTRAWL_BINARY_DIR", SOURCE_DIR / "build"))
SERVER = BINARY_DIR / "bin" / "kestrawl-vad-server"
CLI = BINARY_DIR / "bin" / "kestrawl-vad"
DATA = SOURCE_DIR / "tests" / "data"
MEETING = SOURCE_DIR / "samples" / "meeting_48k.wav"
# Under a sanitizer everything is slower; waits stretch with it.
SLOW = 10.0 if os.environ.get("KESTRAWL_SANITIZED") else 1.0


class Server:
    """One kestrawl-vad-server on 127.0.0.1 and a port of its own."""

    def __init__(self, *options, env=None):
        self.process = subprocess.Popen(
            [str(SERVER), "--listen", "127.0.0.1:0", "--threads", "2", *map(str, options)],
            stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
        line = self.process.stderr.readline()
        found = re.search(r"listening on (https?)://127\.0\.0\.1:(\d+)", line)
        if not found:
            self.process.kill()
            raise AssertionError(f"the server did not start: {line}{self.process.stderr.read()}")
        self.scheme = found.group(1)
        self.port = int(found.group(2))
        self.pid = self.process.pid

    @property
    def http(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    @property
    def ws(self):
        return f"{'wss' if self.scheme == 'https' else 'ws'}://127.0.0.1:{self.port}"

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops the server; its exit code and what it said on standard error."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            _, err = self.process.communicate(timeout=timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.process.kill()
            _, err = self.process.communicate()
            raise AssertionError(f"the server did not stop within {timeout} s: {err}")
        return self.process.returncode, err

    def rss_kib(self):
        for line in pathlib.Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def metric(self, name):
        """The value of one series of /metrics, e.g. 'kestrawl_vad_streams_open'."""
        text = get(self, "/metrics")[1]
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        raise AssertionError(f"no {name} in /metrics")


@pytest.fixture
def server():
    """Start servers with server(*options); each is stopped (SIGTERM, exit 0) at the end."""
    started = []

    def start(*options, **kwargs):
        s = Server(*options, **kwargs)
        started.append(s)
        return s

    yield start
    # Every server is stopped, also when one of them fails to stop cleanly.
    failures = []
    for s in started:
        try:
            code, err = s.stop()
            if code != 0:
                failures.append(f"exit {code}: {err}")
        except AssertionError as error:
            failures.append(str(error))
    assert not failures, failures


def get(server, path, headers=None, data=None, method=None):
    """(status, body text, headers) of one HTTP request."""
    request = urllib.request.Request(server.http + path, headers=headers or {}, data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=30 * SLOW) as answer:
            return answer.status, answer.read().decode(), answer.headers
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), error.headers


def read_wav(path):
    """(rate, channels, sample width, frames bytes) of a PCM WAV file."""
    with wave.open(str(path)) as w:
        return w.getframerate(), w.getnchannels(), w.getsampwidth(), w.readframes(w.getnframes())


def cli_lines(path, *options):
    """The CLI's --format jsonl lines for `path`, parsed, without the file field."""
    done = subprocess.run([str(CLI), "-q", "--format", "jsonl", *map(str, options), str(path)], capture_output=True,
                          text=True, check=True)
    return [strip_file(json.loads(line)) for line in done.stdout.splitlines()]


def strip_file(event):
    event = dict(event)
    event.pop("file", None)
    return event


async def stream_audio(url, audio, chunk_bytes, query, control=(), end=True, ssl=None):
    """Streams `audio` in messages of `chunk_bytes`; answers (lines, close code). `control`: text
    messages sent before the audio."""
    lines = []
    async with websockets.connect(f"{url}/v1/stream?{query}", max_size=None, ssl=ssl, open_timeout=30 * SLOW,
                                  close_timeout=30 * SLOW) as ws:
        async def send():
            for message in control:
                await ws.send(message)
            for at in range(0, len(audio), chunk_bytes):
                await ws.send(audio[at:at + chunk_bytes])
            if end:
                await ws.send(json.dumps({"end": True}))

        sender = asyncio.create_task(send())
        try:
            async for message in ws:
                lines.append(json.loads(message))
        except websockets.ConnectionClosed:
            pass
        await sender
    return lines, ws.close_code


def events_of(lines):
    return [strip_file(line) for line in lines if line["event"] in ("speechStarted", "speechEnded")]


class RawClient:
    """A WebSocket client on a bare socket: it can stop reading, die inside a frame or send what
    no library would."""

    def __init__(self, server, query="rate=16000", headers=(), receive_buffer=None):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=30 * SLOW)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /v1/stream?{query} HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n")
        request += "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
        self.sock.sendall(request.encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            part = self.sock.recv(4096)
            if not part:
                break
            answer += part
        self.status = int(answer.split(b" ", 2)[1]) if answer else 0
        self.rest = answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""

    @staticmethod
    def frame(payload, opcode=0x2, fin=True):
        mask = os.urandom(4)
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send(self, data):
        self.sock.sendall(data)

    def close_code(self, timeout=10):
        """Reads frames until a close frame; its code, or None when the connection just ended."""
        self.sock.settimeout(timeout * SLOW)
        data = self.rest
        try:
            while True:
                while len(data) >= 2:
                    opcode, n = data[0] & 0x0F, data[1] & 0x7F
                    at = 2
                    if n == 126:
                        if len(data) < 4:
                            break
                        n, at = struct.unpack(">H", data[2:4])[0], 4
                    elif n == 127:
                        if len(data) < 10:
                            break
                        n, at = struct.unpack(">Q", data[2:10])[0], 10
                    if len(data) < at + n:
                        break
                    payload, data = data[at:at + n], data[at + n:]
                    if opcode == 0x8:
                        return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                part = self.sock.recv(65536)
                if not part:
                    return None
                data += part
        except (ConnectionResetError, socket.timeout):
            return None

    def close(self):
        self.sock.close()


def wait_until(condition, timeout=10, what="the condition"):
    end = time.monotonic() + timeout * SLOW
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")
