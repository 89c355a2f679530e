"""The bridge between the runtime and asyncio, through a test-only extension.

tests/native/bridge_probe.cpp is built (make setup) together with the binding
layer and the runtime into a small module of its own, so that the bridge
paths the module's classes reach only in rare situations (a crash inside the
work, a service-like callback that awaits a Python awaitable, blocking on
work) can be driven from Python.
"""
import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import NATIVE_BUILD, import_probe, python_env, run_fresh_python


@pytest.fixture(scope="module")
def probe():
    return import_probe("bridge_probe")


@pytest.fixture(scope="module")
def probe_dir(probe):
    return NATIVE_BUILD


def run_py(probe_dir, code, timeout=60):
    return run_fresh_python(code, timeout=timeout, path=[probe_dir])


pytestmark = pytest.mark.timeout(300)


async def test_value_and_error_outcomes(probe):
    marker = object()
    assert await probe.echo(marker) is marker
    with pytest.raises(ValueError, match="^bad input$"):
        await probe.fail("bad input")


@pytest.mark.parametrize("text, message", [
    ("boom", "boom"),
    (None, "unknown error"),
])
async def test_crash_reaches_python_as_crash_exception_and_runtime_goes_on(probe, capfd, text, message):
    crash_type = probe.crash_type()
    assert issubclass(crash_type, Exception)
    with pytest.raises(crash_type) as info:
        await probe.crash(text)
    assert str(info.value).endswith(message)
    assert str(info.value) == "asynchronous work crashed: " + message
    # An `except Exception` handler catches it, and later calls are served.
    try:
        await probe.crash_step("again")
    except Exception as e:
        assert type(e) is crash_type and str(e) == "asynchronous work crashed: again"
    assert await probe.echo(7) == 7
    assert "crashed" in capfd.readouterr().err


@pytest.mark.parametrize("text", ["bad state", None])
def test_crash_in_a_synchronous_call_raises_the_panic_exception(probe, capfd, text):
    with pytest.raises(BaseException) as info:
        probe.sync_crash(text)
    panic = type(info.value)
    assert not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException" and panic.__doc__
    if text is not None:
        assert str(info.value) == text
    assert str(info.value)
    assert "crashed" in capfd.readouterr().err
    # the guard is left in a usable state
    assert probe.echo is not None
    with pytest.raises(panic):
        probe.sync_crash("again")


@pytest.mark.parametrize("kind", ["sync", "coroutine", "step"])
async def test_work_that_runs_out_of_memory_raises_memory_error(probe, capfd, kind):
    # Running out of memory is no crash: Python's own MemoryError, which
    # `except Exception` catches, and nothing on standard error.
    with pytest.raises(MemoryError):
        if kind == "sync":
            probe.out_of_memory(kind)
        else:
            await probe.out_of_memory(kind)
    assert await probe.echo(7) == 7
    assert capfd.readouterr().err == ""


async def test_cancelling_the_future_cancels_the_work(probe):
    before = probe.timer_cancellations()
    fut = probe.sleep(30)
    await asyncio.sleep(0.05)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    for _ in range(200):
        if probe.timer_cancellations() == before + 1:
            break
        await asyncio.sleep(0.01)
    assert probe.timer_cancellations() == before + 1
    assert await probe.sleep(0.001) == "slept"


async def test_future_cancelled_before_the_work_runs_is_left_alone(probe):
    # The outcome arrives after cancellation and is dropped on both sides.
    futs = [probe.sleep(0.01) for _ in range(50)]
    for f in futs:
        f.cancel()
    done = await asyncio.gather(*futs, return_exceptions=True)
    assert all(isinstance(d, asyncio.CancelledError) for d in done)
    await asyncio.sleep(0.05)
    assert all(f.cancelled() for f in futs)


async def test_callback_awaitable_runs_on_the_work_loop_in_its_context(probe):
    import contextvars
    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    loop = asyncio.get_running_loop()
    seen = {}

    async def job():
        seen["loop"] = asyncio.get_running_loop()
        seen["var"] = var.get()
        # An awaitable method called inside the callback's awaitable.
        return await probe.echo("inner")

    def callback():
        # Runs on a runtime thread: no running loop here, yet awaitable
        # methods take the loop of the work that called back.
        seen["thread_has_loop"] = _has_running_loop()
        seen["echo_loop"] = probe.echo(1).get_loop()
        return job()

    assert await probe.call_back(callback) == "inner"
    assert seen == {"loop": loop, "var": "caller", "thread_has_loop": False, "echo_loop": loop}


def _has_running_loop():
    try:
        asyncio.get_running_loop()
        return True
    except RuntimeError:
        return False


