"""The page at GET / in headless chromium with a fake microphone playing a recording: it streams
it to the server and shows the events, which equal the CLI's on that file within a frame."""

import asyncio
import json
import os
import re
import shutil
import subprocess
import time
import urllib.request

import pytest
import websockets

from conftest import DATA, SLOW, cli_lines

FRAME = 512  # 16 kHz samples


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    return None


async def evaluate(debugger, expression):
    async with websockets.connect(debugger, max_size=None) as cdp:
        await cdp.send(json.dumps({"id": 1, "method": "Runtime.evaluate",
                                   "params": {"expression": expression, "returnByValue": True}}))
        while True:
            answer = json.loads(await cdp.recv())
            if answer.get("id") == 1:
                return answer["result"]["result"].get("value")


def test_the_page_streams_the_microphone(server, tmp_path):
    browser = chromium()
    if not browser:
        pytest.skip("chromium is missing: scripts/setup installs it (Debian package chromium)")
    s = server()
    recording = DATA / "speech_48k.wav"
    seconds = 5.44
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={tmp_path / 'profile'}",
             "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
             f"--use-file-for-fake-audio-capture={recording}", "--autoplay-policy=no-user-gesture-required",
             "--remote-debugging-port=0"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium refuses to start as root otherwise
    page = f"{s.http}/?autostart=1&seconds={seconds}"
    process = subprocess.Popen([browser, *flags, page], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.monotonic() + 30 * SLOW
        while port is None and time.monotonic() < deadline:
            line = process.stderr.readline()
            found = re.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
            if found:
                port = int(found.group(1))
        assert port, "chromium gave no DevTools port"
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        debugger = next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")
        status = None
        while time.monotonic() < deadline + seconds:
            status = asyncio.run(evaluate(debugger, "document.body.dataset.status"))
            if status in ("ended", "error"):
                break
            time.sleep(0.2)
        text = asyncio.run(evaluate(debugger, "document.getElementById('status').textContent"))
        assert status == "ended", text
        lines = [json.loads(line) for line in asyncio.run(evaluate(debugger, "window.kestrawlLines"))]
        drawn = asyncio.run(evaluate(debugger, "document.querySelectorAll('#events .line').length"))
    finally:
        process.terminate()
        process.wait(timeout=10)
    events = [line for line in lines if line["event"] in ("speechStarted", "speechEnded")]
    expected = cli_lines(recording)
    assert [e["event"] for e in events] == [e["event"] for e in expected]
    for mine, theirs in zip(events, expected):
        # The capture starts a few milliseconds before the page's tap hears it.
        assert abs(mine["startSample"] - theirs["startSample"]) <= FRAME, (mine, theirs)
        if mine["event"] == "speechEnded":
            assert abs(mine["endSample"] - theirs["endSample"]) <= FRAME, (mine, theirs)
    # The probability strip had its data, and the events their rows.
    assert any(line["event"] == "probabilities" for line in lines)
    assert drawn == len(events) + 1  # and the end line
