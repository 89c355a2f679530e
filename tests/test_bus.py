"""MessageBus: queues, counts, waiting consumers, fairness, cancellation, closing."""
import asyncio
import gc
import os
import random
import sys
import textwrap
import threading
import time

import pytest

from tavik_core import InboundMessage, MessageBus, OutboundMessage


def inbound(content="hello", **kw):
    return InboundMessage("telegram", "u1", "c1", content, **kw)


def outbound(content="answer", **kw):
    return OutboundMessage("telegram", "c1", content, **kw)


# The inbound and outbound lanes are twins: most tests run on both.
LANES = {
    "inbound": (inbound, "publish_inbound", "consume_inbound", "inbound_size", "Inbound queue closed"),
    "outbound": (outbound, "publish_outbound", "consume_outbound", "outbound_size", "Outbound queue closed"),
}


def lane_script(lane):
    """The start of a script for run_python: `bus`, its lane's name in `kind`,
    `msg(text)` to make a message of the lane, and its `consume()` and
    `publish(msg)`."""
    return textwrap.dedent(f"""
        import asyncio
        from tavik_core import InboundMessage, MessageBus, OutboundMessage
        bus = MessageBus()
        kind = {lane.name!r}
        msg = (lambda t: InboundMessage("c", "u", "chat", t)) if kind == "inbound" else (
            lambda t: OutboundMessage("c", "chat", t))
        consume = getattr(bus, "consume_" + kind)
        publish = getattr(bus, "publish_" + kind)
    """)


@pytest.fixture(params=sorted(LANES))
def lane(request):
    make, pub, con, size, closed = LANES[request.param]

    class Lane:
        name = request.param
        message = staticmethod(make)
        closed_text = closed

        @staticmethod
        def publish(bus, msg):
            return getattr(bus, pub)(msg)

        @staticmethod
        def consume(bus):
            return getattr(bus, con)()

        @staticmethod
        def size(bus):
            return getattr(bus, size)

    return Lane


def test_class_texts():
    assert MessageBus.__doc__ == (
        "Async message bus that decouples chat channels from the agent core.\n\n"
        "Channels push messages to the inbound queue, and the agent processes\n"
        "them and pushes responses to the outbound queue.")
    assert MessageBus.__text_signature__ == "()"
    assert MessageBus.publish_inbound.__doc__ == "Publish a message from a channel to the agent."
    assert MessageBus.publish_inbound.__text_signature__ == "($self, msg)"
    assert MessageBus.consume_inbound.__doc__ == "Consume the next inbound message (blocks until available)."
    assert MessageBus.publish_outbound.__doc__ == "Publish a response from the agent to channels."
    assert MessageBus.consume_outbound.__doc__ == "Consume the next outbound message (blocks until available)."
    assert MessageBus.stop.__doc__ == "Stop the dispatcher loop."
    assert MessageBus.inbound_size.__doc__ == "Number of pending inbound messages."
    assert MessageBus.outbound_size.__doc__ == "Number of pending outbound messages."