@pytest.mark.parametrize("make, error, text", [
    (lambda: 5, TypeError, "awaitable"),
    (lambda: _raise(KeyError("k")), KeyError, "k"),
])
async def test_callback_failures_reach_the_work(probe, make, error, text):
    with pytest.raises(error, match=text):
        await probe.call_back(make)


async def test_callback_awaitable_failure_and_cancellation(probe):
    async def bad():
        raise ValueError("from the awaitable")

    with pytest.raises(ValueError, match="from the awaitable"):
        await probe.call_back(lambda: bad())

    async def cancelled():
        asyncio.current_task().cancel()
        await asyncio.sleep(1)

    with pytest.raises(asyncio.CancelledError):
        await probe.call_back(lambda: cancelled())


def _raise(e):
    raise e


def test_no_running_loop_raises_asyncio_error(probe):
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.echo(1)


def test_block_on_on_a_python_thread_and_on_a_worker(probe):
    marker = object()
    assert probe.block_on(marker) is marker
    assert probe.block_on_step(marker) is marker

    async def main():
        return await probe.block_on_in_worker()

    text = asyncio.run(main())
    assert text.startswith("RuntimeError: ") and "deadlock" in text


def test_runtime_is_lazy_and_outlives_loops(probe_dir):
    r = run_py(probe_dir, """
        import asyncio, os, bridge_probe as p
        def workers():
            names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
            return sum(n.startswith("tavik-rt") for n in names)
        print(p.runtime_started(), workers())
        async def once():
            return await p.echo(3)
        print(asyncio.run(once()), p.runtime_started(), workers())
        print(asyncio.run(once()), workers())
    """)
    assert r.returncode == 0, r.stderr
    first, second, third = r.stdout.split("\n")[:3]
    assert first == "False 0"
    n = len(os.sched_getaffinity(0))
    assert second == f"3 True {n}"
    assert third == f"3 {n}"


def test_worker_count_setting(probe_dir, monkeypatch):
    monkeypatch.setenv("TAVIK_WORKER_THREADS", "3")
    r = run_py(probe_dir, """
        import asyncio, os, bridge_probe as p
        async def once():
            await p.sleep(0)
        asyncio.run(once())
        names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
        print(sum(n.startswith("tavik-rt") for n in names))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "3"


def test_outcome_for_a_closed_loop_is_dropped_quietly(probe_dir):
    # The work ends after its loop was closed: nothing can ever read it there,
    # so it is dropped without a word, as if the future had been cancelled;
    # the process is unharmed and the runtime keeps serving.
    r = run_py(probe_dir, """
        import asyncio, time, bridge_probe as p
        loop = asyncio.new_event_loop()
        async def start():
            return p.sleep(0.2)
        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.5)
        print(fut.done())
        async def again():
            return await p.echo("still serving")
        print(asyncio.run(again()))
        time.sleep(1.5)  # the closed loop's wake-up is looked at after a while
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["False", "still serving"]
    assert r.stderr == ""


FALLBACK_LOOP = """
    import asyncio
    class NoReaderLoop(asyncio.SelectorEventLoop):
        # A loop that watches no file descriptors for others: outcomes must
        # come through call_soon_threadsafe.
        def add_reader(self, *args):
            raise NotImplementedError
"""


