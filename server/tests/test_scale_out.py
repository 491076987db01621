"""Two servers behind HAProxy on 127.0.0.1 (the configuration docs/server.md gives), one drained
with SIGTERM in the middle of a run: new streams go to the other, every open stream gets its
final events."""

import asyncio
import json
import shutil
import signal
import socket
import subprocess
import time

import pytest
import websockets

from conftest import MEETING, get, read_wav, strip_file, wait_until

CONFIG = """
global
    maxconn 4096
defaults
    mode http
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    timeout tunnel 1h
    # A stream request that meets a draining server (503) or a closed one goes to another.
    retries 3
    retry-on conn-failure empty-response 503
    option redispatch 1
frontend vad
    bind 127.0.0.1:{port}
    default_backend vad_servers
backend vad_servers
    balance leastconn
    option httpchk GET /healthz
    http-check expect status 200
    default-server inter 200ms fall 1 rise 2
{servers}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def haproxy(tmp_path):
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is missing: scripts/setup installs it (Debian package haproxy)")
    started = []

    def start(ports):
        port = free_port()
        servers = "\n".join(f"    server s{i} 127.0.0.1:{p} check" for i, p in enumerate(ports))
        config = tmp_path / "haproxy.cfg"
        config.write_text(CONFIG.format(port=port, servers=servers))
        process = subprocess.Popen(["haproxy", "-db", "-f", str(config)], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        started.append(process)
        return port

    yield start
    for process in started:
        process.terminate()
        process.wait(timeout=10)


async def run_stream(url, frames, rate, chunks, pause):
    """Sends `chunks` 20 ms chunks of `frames` in real time, then {"end": true}; the lines."""
    lines = []
    async with websockets.connect(url) as ws:
        async def reader():
            async for message in ws:
                lines.append(json.loads(message))

        reading = asyncio.create_task(reader())
        step = rate * 2 // 50
        for c in range(chunks):
            await ws.send(frames[c * step:(c + 1) * step])
            await asyncio.sleep(pause)
        await ws.send(json.dumps({"end": True}))
        await reading
    return lines, ws.close_code


def test_drain_behind_haproxy(server, haproxy):
    a, b = server("--drain-s", 30), server("--drain-s", 30)
    port = haproxy([a.port, b.port])
    wait_until(lambda: get_status(port) == 200, timeout=10, what="haproxy")
    rate, _, _, frames = read_wav(MEETING)
    url = f"ws://127.0.0.1:{port}/v1/stream?rate={rate}"
    # What one of the open streams must get: the same audio straight to a server.
    reference, _ = asyncio.run(run_stream(f"{b.ws}/v1/stream?rate={rate}", frames, rate, 200, 0.0))
    assert reference[-1]["event"] == "end"
    expected = [strip_file(line) for line in reference]

    async def scenario():
        # Six streams over four seconds of audio each, spread over both servers.
        open_streams = [asyncio.create_task(run_stream(url, frames, rate, 200, 0.02)) for _ in range(6)]
        await asyncio.sleep(1.0)
        opened_on_a = a.metric("kestrawl_vad_streams_open")
        assert opened_on_a > 0 and b.metric("kestrawl_vad_streams_open") > 0
        a.process.send_signal(signal.SIGTERM)
        # New streams right after the signal (before haproxy's check has seen it: a 503 retried on
        # b) and later: all on b.
        late = [asyncio.create_task(run_stream(url, frames, rate, 10, 0.0)) for _ in range(4)]
        await asyncio.sleep(0.8)
        late += [asyncio.create_task(run_stream(url, frames, rate, 10, 0.0)) for _ in range(4)]
        await asyncio.sleep(0.5)
        total_a = a.metric("kestrawl_vad_streams_total")  # a still drains its open streams
        results = await asyncio.gather(*open_streams, *late)
        return opened_on_a, total_a, results

    opened_on_a, total_a, results = asyncio.run(scenario())
    for lines, code in results:
        assert code == 1000
        assert lines[-1]["event"] == "end" and lines[-1]["complete"] is True
    # The streams open across the drain got every event and their end line.
    for lines, _ in results[:6]:
        assert [strip_file(line) for line in lines] == expected
    # a drained: it took no stream after the signal, ended when its last one did, and exited 0.
    code, err = a.stop(timeout=20)
    assert code == 0, err
    assert b.metric("kestrawl_vad_streams_total") == 1 + 6 - opened_on_a + 8
    assert total_a == opened_on_a


def get_status(port):
    class Target:
        http = f"http://127.0.0.1:{port}"
    try:
        return get(Target, "/healthz")[0]
    except OSError:
        return 0