def test_new_bus_and_constructor_arguments():
    bus = MessageBus()
    assert (bus.inbound_size, bus.outbound_size) == (0, 0)
    assert repr(bus) == "MessageBus(inbound_size=0, outbound_size=0)"
    with pytest.raises(TypeError, match=r"^MessageBus.__new__\(\) takes 0 positional arguments but 1 was given$"):
        MessageBus(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        MessageBus(x=1)
    with pytest.raises(AttributeError):
        bus.inbound_size = 3


async def test_counts_and_repr():
    bus = MessageBus()
    for i in range(3):
        await bus.publish_inbound(inbound(str(i)))
    assert (bus.inbound_size, bus.outbound_size) == (3, 0)
    assert (await bus.consume_inbound()).content == "0"
    await bus.publish_outbound(outbound())
    assert (bus.inbound_size, bus.outbound_size) == (2, 1)
    assert repr(bus) == "MessageBus(inbound_size=2, outbound_size=1)"


async def test_consumed_message_is_a_new_copy_sharing_metadata_values(lane):
    bus = MessageBus()
    value = {"nested": [1, 2]}
    msg = lane.message("original", media=["a.png"], metadata={"k": value})
    await lane.publish(bus, msg)
    # Later changes to the published object do not reach the queued copy.
    msg.content = "changed"
    msg.media = ["b.png"]
    got = await lane.consume(bus)
    assert got is not msg and type(got) is type(msg)
    assert got.content == "original" and got.media == ["a.png"]
    assert got.metadata["k"] is value
    assert (got.channel, got.chat_id) == (msg.channel, msg.chat_id)


async def test_fifo_order_and_keyword_argument(lane):
    bus = MessageBus()
    for i in range(50):
        await lane.publish(bus, msg=lane.message(str(i)))
    assert [(await lane.consume(bus)).content for _ in range(50)] == [str(i) for i in range(50)]


async def test_waiting_consumers_are_served_in_order(lane):
    bus = MessageBus()
    first = asyncio.ensure_future(lane.consume(bus))
    await asyncio.sleep(0.02)
    second = asyncio.ensure_future(lane.consume(bus))
    await asyncio.sleep(0.02)
    assert not first.done() and not second.done()
    await lane.publish(bus, lane.message("one"))
    await lane.publish(bus, lane.message("two"))
    got = await asyncio.wait_for(asyncio.gather(first, second), 5)
    assert [m.content for m in got] == ["one", "two"]
    assert lane.size(bus) == 0


async def test_cancelled_waiter_leaves_the_line(lane):
    bus = MessageBus()
    waiters = []
    for _ in range(3):
        waiters.append(asyncio.ensure_future(lane.consume(bus)))
        await asyncio.sleep(0.02)
    waiters[1].cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiters[1]
    await lane.publish(bus, lane.message("one"))
    await lane.publish(bus, lane.message("two"))
    first, third = await asyncio.wait_for(asyncio.gather(waiters[0], waiters[2]), 5)
    assert (first.content, third.content) == ("one", "two")


async def test_cancelled_consume_leaves_the_message_for_the_next(lane):
    bus = MessageBus()
    waiting = asyncio.ensure_future(lane.consume(bus))
    await asyncio.sleep(0.02)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await lane.publish(bus, lane.message("kept"))
    assert lane.size(bus) == 1
    assert (await asyncio.wait_for(lane.consume(bus), 5)).content == "kept"
    assert lane.size(bus) == 0


async def test_consume_cancelled_as_it_takes_a_message_loses_nothing(lane):
    # Cancel in the very moment a message arrives: whichever side wins, the
    # message is delivered to that consume or stays queued for the next one.
    bus = MessageBus()
    delivered = 0
    rounds = 200
    publishes = []
    for i in range(rounds):
        waiting = asyncio.ensure_future(lane.consume(bus))
        await asyncio.sleep(0)
        publishes.append(lane.publish(bus, lane.message(str(i))))
        for _ in range(i % 4):
            await asyncio.sleep(0)
        waiting.cancel()
        try:
            await waiting
            delivered += 1
        except asyncio.CancelledError:
            pass
    await asyncio.gather(*publishes)
    # The last cancelled consumes give back what they took: wait for it, bounded.
    for _ in range(500):
        if delivered + lane.size(bus) == rounds:
            break
        await asyncio.sleep(0.01)
    left = lane.size(bus)
    assert delivered + left == rounds
    rest = [(await asyncio.wait_for(lane.consume(bus), 5)).content for _ in range(left)]
    assert len(set(rest)) == left


async def test_consume_waits_for_a_later_publish():
    bus = MessageBus()
    waiting = asyncio.ensure_future(bus.consume_inbound())
    await asyncio.sleep(0.05)
    assert not waiting.done()
    await bus.publish_inbound(inbound("late"))
    assert (await asyncio.wait_for(waiting, 5)).content == "late"


async def test_unawaited_publish_still_queues(lane):
    bus = MessageBus()
    lane.publish(bus, lane.message("fire and forget"))
    assert (await asyncio.wait_for(lane.consume(bus), 5)).content == "fire and forget"


@pytest.mark.parametrize("method, given, text", [
    ("publish_inbound", outbound(), "'OutboundMessage' object cannot be converted to 'InboundMessage'"),
    ("publish_outbound", inbound(), "'InboundMessage' object cannot be converted to 'OutboundMessage'"),
    ("publish_inbound", None, "'NoneType' object cannot be converted to 'InboundMessage'"),
    ("publish_outbound", "text", "'str' object cannot be converted to 'OutboundMessage'"),
])
async def test_wrong_message_class_is_refused_at_the_call(method, given, text):
    bus = MessageBus()
    with pytest.raises(TypeError) as info:
        getattr(bus, method)(given)
    assert str(info.value) == f"argument 'msg': {text}"
    assert (bus.inbound_size, bus.outbound_size) == (0, 0)


async def test_argument_binding_errors():
    bus = MessageBus()
    with pytest.raises(TypeError, match=r"^MessageBus.publish_inbound\(\) missing 1 required positional argument: 'msg'$"):
        bus.publish_inbound()
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        bus.publish_inbound(inbound(), inbound())
    with pytest.raises(TypeError):
        bus.consume_inbound(1)


def test_no_running_loop_raises_and_queues_nothing(lane):
    bus = MessageBus()
    with pytest.raises(RuntimeError, match="no running event loop"):
        lane.publish(bus, lane.message())
    with pytest.raises(RuntimeError, match="no running event loop"):
        lane.consume(bus)
    assert lane.size(bus) == 0


async def test_stop_changes_nothing():
    bus = MessageBus()
    await bus.publish_inbound(inbound("before"))
    assert bus.stop() is None
    assert bus.inbound_size == 1
    await bus.publish_inbound(inbound("after"))
    assert [(await bus.consume_inbound()).content for _ in range(2)] == ["before", "after"]
    assert bus.stop() is None


async def test_dropping_the_bus_ends_a_waiting_consume(lane):
    bus = MessageBus()
    waiting = asyncio.ensure_future(lane.consume(bus))
    await asyncio.sleep(0.02)
    del bus
    gc.collect()
    with pytest.raises(RuntimeError, match=f"^{lane.closed_text}$"):
        await asyncio.wait_for(waiting, 5)


async def test_dropping_the_bus_lets_waiting_consumes_drain_first():
    bus = MessageBus()
    waiting = [asyncio.ensure_future(bus.consume_inbound()) for _ in range(3)]
    await asyncio.sleep(0.02)
    publish = bus.publish_inbound(inbound("last one"))
    del bus
    gc.collect()
    await publish
    done = await asyncio.wait_for(asyncio.gather(*waiting, return_exceptions=True), 5)
    assert done[0].content == "last one"
    assert all(isinstance(e, RuntimeError) and str(e) == "Inbound queue closed" for e in done[1:])


def test_message_taken_for_a_closed_loop_goes_back_to_the_queue(lane, capfd):
    # A consume left waiting on a loop that was then closed takes the next
    # message but can never deliver it: it is dropped quietly, as if
    # cancelled, and the message goes back to the queue for the next consumer.
    bus = MessageBus()
    loop = asyncio.new_event_loop()

    async def start():
        return lane.consume(bus)

    stranded = loop.run_until_complete(start())
    loop.close()

    async def main():
        await lane.publish(bus, lane.message("kept"))
        return (await asyncio.wait_for(lane.consume(bus), 20)).content

    assert asyncio.run(main()) == "kept"
    assert not stranded.done()
    assert lane.size(bus) == 0
    assert capfd.readouterr().err == ""


def test_consumes_of_closed_loops_do_not_hold_up_the_next_consumer(lane, capfd):
    # Consumes left waiting on loops that were then closed stand first in
    # line; a publish from a thread holding the interpreter lock finds each
    # loop closed at once and serves the live consumer behind them before it
    # returns, not after a watchdog's second per loop.
    bus = MessageBus()
    stranded = []
    for _ in range(3):
        loop = asyncio.new_event_loop()

        async def start():
            return lane.consume(bus)

        stranded.append(loop.run_until_complete(start()))
        loop.close()

    async def main():
        live = lane.consume(bus)
        await lane.publish(bus, lane.message("kept"))
        assert live.done()
        return live.result().content

    assert asyncio.run(main()) == "kept"
    assert lane.size(bus) == 0
    assert not any(f.done() for f in stranded)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("where", ["this thread", "another thread"])
def test_many_consumes_stranded_on_closed_loops_are_passed_over_quietly(lane, where, run_python):
    # A poller that asks for a message with no time to wait, once per
    # asyncio.run, strands one consume per run: asyncio.wait cancels nothing
    # and asyncio.run cancels tasks, not futures. The next publish passes the
    # message from one stranded consume to the next, 20,000 of them, until the
    # live one takes it: quickly, without a word on standard error, and
    # without one stack level per consume.
    r = run_python(lane_script(lane) + textwrap.dedent(f"""
        import threading, time
        async def poll_once():
            done, pending = await asyncio.wait([consume()], timeout=0)
            assert not done
        def strand():
            for _ in range(20000):
                asyncio.run(poll_once())
        if {where!r} == "this thread":
            strand()
        else:
            th = threading.Thread(target=strand)
            th.start()
            th.join()
        async def main():
            live = consume()
            t = time.perf_counter()
            await publish(msg("kept"))
            took = time.perf_counter() - t
            got = await asyncio.wait_for(live, 5)
            await publish(msg("next"))
            print(got.content, (await asyncio.wait_for(consume(), 5)).content, took < 1.0,
                  getattr(bus, kind + "_size"))
        asyncio.run(main())
    """), timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout == "kept next True 0\n"
    assert r.stderr == ""


@pytest.mark.parametrize("how", ["futures dropped", "tasks left waiting"])
def test_consumes_stranded_on_closed_loops_keep_no_descriptors(lane, how, run_python):
    # 1,100 runs each strand a consume on a loop that then closes: a poller's
    # future that asyncio.wait lets go of, or a task left waiting on a loop
    # closed without cancelling it. With a table of 1,024 descriptors, the
    # process still opens files afterwards, holds hardly more descriptors than
    # before, and the closed loops of dropped futures are freed; a message
    # then passes every stranded consume on its way to a live one.
    r = run_python(lane_script(lane) + textwrap.dedent(f"""
        import gc, os, resource, weakref
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
        def descriptors():
            return len(os.listdir("/proc/self/fd"))
        loops, tasks = [], []
        async def poll():
            loops.append(weakref.ref(asyncio.get_running_loop()))
            await asyncio.wait({{consume()}}, timeout=0.001)
        async def consumer():
            await consume()
        def strand_a_task():
            loop = asyncio.new_event_loop()
            tasks.append(loop.create_task(consumer()))
            loop.run_until_complete(asyncio.sleep(0))
            loop.close()
        asyncio.run(asyncio.sleep(0))
        before = descriptors()
        for _ in range(1100):
            if {how!r} == "futures dropped":
                asyncio.run(poll())
            else:
                strand_a_task()
        gc.collect()
        grown = descriptors() - before
        open(os.devnull).close()
        alive = sum(w() is not None for w in loops)
        async def main():
            live = consume()
            await publish(msg("m1"))
            return (await asyncio.wait_for(live, 20)).content
        print(grown <= 40 or grown, alive, asyncio.run(main()), getattr(bus, kind + "_size"), flush=True)
        os._exit(0)  # the tasks left waiting are not reported as destroyed
    """), timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout == "True 0 m1 0\n", r.stderr[-3000:]


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that does not watch file descriptors."""

    def add_reader(self, *args, **kwargs):
        raise NotImplementedError


@pytest.mark.parametrize("loop_class", [asyncio.SelectorEventLoop, NoReaderLoop], ids=["add_reader", "no add_reader"])
def test_message_for_a_loop_that_closes_before_its_hand_over_runs_goes_back(lane, loop_class):
    # A consume waits on a loop that is not running; another thread publishes,
    # so the hand-over is left to that loop, which closes without running it.
    # However the loop is woken, the message comes back (a watchdog asks the
    # loop after a second) for the next consume.
    bus = MessageBus()
    loop = loop_class()

    async def start():
        return lane.consume(bus)

    stranded = loop.run_until_complete(start())
    publish_from_another_thread(bus, lane, ["m1"])
    loop.close()

    async def next_consume():
        return (await asyncio.wait_for(lane.consume(bus), 10)).content

    assert asyncio.run(next_consume()) == "m1"
    assert not stranded.done()
    assert lane.size(bus) == 0


async def test_metadata_references_are_released():
    bus = MessageBus()
    value = object()
    before = sys.getrefcount(value)
    for _ in range(3):
        await asyncio.gather(*[bus.publish_inbound(inbound(metadata={"v": value})) for _ in range(500)])
        got = await asyncio.gather(*[bus.consume_inbound() for _ in range(500)])
        del got
    # Completed futures hold their results until their done-callbacks ran, and
    # references that runtime threads dropped are released by the next call.
    for _ in range(500):
        bus.inbound_size
        if sys.getrefcount(value) == before:
            break
        await asyncio.sleep(0.01)
    assert sys.getrefcount(value) == before


def test_many_pairs_release_every_message_and_metadata_object():
    """Each published copy holds the metadata values; once every copy has been
    consumed and dropped, nothing is left holding them. (Memory growth over many
    pairs is a figure: bench/bus.py.)"""
    value = [1]
    m = InboundMessage("c", "s", "x", "payload" * 10, metadata={"k": value})
    before = sys.getrefcount(value)

    async def pairs(n, batch=1000):
        bus = MessageBus()
        for _ in range(n // batch):
            await asyncio.gather(*[bus.publish_inbound(m) for _ in range(batch)])
            got = await asyncio.gather(*[bus.consume_inbound() for _ in range(batch)])
            assert all(g.metadata["k"] is value for g in got)

    asyncio.run(pairs(20000))
    assert sys.getrefcount(value) == before


def test_two_loops_many_publishers_and_consumers_lose_and_duplicate_nothing():
    bus = MessageBus()
    per_publisher, publishers, consumers = 400, 4, 4
    total = per_publisher * publishers
    received = []
    lock = threading.Lock()

    async def consumer_side():
        async def consumer(k):
            rng = random.Random(k)
            while True:
                fut = asyncio.ensure_future(bus.consume_inbound())
                if rng.random() < 0.1:
                    # Some waits are given up at a random moment.
                    await asyncio.sleep(rng.random() * 0.002)
                    fut.cancel()
                try:
                    msg = await fut
                except asyncio.CancelledError:
                    continue
                if msg.content == "stop":
                    return
                with lock:
                    received.append(msg.content)

        await asyncio.gather(*[consumer(k) for k in range(consumers)])

    async def publisher_side():
        async def publisher(p):
            for i in range(per_publisher):
                await bus.publish_inbound(inbound(f"{p}:{i}"))

        await asyncio.gather(*[publisher(p) for p in range(publishers)])
        while True:
            with lock:
                if len(received) >= total:
                    break
            await asyncio.sleep(0.01)
        for _ in range(consumers):
            await bus.publish_inbound(inbound("stop"))

    th = threading.Thread(target=lambda: asyncio.run(asyncio.wait_for(consumer_side(), 50)))
    th.start()
    asyncio.run(asyncio.wait_for(publisher_side(), 50))
    th.join(55)
    assert not th.is_alive()
    assert len(received) == total
    assert len(set(received)) == total
    assert bus.inbound_size == 0


def test_import_starts_no_thread_and_the_first_call_builds_the_runtime(run_python):
    r = run_python("""
        import asyncio, os
        def threads():
            return sorted(open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task"))
        import tavik_core as t
        bus = t.MessageBus()
        # Calls without a running loop fail before the runtime is needed.
        for call in (lambda: bus.publish_inbound(t.InboundMessage("a", "b", "c", "d")), bus.consume_inbound,
                     lambda: bus.publish_outbound(t.OutboundMessage("a", "b", "c")), bus.consume_outbound):
            try:
                call()
            except RuntimeError:
                pass
        print(len(threads()))
        async def main():
            await bus.publish_inbound(t.InboundMessage("a", "b", "c", "d"))
        asyncio.run(main())
        first = [n for n in threads() if n.startswith("tavik-rt")]
        asyncio.run(main())
        second = [n for n in threads() if n.startswith("tavik-rt")]
        print(len(first), first == second, bus.inbound_size)
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == "1"
    assert lines[1] == f"{len(os.sched_getaffinity(0))} True 2"


def test_exit_while_daemon_loops_publish_and_consume_is_clean(tmp_path):
    """Interpreter exit ends daemon threads in the middle of bus calls; the
    process must still exit cleanly (no crash, no abort)."""
    import subprocess

    script = tmp_path / "exit_busy.py"
    script.write_text(
        "import asyncio, threading, time, sys\n"
        "import tavik_core\n"
        "from tavik_core import InboundMessage\n"
        "bus = tavik_core.MessageBus()\n"
        "def worker():\n"
        "    async def main():\n"
        "        while True:\n"
        "            await asyncio.gather(*(bus.publish_inbound(InboundMessage('a', 'b', 'c', 'd'))\n"
        "                                   for _ in range(50)))\n"
        "            for _ in range(50):\n"
        "                await bus.consume_inbound()\n"
        "    asyncio.run(main())\n"
        "for _ in range(8):\n"
        "    threading.Thread(target=worker, daemon=True).start()\n"
        "time.sleep(float(sys.argv[1]))\n")
    from conftest import python_env

    env = python_env()
    procs = [subprocess.Popen([sys.executable, str(script), str(0.05 * i)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for i in range(8)]
    for p in procs:
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0, err.decode(errors="replace")[-2000:]


# ------------------------------------------------------------------ shutdown, time-outs, give-backs


def test_dropping_the_bus_as_a_waiting_consume_is_cancelled_does_not_crash(run_python):
    # The way an agent stops: cancel the consumer, let the bus go. The bus is
    # dropped by a done-callback of the cancelled future, racing the
    # cancellation on its way to the runtime; a second waiter keeps the line
    # non-empty so that the end of the line serves it too.
    r = run_python("""
        import asyncio, gc
        from tavik_core import MessageBus
        async def main():
            for name in ("consume_inbound", "consume_outbound"):
                for _ in range(200):
                    bus = MessageBus()
                    fut = getattr(bus, name)()
                    other = getattr(bus, name)()
                    await asyncio.sleep(0.002)
                    holder = [bus]
                    del bus
                    fut.add_done_callback(lambda f: holder.clear())
                    fut.cancel()
                    await asyncio.sleep(0.005)
                    try:
                        await asyncio.wait_for(other, 5)
                    except RuntimeError:
                        pass
            print("done")
        asyncio.run(main())
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout == "done\n"


async def test_polling_consumer_with_short_time_outs_gets_every_message_once(lane):
    # A consumer that polls with a time-out so that it can notice shutdown.
    bus = MessageBus()
    total = 20000
    received = []

    async def publisher():
        for i in range(total):
            await lane.publish(bus, lane.message(str(i)))

    async def consumer():
        while len(received) < total:
            try:
                msg = await asyncio.wait_for(lane.consume(bus), 0.0002)
            except TimeoutError:
                continue
            received.append(int(msg.content))

    await asyncio.wait_for(asyncio.gather(publisher(), consumer()), 120)
    assert received == list(range(total))
    assert lane.size(bus) == 0


def publish_from_another_thread(bus, lane, texts):
    """Publishes `texts` from a loop of a thread of its own, then returns."""
    async def publish():
        for text in texts:
            await lane.publish(bus, lane.message(text))

    th = threading.Thread(target=lambda: asyncio.run(publish()))
    th.start()
    th.join(10)
    assert not th.is_alive()


@pytest.mark.parametrize("publisher", ["same loop", "other thread"])
async def test_result_delivered_as_the_awaiting_task_is_cancelled_goes_back_first(lane, publisher):
    # The loop step that delivers the message to a waiting consume also
    # cancels the task awaiting it (its done-callback runs before the task
    # wakes up): the task never receives the message, which goes back to the
    # head of the queue; the future no longer hands it out.
    bus = MessageBus()
    fut = lane.consume(bus)

    async def awaiter():
        return await fut

    task = asyncio.ensure_future(awaiter())
    fut.add_done_callback(lambda f: task.cancel())
    await asyncio.sleep(0)  # the task now awaits the consume
    if publisher == "same loop":
        for text in ("a", "b"):
            await lane.publish(bus, lane.message(text))
    else:
        publish_from_another_thread(bus, lane, ["a", "b"])
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    with pytest.raises(asyncio.CancelledError):
        fut.result()
    assert fut.cancelled()
    assert lane.size(bus) == 2
    got = [(await asyncio.wait_for(lane.consume(bus), 5)).content for _ in range(2)]
    assert got == ["a", "b"]
    assert lane.size(bus) == 0


@pytest.mark.parametrize("reader", ["nobody", "done callback", "except block"])
async def test_message_of_a_consume_cancelled_in_its_delivery_step_reaches_one_place(lane, reader):
    # The publish completes the consume's future; in the same loop step the
    # task awaiting it is cancelled. The message goes to exactly one place:
    # back to the head of the queue when nobody else read the future's
    # result, else to the reader that did (a done callback), and never to both.
    bus = MessageBus()
    fut = lane.consume(bus)
    seen = []
    if reader == "done callback":
        fut.add_done_callback(lambda f: seen.append(f.result().content))

    async def awaiter():
        try:
            return await fut
        except asyncio.CancelledError:
            if reader == "except block":
                try:
                    seen.append(fut.result().content)
                except asyncio.CancelledError:
                    seen.append("cancelled")
            raise

    task = asyncio.ensure_future(awaiter())
    await asyncio.sleep(0)  # the task now awaits the consume
    await lane.publish(bus, lane.message("A"))
    assert fut.done()
    task.cancel()  # the same step: the task is thrown CancelledError at its await
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    await lane.publish(bus, lane.message("B"))
    rest = [(await asyncio.wait_for(lane.consume(bus), 5)).content for _ in range(lane.size(bus))]
    if reader == "done callback":
        assert seen == ["A"] and rest == ["B"]
        assert fut.result().content == "A"
    else:
        assert seen == ([] if reader == "nobody" else ["cancelled"])
        assert rest == ["A", "B"]
        assert fut.cancelled()
        with pytest.raises(asyncio.CancelledError):
            fut.result()
    assert lane.size(bus) == 0


@pytest.mark.parametrize("pause", [0, 0.005])
async def test_message_of_a_cancelled_consume_is_taken_before_those_behind_it(lane, pause):
    # Consume C waits; another thread publishes a and b, and C takes a; C is
    # cancelled before the loop hands a over (the loop is kept busy
    # meanwhile), and D starts at once: D gets a, then b follows.
    bus = MessageBus()
    for rnd in range(50):
        c = lane.consume(bus)
        publish_from_another_thread(bus, lane, [f"{rnd}a", f"{rnd}b"])
        time.sleep(pause)
        c.cancel()
        d = lane.consume(bus)
        e = lane.consume(bus)
        got = [(await asyncio.wait_for(x, 5)).content for x in (d, e)]
        assert got == [f"{rnd}a", f"{rnd}b"]
        assert c.cancelled()
    assert lane.size(bus) == 0


async def drain(bus, lane):
    return [(await asyncio.wait_for(lane.consume(bus), 5)).content for _ in range(lane.size(bus))]


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
async def test_messages_given_back_in_one_step_keep_their_publish_order(lane, order):
    # Two tasks await two consumes; m1 and m2 each complete one of them at the
    # publish, and both tasks are cancelled in that very step, in either
    # order: both messages go back ahead of m3, in the order they were
    # published.
    bus = MessageBus()
    futs = [lane.consume(bus), lane.consume(bus)]

    async def awaiter(f):
        return await f

    tasks = [asyncio.ensure_future(awaiter(f)) for f in futs]
    await asyncio.sleep(0)  # both tasks now await their consumes
    for text in ("m1", "m2"):
        await lane.publish(bus, lane.message(text))
    assert all(f.done() for f in futs)
    for i in order:
        tasks[i].cancel()
    outcomes = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 5)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    await lane.publish(bus, lane.message("m3"))
    assert await drain(bus, lane) == ["m1", "m2", "m3"]


@pytest.mark.parametrize("order", [(2, 0, 1), (2, 1, 0), (1, 2, 0)])
async def test_messages_of_consumes_cancelled_before_delivery_keep_their_publish_order(lane, order):
    # Three consumes wait; another thread publishes m1, m2, m3 while this
    # loop is busy, so each consume holds its message on the way to the loop;
    # they are cancelled in a mixed order before the loop hands anything
    # over. The queue hands the messages out in publish order.
    bus = MessageBus()
    futs = [lane.consume(bus) for _ in range(3)]
    publish_from_another_thread(bus, lane, ["m1", "m2", "m3"])
    for i in order:
        assert futs[i].cancel()
    await lane.publish(bus, lane.message("m4"))
    assert await drain(bus, lane) == ["m1", "m2", "m3", "m4"]


@pytest.mark.parametrize("reader", ["done callback", "the driver"])
@pytest.mark.parametrize("inside", ["a task", "a task that swallowed a cancel", "no task"])
async def test_consume_driven_by_hand_whose_result_was_read_is_not_given_back(lane, reader, inside):
    # A coroutine suspended at a consume is driven by hand; its message is
    # read by someone other than an awaiting task's wake-up (a done callback,
    # the code driving it), then an exception is thrown in at the await. The
    # message stays where it went: it does not also go back to the queue,
    # even when the task driving it has a cancellation pending (it caught
    # one, so its cancelling() stays 1).
    bus = MessageBus()
    got = []
    f = lane.consume(bus)
    if reader == "done callback":
        f.add_done_callback(lambda fut: got.append(fut.result().content))

    async def consumer():
        return await f

    def drive():
        gen = consumer().__await__()
        assert gen.send(None) is f  # suspended at the consume
        return gen

    def throw(gen):
        if reader == "the driver":
            got.append(f.result().content)
        with pytest.raises(asyncio.CancelledError):
            gen.throw(asyncio.CancelledError())

    gen = drive()
    await lane.publish(bus, lane.message("m1"))
    await asyncio.sleep(0)  # done callbacks run
    if inside == "a task":
        throw(gen)
    elif inside == "a task that swallowed a cancel":
        async def swallowing():
            try:
                await asyncio.sleep(10)
            except asyncio.CancelledError:
                pass
            assert asyncio.current_task().cancelling() == 1
            throw(gen)

        task = asyncio.ensure_future(swallowing())
        await asyncio.sleep(0)
        task.cancel()
        await asyncio.wait_for(task, 5)
    else:
        asyncio.get_running_loop().call_soon(throw, gen)
        await asyncio.sleep(0)
    assert got == ["m1"]
    assert lane.size(bus) == 0
    assert f.result().content == "m1"
    await lane.publish(bus, lane.message("m2"))
    assert await drain(bus, lane) == ["m2"]


async def await_directly(consume):
    return await consume()


async def await_through_an_async_generator(consume):
    async def stream():
        while True:
            yield await consume()

    async for msg in stream():
        return msg


@pytest.mark.parametrize("uncancel", [False, True], ids=["cancel", "cancel then uncancel"])
@pytest.mark.parametrize("path", [await_directly, await_through_an_async_generator], ids=lambda f: f.__name__)
async def test_task_cancelled_in_the_step_that_delivered_its_message_gives_it_back(lane, path, uncancel):
    # The publish completes the consume; in the same loop step the task is
    # cancelled, and perhaps uncancel()ed at once (its cancelling() is back to
    # 0, yet its next step still throws CancelledError in). Either way the
    # task never receives the message: it goes back for the next consume.
    bus = MessageBus()
    seen = []

    async def consumer():
        try:
            seen.append((await path(lambda: lane.consume(bus))).content)
        except asyncio.CancelledError:
            seen.append("cancelled")

    task = asyncio.ensure_future(consumer())
    await asyncio.sleep(0)  # the task now awaits the consume
    await lane.publish(bus, lane.message("m1"))
    task.cancel()
    if uncancel:
        task.uncancel()
    await asyncio.wait_for(task, 5)
    assert seen == ["cancelled"]
    assert lane.size(bus) == 1
    assert (await asyncio.wait_for(lane.consume(bus), 5)).content == "m1"
    assert lane.size(bus) == 0


def suspended_at_a_consume(consume):
    async def consumer():
        return await consume()

    coro = consumer()
    fut = coro.send(None)
    return coro, fut


@pytest.mark.parametrize("how", ["close()", "dropped"])
async def test_awaiter_closed_at_a_consume_withdraws_it(lane, how):
    # A coroutine suspended at a consume is closed (GeneratorExit at the
    # await), by hand or because it is freed: its consume leaves the line,
    # cancelled, and the next message goes to the next consume.
    bus = MessageBus()
    coro, fut = suspended_at_a_consume(lambda: lane.consume(bus))
    if how == "close()":
        coro.close()
    else:
        del coro
        gc.collect()
    assert fut.cancelled()
    await lane.publish(bus, lane.message("m1"))
    assert lane.size(bus) == 1
    assert await drain(bus, lane) == ["m1"]


@pytest.mark.parametrize("when", ["while it waits", "holding its message"])
async def test_consume_future_dropped_unread_loses_no_message(lane, when):
    # A consume future that nobody holds any more, and that has no done
    # callback, can be read by nobody: dropped while it waits, it leaves the
    # line; dropped holding its message unread, the message goes back.
    bus = MessageBus()
    fut = lane.consume(bus)
    if when == "holding its message":
        await lane.publish(bus, lane.message("m1"))
        assert fut.done()
    del fut
    gc.collect()
    if when == "while it waits":
        await lane.publish(bus, lane.message("m1"))
    assert lane.size(bus) == 1
    await lane.publish(bus, lane.message("m2"))
    assert await drain(bus, lane) == ["m1", "m2"]


async def test_consume_future_dropped_with_a_waiting_reader_still_delivers(lane):
    # A future that a done callback waits for, or a task awaiting it that
    # nobody else holds, is not dropped with the caller's reference: the
    # message reaches the callback and the task.
    bus = MessageBus()
    got = []
    fut = lane.consume(bus)
    fut.add_done_callback(lambda f: got.append(("callback", f.result().content)))
    del fut

    async def consumer():
        got.append(("task", (await lane.consume(bus)).content))

    asyncio.ensure_future(consumer())  # the task is held by nothing but its consume
    await asyncio.sleep(0)
    gc.collect()
    for text in ("m1", "m2"):
        await lane.publish(bus, lane.message(text))
    for _ in range(100):
        if len(got) == 2:
            break
        await asyncio.sleep(0.01)
    assert got == [("callback", "m1"), ("task", "m2")]
    assert lane.size(bus) == 0


@pytest.mark.parametrize("publisher", ["same loop", "other thread"])
async def test_poller_that_keeps_only_done_futures_gets_every_message_in_order(lane, publisher):
    # A poller asks for a message with a short time-out and lets go of the
    # futures that are not done: those withdraw their consumes, and no message
    # goes to a future that nobody reads.
    bus = MessageBus()
    texts = ["m1", "m2", "m3"]

    async def poll_once():
        done, pending = await asyncio.wait({lane.consume(bus)}, timeout=0.02)
        return [f.result().content for f in done]

    async def publish_slowly():
        for text in texts:
            await asyncio.sleep(0.05)
            if publisher == "same loop":
                await lane.publish(bus, lane.message(text))
            else:
                await asyncio.to_thread(publish_from_another_thread, bus, lane, [text])

    publishing = asyncio.ensure_future(publish_slowly())
    got = []
    deadline = time.monotonic() + 10
    while len(got) < len(texts) and time.monotonic() < deadline:
        got += await poll_once()
    await publishing
    assert got == texts
    assert lane.size(bus) == 0


async def test_given_back_future_shows_as_cancelled_and_lets_go_of_the_message(lane):
    bus = MessageBus()
    fut = lane.consume(bus)

    async def awaiter():
        return await fut

    task = asyncio.ensure_future(awaiter())
    await asyncio.sleep(0)
    await lane.publish(bus, lane.message("A"))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert fut.cancelled() and fut.done()
    assert "cancelled" in repr(fut) and "result=" not in repr(fut)
    assert fut._result is None
    with pytest.raises(asyncio.CancelledError):
        fut.exception()
    assert await drain(bus, lane) == ["A"]


async def test_calls_that_need_not_wait_are_done_when_they_return(lane):
    # A publish, and a consume that finds a message with nobody waiting
    # before it, do their work on the calling thread: their futures are done
    # when the call returns (a cancel() then changes nothing, and the
    # message is the consume's result). A consume that has to wait is served
    # by the publish of the same loop before that publish returns.
    bus = MessageBus()
    published = lane.publish(bus, lane.message("a"))
    assert published.done() and published.result() is None
    taken = lane.consume(bus)
    assert taken.done()
    assert not taken.cancel()
    assert taken.result().content == "a"
    waiting = lane.consume(bus)
    assert not waiting.done()
    lane.publish(bus, lane.message("b"))
    assert waiting.done() and waiting.result().content == "b"
    assert lane.size(bus) == 0
    # Waiting consumes are served first come, first served.
    first, second = lane.consume(bus), lane.consume(bus)
    lane.publish(bus, lane.message("c"))
    assert not first.cancel() and first.result().content == "c"
    assert not second.done()
    lane.publish(bus, lane.message("d"))
    assert (await asyncio.wait_for(second, 5)).content == "d"
    assert lane.size(bus) == 0


async def test_size_is_right_after_a_cancelled_consume_and_a_later_publish(lane):
    bus = MessageBus()
    for rnd in range(300):
        waiting = lane.consume(bus)
        for _ in range(rnd % 3):
            await asyncio.sleep(0)
        waiting.cancel()
        await lane.publish(bus, lane.message(str(rnd)))
        assert lane.size(bus) == 1
        assert (await asyncio.wait_for(lane.consume(bus), 5)).content == str(rnd)
        assert lane.size(bus) == 0


def test_bus_works_in_an_atexit_handler_registered_before_the_first_call(run_python):
    # The handler runs a loop that cannot watch descriptors, so results reach
    # it through call_soon_threadsafe from a runtime thread, which needs the
    # interpreter lock at exit.
    r = run_python("""
        import asyncio, atexit
        import tavik_core as t
        bus = t.MessageBus()
        class NoReaderLoop(asyncio.SelectorEventLoop):
            def add_reader(self, *args, **kwargs):
                raise NotImplementedError
        async def pair(text):
            await bus.publish_inbound(t.InboundMessage("a", "b", "c", text))
            return (await bus.consume_inbound()).content
        def at_exit():
            print(asyncio.run(asyncio.wait_for(pair("at exit"), 10), loop_factory=NoReaderLoop), flush=True)
        atexit.register(at_exit)
        print(asyncio.run(pair("first")), flush=True)
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == "first\nat exit\n"


def test_fork_after_use_gives_the_child_a_working_runtime(run_python, tmp_path):
    # fork is multiprocessing's default on Linux: the child of a process that
    # used the runtime (and the blocking pool) builds its own on first use;
    # the parent goes on.
    note = tmp_path / "note.txt"
    note.write_text("written before the fork")
    r = run_python(f"""
        import asyncio, os, sys
        import tavik_core as t
        bus = t.MessageBus()
        async def pair(b, text):
            await b.publish_inbound(t.InboundMessage("a", "b", "c", text))
            got = (await b.consume_inbound()).content
            assert "written before the fork" in await t.ReadFileTool().execute({str(note)!r})
            return got
        async def both(text):
            return [await asyncio.wait_for(pair(b, text), 10) for b in (bus, t.MessageBus())]
        print(asyncio.run(both("parent")), flush=True)
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                try:
                    ok = asyncio.run(both("child")) == ["child", "child"]
                    ok = ok and asyncio.run(both("again")) == ["again", "again"]
                except BaseException as e:
                    print("child failed:", repr(e), file=sys.stderr, flush=True)
                    ok = False
                os._exit(0 if ok else 1)
            _, status = os.waitpid(pid, 0)
            print(os.waitstatus_to_exitcode(status), asyncio.run(both("after")), flush=True)
    """, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines() == ["['parent', 'parent']"] + ["0 ['after', 'after']"] * 2, r.stderr[-2000:]


UVLOOP = """
    import asyncio, threading, uvloop, tavik_core as t
    async def main():
        bus = t.MessageBus()
        await bus.publish_inbound(t.InboundMessage("a", "b", "c", "1"))
        got = [(await bus.consume_inbound()).content]
        waiting = asyncio.ensure_future(bus.consume_inbound())
        await asyncio.sleep(0.01)
        async def publish():
            await bus.publish_inbound(t.InboundMessage("a", "b", "c", "2"))
        th = threading.Thread(target=lambda: uvloop.run(publish()))
        th.start()
        th.join(10)
        got.append((await asyncio.wait_for(waiting, 5)).content)
        cancelled = bus.consume_inbound()
        cancelled.cancel()
        await bus.publish_inbound(t.InboundMessage("a", "b", "c", "3"))
        got.append((await asyncio.wait_for(bus.consume_inbound(), 5)).content)
        got.append(await asyncio.wait_for(t.ExecTool().execute("echo hi"), 10))
        got.append(await t.ToolRegistry().execute("x", {}))
        print(got, bus.inbound_size)
    uvloop.run(main())
"""


def test_bus_and_tools_on_uvloop(run_python):
    pytest.importorskip("uvloop")
    r = run_python(UVLOOP)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "['1', '2', '3', 'hi\\n', \"Error: Tool 'x' not found\"] 0\n"
