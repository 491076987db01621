"""10,000 streams opened and closed: the server's memory and descriptors do not grow."""

import asyncio
import json

import websockets

from conftest import wait_until

CYCLES = 10000
WARM_UP = 1000
CONCURRENT = 8


async def cycles(url, count):
    """`count` streams, CONCURRENT at a time: half end with {"end": true} and read to the close,
    half just close."""
    async def one(i):
        async with websockets.connect(f"{url}/v1/stream?rate=16000") as ws:
            await ws.send(bytes(640))
            if i % 2:
                await ws.send(json.dumps({"end": True}))
                async for _ in ws:
                    pass

    async def worker(w):
        for i in range(w, count, CONCURRENT):
            await one(i)

    await asyncio.gather(*(worker(w) for w in range(CONCURRENT)))


def test_connect_close_cycles_do_not_grow(server):
    s = server()
    asyncio.run(cycles(s.ws, WARM_UP))
    wait_until(lambda: s.metric("kestrawl_vad_streams_open") == 0, what="the warm-up's streams to close")
    rss, descriptors = s.rss_kib(), s.descriptors()
    asyncio.run(cycles(s.ws, CYCLES))
    wait_until(lambda: s.metric("kestrawl_vad_streams_open") == 0, what="the streams to close")
    assert s.metric("kestrawl_vad_streams_total") == WARM_UP + CYCLES
    assert s.descriptors() == descriptors
    # The allocator keeps what it has; a leak of even 100 bytes a stream would show as 1 MB.
    assert s.rss_kib() - rss < 1024, (rss, s.rss_kib())
