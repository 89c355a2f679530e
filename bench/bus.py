"""MessageBus throughput and latency beside asyncio baselines.

(a) sequential publish -> consume pairs, each awaited before the next
(b) 10,000 publishes gathered, then 10,000 consumes gathered
(c) two event loops in two threads: a channel loop publishes inbound messages
    and consumes the replies, an agent loop consumes them and publishes replies
(d) resident memory growth over 100,000 publish/consume pairs after a warm-up
    (in a fresh interpreter; it should stay flat, a few MiB at most)

Baselines: asyncio.Queue on one loop for (a) and (b); for (c) a thread-safe
hand-over with asyncio.run_coroutine_threadsafe into an asyncio.Queue owned by
the other loop. Each figure is the best of a few rounds.
"""
import asyncio
import os
import threading
import time

import tavik_core as t

ROUNDS = 3


def best(fn, rounds=ROUNDS):
    return min(fn() for _ in range(rounds))


def inbound(i=0):
    return t.InboundMessage("bench", "user", "chat", f"message {i}")


# ------------------------------------------------------------------ (a)

async def seq_bus(n):
    bus = t.MessageBus()
    m = inbound()
    t0 = time.perf_counter()
    for _ in range(n):
        await bus.publish_inbound(m)
        await bus.consume_inbound()
    return (time.perf_counter() - t0) / n


async def seq_queue(n):
    q = asyncio.Queue()
    m = inbound()
    t0 = time.perf_counter()
    for _ in range(n):
        await q.put(m)
        await q.get()
    return (time.perf_counter() - t0) / n


# ------------------------------------------------------------------ (b)

async def gathered_bus(n):
    bus = t.MessageBus()
    m = inbound()
    t0 = time.perf_counter()
    await asyncio.gather(*[bus.publish_inbound(m) for _ in range(n)])
    got = await asyncio.gather(*[bus.consume_inbound() for _ in range(n)])
    dt = time.perf_counter() - t0
    assert len(got) == n and bus.inbound_size == 0
    return dt / (2 * n)


async def gathered_queue(n):
    q = asyncio.Queue()
    m = inbound()
    t0 = time.perf_counter()
    await asyncio.gather(*[q.put(m) for _ in range(n)])
    got = await asyncio.gather(*[q.get() for _ in range(n)])
    dt = time.perf_counter() - t0
    assert len(got) == n
    return dt / (2 * n)


# ------------------------------------------------------------------ (c)

def two_loops_bus(n):
    bus = t.MessageBus()

    async def agent():
        for _ in range(n):
            msg = await bus.consume_inbound()
            await bus.publish_outbound(t.OutboundMessage(msg.channel, msg.chat_id, "ok"))

    async def channel():
        t0 = time.perf_counter()

        async def send():
            for i in range(n):
                await bus.publish_inbound(inbound(i))

        async def receive():
            for _ in range(n):
                await bus.consume_outbound()

        await asyncio.gather(send(), receive())
        return time.perf_counter() - t0

    th = threading.Thread(target=lambda: asyncio.run(agent()))
    th.start()
    dt = asyncio.run(channel())
    th.join()
    return dt / n


def two_loops_queue(n):
    ready = threading.Event()
    agent_side = {}

    async def agent():
        loop = asyncio.get_running_loop()
        q = asyncio.Queue()
        agent_side["loop"], agent_side["q"] = loop, q
        ready.set()
        for _ in range(n):
            msg, reply_loop, reply_q = await q.get()
            reply = t.OutboundMessage(msg.channel, msg.chat_id, "ok")
            asyncio.run_coroutine_threadsafe(reply_q.put(reply), reply_loop)

    async def channel():
        loop = asyncio.get_running_loop()
        replies = asyncio.Queue()
        ready.wait()
        t0 = time.perf_counter()

        async def send():
            for i in range(n):
                fut = asyncio.run_coroutine_threadsafe(
                    agent_side["q"].put((inbound(i), loop, replies)), agent_side["loop"])
                await asyncio.wrap_future(fut)

        async def receive():
            for _ in range(n):
                await replies.get()

        await asyncio.gather(send(), receive())
        return time.perf_counter() - t0

    th = threading.Thread(target=lambda: asyncio.run(agent()))
    th.start()
    dt = asyncio.run(channel())
    th.join()
    return dt / n


# ------------------------------------------------------------------ (d)

RSS_CODE = """
import asyncio, tavik_core as t
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
async def pairs(bus, n, batch=1000):
    m = t.InboundMessage("c", "s", "x", "payload" * 10, metadata={"k": [1]})
    for _ in range(n // batch):
        await asyncio.gather(*[bus.publish_inbound(m) for _ in range(batch)])
        await asyncio.gather(*[bus.consume_inbound() for _ in range(batch)])
async def main():
    bus = t.MessageBus()
    await pairs(bus, 20000)
    start = rss()
    await pairs(bus, 100000)
    print(rss() - start)
asyncio.run(main())
"""


def rss_growth():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", RSS_CODE], capture_output=True, text=True, check=True, timeout=300)
    return int(out.stdout)


def row(label, ours, base, unit):
    if unit == "us":
        print(f"  {label:<44} {ours * 1e6:9.1f} us   asyncio {base * 1e6:8.1f} us   ratio {ours / base:6.1f}x")
    else:
        print(f"  {label:<44} {1 / ours:9.0f} /s   asyncio {1 / base:8.0f} /s   ratio {base / ours:6.2f}x")


def main():
    n_seq, n_gather, n_two = 5000, 10000, 5000
    print(f"MessageBus vs asyncio ({os.cpu_count()} CPUs)")
    a = best(lambda: asyncio.run(seq_bus(n_seq)))
    a0 = best(lambda: asyncio.run(seq_queue(n_seq)))
    row("(a) sequential publish->consume pair", a, a0, "us")
    print(f"      pairs per second: {1 / a:.0f} (asyncio.Queue {1 / a0:.0f}); target: at most 25 us per pair")
    b = best(lambda: asyncio.run(gathered_bus(n_gather)))
    b0 = best(lambda: asyncio.run(gathered_queue(n_gather)))
    row("(b) 10,000 gathered publishes + consumes", b, b0, "rate")
    print("      target: at least 100,000 messages/s")
    c = best(lambda: two_loops_bus(n_two))
    c0 = best(lambda: two_loops_queue(n_two))
    row("(c) two loops, request + reply per message", c, c0, "rate")
    print(f"  (d) RSS growth over 100,000 pairs: {rss_growth() / 2**20:.2f} MiB (target: under 8 MiB)")


if __name__ == "__main__":
    main()
