"""MessageBus throughput and latency beside asyncio and janus.

(a) sequential publish -> consume pairs, each awaited before the next, for
    50 ms a round (rounds that short would be all or nothing against the
    scheduler's time slices on a busy machine)
(b) 10,000 publishes gathered, then 10,000 consumes gathered
(c) two event loops in two threads: a channel loop publishes inbound messages
    and consumes the replies, an agent loop consumes them and publishes replies
(d) resident memory growth over 100,000 publish/consume pairs after a warm-up
    (in a fresh interpreter; it should stay flat, a few MiB at most)
(e) one-way hand-off from a plain thread to a consumer loop on the main
    thread. A publish needs a running loop, so the producer thread runs its
    own: it awaits each publish, or gathers them in batches of 100; the
    consumer loop awaits consume_inbound.
(f) resident memory growth over 1,000,000 consumes each cancelled at once,
    behind one consume that stays waiting (an agent's own consumer waiting
    for work while pollers give up behind it), after a warm-up (in a fresh
    interpreter; it should stay flat, a few MiB at most)

Baselines in the same run: asyncio.Queue on one loop for (a) and (b); for (c)
a thread-safe hand-over with asyncio.run_coroutine_threadsafe into an
asyncio.Queue owned by the other loop; for (e) janus (a producer thread doing
q.sync_q.put(m), the loop doing await q.async_q.get()).

Every figure is measured with all CPUs and again pinned to one CPU, each in a
fresh interpreter (see bench/stats.py).
"""
import asyncio
import os
import subprocess
import sys
import threading
import time

import stats
import tavik_core as t

try:
    import janus
except ImportError:  # `make bench` installs it
    janus = None

SEQ_SECONDS, R_SEQ = 0.05, 21
N_GATHER, R_GATHER = 10_000, 15
N_TWO, R_TWO = 5000, 15
N_ONEWAY, R_ONEWAY, BATCH = 10_000, 15, 100
R_RSS = 5


def inbound(i=0):
    return t.InboundMessage("bench", "user", "chat", f"message {i}")


# ------------------------------------------------------------------ (a)

async def seq_pairs(put, get, seconds):
    """Seconds per pair, over pairs for at least `seconds`."""
    m = inbound()
    n = 0
    t0 = time.perf_counter()
    while True:
        for _ in range(100):
            await put(m)
            await get()
        n += 100
        dt = time.perf_counter() - t0
        if dt >= seconds:
            return dt / n


async def seq_bus(seconds):
    bus = t.MessageBus()
    return await seq_pairs(bus.publish_inbound, bus.consume_inbound, seconds)


async def seq_queue(seconds):
    q = asyncio.Queue()
    return await seq_pairs(q.put, q.get, seconds)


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


def rss_growth(code=RSS_CODE):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=300)
    return int(out.stdout)


# ------------------------------------------------------------------ (f)

CANCEL_RSS_CODE = """
import asyncio, tavik_core as t
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * 4096
def cycles(bus, n):
    for _ in range(n):
        bus.consume_inbound().cancel()
async def main():
    bus = t.MessageBus()
    idle = bus.consume_inbound()
    cycles(bus, 50000)
    start = rss()
    cycles(bus, 1000000)
    print(rss() - start)
    idle.cancel()
asyncio.run(main())
"""


# ------------------------------------------------------------------ (e)