def test_loop_without_add_reader_is_served_through_call_soon_threadsafe(probe_dir):
    r = run_py(probe_dir, FALLBACK_LOOP + """
    import bridge_probe as p
    loop = NoReaderLoop()
    async def main():
        marker = object()
        assert await p.echo(marker) is marker
        got = await asyncio.gather(*[p.echo(i) for i in range(2000)])
        assert got == list(range(2000))
        with __import__("pytest").raises(ValueError):
            await p.fail("x")
        return "ok"
    print(loop.run_until_complete(main()))
    # An outcome for the loop after it was closed is dropped quietly.
    async def start():
        return p.sleep(0.1)
    fut = loop.run_until_complete(start())
    loop.close()
    import time; time.sleep(0.4)
    print(fut.done())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["ok", "False"]
    assert r.stderr == ""


def test_loop_that_refuses_an_outcome_while_open_is_reported(probe_dir):
    # A refusal from a loop that is not closed is a fault worth seeing.
    r = run_py(probe_dir, FALLBACK_LOOP + """
    import bridge_probe as p, time
    class Refusing(NoReaderLoop):
        def call_soon_threadsafe(self, *args, **kw):
            raise RuntimeError("refused while open")
    loop = Refusing()
    async def start():
        return p.sleep(0.05)
    fut = loop.run_until_complete(start())
    time.sleep(0.4)
    print(fut.done())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False\n"
    assert "RuntimeError: refused while open" in r.stderr


def test_exit_with_work_in_flight_is_clean(probe_dir):
    # Work that finishes while the interpreter exits must not take it down.
    r = run_py(probe_dir, """
        import asyncio, bridge_probe as p
        async def main():
            for i in range(200):
                p.sleep(0.001 * (i % 20))
            def cb():
                async def j():
                    await asyncio.sleep(0)
                return j()
            for _ in range(20):
                p.call_back(cb)
        asyncio.run(main())
        print("bye")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "bye"


def test_daemon_loop_threads_ended_at_exit_while_outcomes_arrive(probe_dir):
    # Loops in daemon threads are busy setting results when the interpreter
    # exits and ends those threads from inside that work: the process must
    # still exit cleanly.
    code = """
        import asyncio, sys, threading, time, bridge_probe as p
        started = threading.Semaphore(0)
        def run():
            async def main():
                futs = [p.sleep(0.0001 * i) for i in range(10000)]
                started.release()
                await asyncio.gather(*futs)
            asyncio.run(main())
        for _ in range(4):
            threading.Thread(target=run, daemon=True).start()
        for _ in range(4):
            started.acquire()
        time.sleep(float(sys.argv[1]))
        print("bye")
    """
    env = python_env(path=[probe_dir])
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(0.01 * i)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(8)]
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err[-2000:]
        assert out.strip() == "bye"


def test_runtime_and_pool_threads_leave_fault_signals_unblocked(run_python):
    # A fault in a worker must reach faulthandler or a sanitizer: the fault
    # signals stay deliverable there, everything else belongs to the main
    # thread.
    r = run_python("""
        import asyncio, os, signal, sys
        import tavik_core as t
        bus = t.MessageBus()
        async def main():
            await bus.publish_inbound(t.InboundMessage("a", "b", "c", "d"))
            await t.ReadFileTool().execute(sys.executable)
        asyncio.run(main())
        faults = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT]
        for tid in sorted(os.listdir("/proc/self/task")):
            name = open(f"/proc/self/task/{tid}/comm").read().strip()
            if not name.startswith("tavik"):
                continue
            status = open(f"/proc/self/task/{tid}/status").read()
            blocked = int(status.split("SigBlk:")[1].split()[0], 16)
            print(name.split("-")[1], [bool(blocked >> (s - 1) & 1) for s in faults],
                  bool(blocked >> (signal.SIGINT - 1) & 1))
    """)
    assert r.returncode == 0, r.stderr
    seen = {}
    for line in r.stdout.splitlines():
        kind, rest = line.split(" ", 1)
        seen.setdefault(kind, set()).add(rest)
    assert seen == {"rt": {"[False, False, False, False, False] True"},
                    "blocking": {"[False, False, False, False, False] True"}}


def test_module_exports_only_its_init_function():
    import tavik_core

    out = subprocess.run(["nm", "-D", "--defined-only", tavik_core.__file__], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_tavik_core"]


def test_short_lived_loops_leave_no_descriptor_open(run_python):
    # Every loop that receives a result gets a wake-up descriptor; it goes
    # with its loop, so a program that runs many short loops keeps its
    # descriptors (here within a low limit) for its own files.
    r = run_python("""
        import asyncio, os, resource, sys
        import tavik_core as t
        bus = t.MessageBus()
        async def once():
            await bus.publish_inbound(t.InboundMessage("a", "b", "c", "d"))
            await bus.consume_inbound()
        asyncio.run(once())
        before = len(os.listdir("/proc/self/fd"))
        resource.setrlimit(resource.RLIMIT_NOFILE, (before + 64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        for _ in range(2000):
            asyncio.run(once())
        with open(sys.executable, "rb"):
            pass
        print(len(os.listdir("/proc/self/fd")) - before)
    """, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert int(r.stdout) <= 2


# The parent's side of a fork in the snippets below: waits a bounded time for
# the child and kills it when it hangs.
WAIT_CHILD = """
def wait_child(pid):
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return "ok" if os.waitstatus_to_exitcode(status) == 0 else "failed"
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "stuck"
        time.sleep(0.001)
"""

# A thread that keeps round trips going on the global `bus` (both queues) until
# `stop` is set; the snippet returns once it has done a few rounds. It pauses
# for a tenth of a millisecond between rounds: a loop kept busy without pause
# lets go of the interpreter lock only for moments too short for another
# thread to take it (each hand-back counts as a switch), and can keep the
# forking thread from it for minutes.
BUS_CHURN = """
async def one(b, i):
    await b.publish_inbound(t.InboundMessage("cli", "u", "c", str(i)))
    await b.publish_outbound(t.OutboundMessage("cli", "c", str(i)))
    await b.consume_outbound()
    return (await b.consume_inbound()).content
bus = t.MessageBus()
stop = threading.Event()
rounds_seen = [0]
def churn():
    async def main():
        while not stop.is_set():
            await asyncio.wait_for(asyncio.gather(*(one(bus, i) for i in range(64))), 10)
            rounds_seen[0] += 1
            time.sleep(0.0001)
    asyncio.run(main())
th = threading.Thread(target=churn)
th.start()
deadline = time.monotonic() + 30
while rounds_seen[0] < 3 and th.is_alive() and time.monotonic() < deadline:
    time.sleep(0.01)
"""


def test_fork_while_a_thread_gives_back_references_without_the_lock(probe_dir):
    # A thread without the interpreter lock queues releases while the main
    # thread forks: every child enters the binding layer at once (and so
    # drains the queue it inherited) and must exit promptly; the parent
    # loses none of the releases.
    code = textwrap.dedent("""
        import asyncio, os, sys, time, warnings
        import bridge_probe as p
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process is the point
        WAIT_CHILD
        async def echo_in_time(x):
            return await asyncio.wait_for(p.echo(x), 5)
        obj = []
        base = sys.getrefcount(obj)
        outcomes = []
        for _ in range(100):
            p.drop_later(obj, 100000)
            pid = os.fork()
            if pid == 0:
                try:
                    ok = asyncio.run(echo_in_time("7")) == "7"
                except BaseException as e:
                    print("child:", repr(e), file=sys.stderr, flush=True)
                    ok = False
                os._exit(0 if ok else 1)
            outcomes.append(wait_child(pid))
        deadline = time.monotonic() + 30
        while p.droppers() and time.monotonic() < deadline:
            time.sleep(0.01)
        print(outcomes.count("stuck"), outcomes.count("failed"), p.droppers(), sys.getrefcount(obj) - base)
    """).replace("WAIT_CHILD", WAIT_CHILD)
    r = run_py(probe_dir, code, timeout=240)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["0", "0", "0", "0"], r.stderr[-2000:]


def run_forks_beside_bus_churn(run_python, rounds, child):
    # A thread keeps bus round trips going (BUS_CHURN) while the main thread
    # forks `rounds` times; `child` is the body each child runs, ending in its
    # own exit. Asserts that no child hung or failed and the thread ended.
    code = textwrap.dedent("""
        import asyncio, os, sys, threading, time, warnings
        import tavik_core as t
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process is the point
        WAIT_CHILD
        BUS_CHURN
        def child():
        CHILD
        outcomes = []
        for _ in range(ROUNDS):
            pid = os.fork()
            if pid == 0:
                child()
            outcomes.append(wait_child(pid))
        stop.set()
        th.join(20)
        print(outcomes.count("stuck"), outcomes.count("failed"), th.is_alive(), rounds_seen[0] > 3)
    """).replace("WAIT_CHILD", WAIT_CHILD).replace("BUS_CHURN", BUS_CHURN).replace("ROUNDS", str(rounds))
    code = code.replace("CHILD\n", textwrap.indent(textwrap.dedent(child).strip("\n"), "    ") + "\n")
    r = run_python(code, timeout=240)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["0", "0", "False", "True"], r.stderr[-2000:]


def test_fork_while_bus_futures_complete(run_python):
    # Each child uses a bus of its own at once and must exit promptly.
    run_forks_beside_bus_churn(run_python, 100, """
        try:
            ok = asyncio.run(asyncio.wait_for(one(t.MessageBus(), 7), 5)) == "7"
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    """)


def test_fork_while_the_parent_uses_the_bus_the_child_drops(run_python):
    # Each child tries the parent's bus (it may work or fail, but must
    # answer), drops it, uses a bus of its own and exits normally, clearing its
    # globals on the way out: no child may hang on a lock that a thread of
    # the parent held at the moment of the fork.
    run_forks_beside_bus_churn(run_python, 150, """
        global bus
        ok = True
        try:
            asyncio.run(asyncio.wait_for(one(bus, 1), 5))
        except RuntimeError:
            pass  # the parent's bus may refuse: what it held is not continued here
        except BaseException as e:
            print("child, parent's bus:", repr(e), file=sys.stderr, flush=True)
            ok = False
        bus = t.MessageBus()
        try:
            ok = ok and asyncio.run(asyncio.wait_for(one(bus, 7), 5)) == "7"
        except BaseException as e:
            print("child, own bus:", repr(e), file=sys.stderr, flush=True)
            ok = False
        sys.exit(0 if ok else 1)
    """)