def oneway_bus(n, batch=None):
    """A thread's own loop publishes n messages (each awaited, or gathered
    `batch` at a time); the main thread's loop consumes them. Seconds per
    message, from the producer's go to the last message consumed."""
    bus = t.MessageBus()
    m = inbound()
    go = threading.Event()

    async def produce():
        go.wait()  # the loop runs: only the sending is timed
        if batch is None:
            for _ in range(n):
                await bus.publish_inbound(m)
        else:
            for _ in range(n // batch):
                await asyncio.gather(*[bus.publish_inbound(m) for _ in range(batch)])

    async def consume():
        th = threading.Thread(target=lambda: asyncio.run(produce()))
        th.start()
        t0 = time.perf_counter()
        go.set()
        for _ in range(n):
            await bus.consume_inbound()
        dt = time.perf_counter() - t0
        th.join()
        return dt / n

    return asyncio.run(consume())


def oneway_janus(n):
    m = inbound()
    go = threading.Event()

    async def consume():
        q = janus.Queue()

        def produce():
            go.wait()
            for _ in range(n):
                q.sync_q.put(m)

        th = threading.Thread(target=produce)
        th.start()
        t0 = time.perf_counter()
        go.set()
        for _ in range(n):
            await q.async_q.get()
        dt = time.perf_counter() - t0
        th.join()
        q.close()
        await q.wait_closed()
        return dt / n

    return asyncio.run(consume())


# ------------------------------------------------------------------ measuring and report

def measure():
    """Every figure of this bench, in this interpreter."""
    asyncio.run(seq_bus(0.01))  # the runtime starts once, outside the rounds
    asyncio.run(gathered_bus(1000))
    return {
        "pair": stats.rounds(lambda: asyncio.run(seq_bus(SEQ_SECONDS)), R_SEQ),
        "pair_queue": stats.rounds(lambda: asyncio.run(seq_queue(SEQ_SECONDS)), R_SEQ),
        "gathered": stats.rounds(lambda: asyncio.run(gathered_bus(N_GATHER)), R_GATHER).rate(),
        "gathered_queue": stats.rounds(lambda: asyncio.run(gathered_queue(N_GATHER)), R_GATHER).rate(),
        "two_loops": stats.rounds(lambda: two_loops_bus(N_TWO), R_TWO).rate(),
        "two_loops_queue": stats.rounds(lambda: two_loops_queue(N_TWO), R_TWO).rate(),
        "rss": stats.rounds(rss_growth, R_RSS),
        "cancel_rss": stats.rounds(lambda: rss_growth(CANCEL_RSS_CODE), R_RSS),
        "oneway": stats.rounds(lambda: oneway_bus(N_ONEWAY), R_ONEWAY).rate(),
        "oneway_batch": stats.rounds(lambda: oneway_bus(N_ONEWAY, BATCH), R_ONEWAY).rate(),
        "oneway_janus": stats.rounds(lambda: oneway_janus(N_ONEWAY), R_ONEWAY).rate(),
    }


def main():
    if janus is None:
        sys.exit("bench/bus.py: janus is missing (pip install janus; `make bench` installs it)")
    results = stats.modes(measure)
    print(f"MessageBus beside asyncio and janus ({os.cpu_count()} CPUs); {stats.LEGEND}")
    stats.mode_loads(results)
    sections = [
        (f"(a) sequential publish->consume pair ({SEQ_SECONDS * 1e3:.0f} ms a round), time per pair", "us", 1e6,
         [("pair", "MessageBus"), ("pair_queue", "asyncio.Queue")]),
        (f"(b) {N_GATHER:,} gathered publishes, then consumes: messages/s", "/s", 1,
         [("gathered", "MessageBus"), ("gathered_queue", "asyncio.Queue")]),
        (f"(c) two loops, request + reply ({N_TWO:,} a round): pairs/s", "/s", 1,
         [("two_loops", "MessageBus"), ("two_loops_queue", "run_coroutine_threadsafe")]),
        (f"(e) one-way, thread -> consumer loop ({N_ONEWAY:,} a round): messages/s", "/s", 1,
         [("oneway", "MessageBus, each awaited"),
          ("oneway_batch", f"MessageBus, {BATCH} gathered"), ("oneway_janus", "janus")]),
        ("(d) RSS growth over 100,000 pairs (fresh interpreter)", "MiB", 2 ** -20, [("rss", "MessageBus")]),
        ("(f) RSS growth over 1,000,000 consumes cancelled behind a waiting one (fresh interpreter)", "MiB",
         2 ** -20, [("cancel_rss", "MessageBus")]),
    ]
    for title, unit, scale, rows in sections:
        print(title)
        for mode, figs in results:
            base = figs[rows[-1][0]] if len(rows) > 1 else None
            for key, label in rows:
                note = ""
                if base is not None and figs[key] is not base:
                    note = f"speed {stats.speedup(figs[key], base):.2f}x {rows[-1][1]}"
                stats.line(f"{mode:<14}{label}", figs[key], unit, scale, note)
    print("targets, from the medians:")
    for mode, f in results:
        stats.verdict(f"{mode:<14}(a) pair <= 5 us: {f['pair'].median * 1e6:.1f} us", f["pair"].median <= 5e-6)
        stats.verdict(f"{mode:<14}(b) gathered >= 1.5x asyncio.Queue: {f['gathered'] / f['gathered_queue']:.2f}x",
                      f["gathered"] / f["gathered_queue"] >= 1.5)
        stats.verdict(f"{mode:<14}(b) gathered >= 100,000 messages/s: {f['gathered'].median:,.0f}/s",
                      f["gathered"].median >= 100_000)
        stats.verdict(f"{mode:<14}(c) two loops >= 2x run_coroutine_threadsafe: "
                      f"{f['two_loops'] / f['two_loops_queue']:.2f}x", f["two_loops"] / f["two_loops_queue"] >= 2)
        for key, label in (("oneway", "each awaited"), ("oneway_batch", "batches")):
            stats.verdict(f"{mode:<14}(e) one-way ({label}) >= janus: {f[key] / f['oneway_janus']:.2f}x",
                          f[key] / f["oneway_janus"] >= 1)
        stats.verdict(f"{mode:<14}(d) RSS growth < 8 MiB: {f['rss'].median / 2**20:.2f} MiB",
                      f["rss"].median < 8 * 2**20)
        stats.verdict(f"{mode:<14}(f) RSS growth <= 8 MiB: {f['cancel_rss'].median / 2**20:.2f} MiB",
                      f["cancel_rss"].median <= 8 * 2**20)


if __name__ == "__main__":
    main()
