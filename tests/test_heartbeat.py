"""HeartbeatService: the beat loop, HEARTBEAT.md, the callback and its answer."""
import asyncio
import contextvars
import gc
import os
import pathlib

import pytest

from tavik_core import HeartbeatService

PROMPT = ("Read HEARTBEAT.md in your workspace (if it exists).\n"
          "Follow any instructions or tasks listed there.\n"
          "If nothing needs attention, reply with just: HEARTBEAT_OK")
BOUND = 5.0  # seconds: every wait of these tests is bounded by this


def write_tasks(ws, text="Check the inbox\n"):
    (ws / "HEARTBEAT.md").write_text(text)


async def wait_until(cond, bound=BOUND):
    end = asyncio.get_running_loop().time() + bound
    while not cond():
        assert asyncio.get_running_loop().time() < end, "condition not met in time"
        await asyncio.sleep(0.005)


async def stop_loop(svc, fut):
    """Ends a loop the way a user does: stop(), then wait for it (bounded)."""
    svc.stop()
    assert await asyncio.wait_for(fut, BOUND) is None


@pytest.fixture
def stderr_lines(capfd, stderr_file):
    """A function that gives the lines written to standard error since its
    last call (every one of them: see conftest.StderrFile) and checks that
    standard output stays empty."""

    def read():
        assert capfd.readouterr().out == ""
        return stderr_file.new_lines()

    return read


# ---------------------------------------------------------------- the class


def test_fresh_service_surface(tmp_path):
    svc = HeartbeatService(str(tmp_path))
    assert (svc.interval_s, svc.enabled, svc.is_running) == (1800, True, False)
    assert repr(svc) == f'HeartbeatService(workspace="{tmp_path}", interval=1800s, enabled=true, running=false)'
    assert svc.heartbeat_file == str(tmp_path / "HEARTBEAT.md")
    assert HeartbeatService.__text_signature__ == "(workspace, on_heartbeat=None, interval_s=None, enabled=True)"
    assert HeartbeatService.__doc__.startswith("Periodic heartbeat service that wakes the agent to check for tasks.\n\n")
    assert HeartbeatService.trigger_now.__text_signature__ == "($self)"
    assert HeartbeatService.is_running.__doc__ == "Check if the service is running."
    for attr in ("enabled", "interval_s", "is_running", "heartbeat_file"):
        with pytest.raises(AttributeError):
            setattr(svc, attr, 1)
    quoted = HeartbeatService(pathlib.Path('a"b\n'), interval_s=0, enabled=False)
    assert repr(quoted) == 'HeartbeatService(workspace="a\\"b\\n", interval=0s, enabled=false, running=false)'
    assert HeartbeatService("").heartbeat_file == "HEARTBEAT.md"


@pytest.mark.parametrize("workspace, shown, file", [
    ("/w/caf\u00e9 \u200b", '"/w/caf\u00e9 \\u{200b}"', "/w/caf\u00e9 \u200b/HEARTBEAT.md"),
    ("/w/\udcff\udce9x", '"/w/\\u{dcff}\\u{dce9}x"', "/w/\ufffd\ufffdx/HEARTBEAT.md"),
    ("tab\there", '"tab\\there"', "tab\there/HEARTBEAT.md"),
])
def test_workspace_shown_and_joined(workspace, shown, file):
    svc = HeartbeatService(workspace)
    assert repr(svc).startswith("HeartbeatService(workspace=" + shown + ", interval=")
    assert svc.heartbeat_file == file


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"workspace": 3}, TypeError, "argument 'workspace': expected str or os.PathLike object, not int"),
    ({"workspace": b"/tmp"}, TypeError, "argument 'workspace': expected str or os.PathLike object, not bytes"),
    ({"workspace": "w", "interval_s": 1.5}, TypeError, "argument 'interval_s': "),
    ({"workspace": "w", "interval_s": -1}, OverflowError, ""),
    ({"workspace": "w", "interval_s": 2 ** 64}, OverflowError, ""),
    ({"workspace": "w", "enabled": None}, TypeError, "argument 'enabled': "),
    ({"workspace": "w", "enabled": 1}, TypeError, "argument 'enabled': "),
])
def test_constructor_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        HeartbeatService(**kwargs)
    assert type(e.value) is exc
    assert str(e.value).startswith(text)


def test_largest_interval_and_index_objects(tmp_path):
    class Index:
        def __index__(self):
            return 7

    assert HeartbeatService(tmp_path, interval_s=Index()).interval_s == 7
    assert HeartbeatService(tmp_path, interval_s=2 ** 64 - 1).interval_s == 2 ** 64 - 1


# ---------------------------------------------------------------- the loop


async def test_disabled_service_never_beats_but_triggers(tmp_path, stderr_lines):
    write_tasks(tmp_path)
    calls = []

    async def cb(prompt):
        calls.append(prompt)
        return "done"

    svc = HeartbeatService(tmp_path, cb, interval_s=0, enabled=False)
    assert await asyncio.wait_for(svc.start(), BOUND) is None
    assert not svc.is_running
    assert await svc.trigger_now() == "done"
    assert calls == [PROMPT]
    assert stderr_lines() == []


@pytest.mark.parametrize("answer, line", [
    ("HEARTBEAT_OK", "[heartbeat] OK (no action needed)"),
    ("all quiet: heartbeat_ok", "[heartbeat] OK (no action needed)"),
    ("HEART_BEAT__OK", "[heartbeat] OK (no action needed)"),
    ("HEARTBEAT OK", "[heartbeat] Completed task"),
    ("", "[heartbeat] Completed task"),
    ("I answered the mail.", "[heartbeat] Completed task"),
])
async def test_beat_calls_back_and_classifies_the_answer(tmp_path, stderr_lines, answer, line):
    write_tasks(tmp_path)
    prompts = []

    async def cb(prompt):
        prompts.append(prompt)
        return answer

    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    fut = svc.start()
    assert svc.is_running
    await wait_until(lambda: len(prompts) >= 2)
    await stop_loop(svc, fut)
    assert not svc.is_running
    assert set(prompts) == {PROMPT}
    lines = stderr_lines()
    assert lines[0] == "[heartbeat] Started (every 0s)"
    beats = lines[1:]
    assert beats[0::2] == ["[heartbeat] Checking for tasks..."] * len(beats[0::2])
    assert set(beats[1::2]) == {line}
    assert len(beats) in (2 * len(prompts), 2 * len(prompts) - 1)


async def test_file_is_read_at_every_beat(tmp_path, stderr_lines):
    write_tasks(tmp_path, "# Nothing yet\n- [ ]\n<!-- later -->\n")
    called = asyncio.Event()

    async def cb(prompt):
        called.set()
        return "HEARTBEAT_OK"

    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    fut = svc.start()
    await asyncio.sleep(0.05)  # beats run back to back over a file with nothing to do
    assert not called.is_set()
    assert stderr_lines() == ["[heartbeat] Started (every 0s)"]
    write_tasks(tmp_path, "# Now\nWater the plants\n")
    await asyncio.wait_for(called.wait(), BOUND)
    await stop_loop(svc, fut)
    assert "[heartbeat] Checking for tasks..." in stderr_lines()


async def test_no_callback_checks_and_stops_there(tmp_path, stderr_lines):
    write_tasks(tmp_path)
    svc = HeartbeatService(tmp_path, interval_s=0)
    fut = svc.start()
    await wait_until(lambda: "[heartbeat] Checking for tasks..." in stderr_lines())
    await stop_loop(svc, fut)
    assert set(stderr_lines()) <= {"[heartbeat] Checking for tasks..."}
    assert await svc.trigger_now() is None


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


async def coro_none(prompt):
    return None


async def coro_raises(prompt):
    raise ValueError("boom \udcff")


async def coro_raises_lines(prompt):
    raise ValueError("boom\n[heartbeat] Checking for tasks...\r\x1b[2J\x85")


async def coro_str_fails(prompt):
    raise StrFails()


async def coro_surrogate_after_token(prompt):
    return "HEARTBEAT_OK\ud800"


async def coro_lone_surrogate(prompt):
    return "\udc80"


def plain_str(prompt):
    return "HEARTBEAT_OK"


def plain_raises(prompt):
    raise KeyError("k")


# (callback, the exception trigger_now raises, the text after "Callback error: ")
FAILING = {
    "coroutine returns None": (coro_none, TypeError, "TypeError: 'NoneType' object cannot be converted to 'str'"),
    # A str that cannot be converted to text is no answer either.
    "coroutine returns the token and a lone surrogate": (
        coro_surrogate_after_token, UnicodeEncodeError,
        "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 12: surrogates not allowed"),
    "coroutine returns a lone surrogate": (
        coro_lone_surrogate, UnicodeEncodeError,
        "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
    "coroutine raises": (coro_raises, ValueError, "ValueError: boom \ufffd"),
    # A message of several lines stays on the error's line, its control
    # characters escaped: it cannot pass for a line of the service's own.
    "coroutine raises a text of several lines": (
        coro_raises_lines, ValueError, "ValueError: boom\\n[heartbeat] Checking for tasks...\\r\\x1b[2J\\x85"),
    "str() of the error raises": (coro_str_fails, StrFails, "StrFails: <exception str() failed>"),
    "plain function returns a str": (plain_str, TypeError, "TypeError: "),
    "plain function raises": (plain_raises, KeyError, "KeyError: 'k'"),
    "not callable": (42, TypeError, "TypeError: 'int' object is not callable"),
}


@pytest.mark.parametrize("case", sorted(FAILING))
async def test_failing_callback_fails_the_beat_and_the_loop_goes_on(tmp_path, stderr_lines, case):
    cb, _, text = FAILING[case]
    write_tasks(tmp_path)
    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    fut = svc.start()
    seen = []

    def two_errors():
        seen.extend(stderr_lines())
        return sum(line.startswith("[heartbeat] Error: ") for line in seen) >= 2

    await wait_until(two_errors)
    await stop_loop(svc, fut)
    errors = [line for line in seen if line.startswith("[heartbeat] Error: ")]
    for line in errors:
        assert line.startswith("[heartbeat] Error: Callback error: " + text)
    assert not any("OK (no action" in line or "Completed task" in line for line in seen)


@pytest.mark.parametrize("case", sorted(FAILING))
async def test_failing_callback_raises_from_trigger_now(tmp_path, case):
    cb, exc, text = FAILING[case]
    svc = HeartbeatService(tmp_path, cb)
    with pytest.raises(exc) as e:
        await asyncio.wait_for(svc.trigger_now(), BOUND)
    assert f"{type(e.value).__qualname__}: ".startswith(text.split(":")[0])


async def test_callback_raising_stop_iteration_fails_trigger_now(tmp_path):
    # asyncio will not hold StopIteration in a future: the awaiter gets
    # asyncio's refusal, caused by the callback's exception, and never hangs.
    stop = StopIteration(5)

    def cb(prompt):
        raise stop

    with pytest.raises(TypeError, match="StopIteration") as e:
        await asyncio.wait_for(HeartbeatService(tmp_path, cb).trigger_now(), BOUND)
    assert e.value.__cause__ is stop


async def test_callback_cancelled_cancels_trigger_now(tmp_path):
    # As a task whose coroutine raises CancelledError ends cancelled.
    async def cb(prompt):
        raise asyncio.CancelledError()

    fut = HeartbeatService(tmp_path, cb).trigger_now()
    await asyncio.wait([fut], timeout=BOUND)
    assert fut.cancelled()


async def test_trigger_now_returns_the_answer_object_unchanged(tmp_path):
    class Answer(str):
        pass

    answer = Answer("odd \U0001f600 text")

    async def cb(prompt):
        return answer

    assert await HeartbeatService(tmp_path, cb).trigger_now() is answer


var = contextvars.ContextVar("var", default="unset")


async def test_callback_runs_in_the_callers_context(tmp_path):
    write_tasks(tmp_path)
    seen = []

    async def cb(prompt):
        seen.append(var.get())
        return "HEARTBEAT_OK"

    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    var.set("at start")
    fut = svc.start()
    var.set("at trigger")
    await svc.trigger_now()
    await wait_until(lambda: len(seen) >= 3)
    await stop_loop(svc, fut)
    assert seen[0] in ("at start", "at trigger")
    assert "at trigger" in seen and "at start" in seen
    assert set(seen) == {"at start", "at trigger"}


async def test_set_callback_swaps_the_running_loops_callback(tmp_path, stderr_lines):
    write_tasks(tmp_path)
    first, second = [], []

    async def one(prompt):
        first.append(1)
        return "HEARTBEAT_OK"

    async def two(prompt):
        second.append(1)
        return "HEARTBEAT_OK"

    svc = HeartbeatService(tmp_path, one, interval_s=0)
    fut = svc.start()
    await wait_until(lambda: first)
    svc.set_callback(two)
    await wait_until(lambda: second)
    svc.set_callback(None)
    n1, n2 = len(first), len(second)
    stderr_lines()
    await wait_until(lambda: "[heartbeat] Checking for tasks..." in stderr_lines())
    await stop_loop(svc, fut)
    assert len(first) == n1 and len(second) in (n2, n2 + 1)
    assert await svc.trigger_now() is None


async def test_two_starts_two_loops_one_stop(tmp_path, stderr_lines):
    svc = HeartbeatService(tmp_path, interval_s=0)
    futs = [svc.start(), svc.start()]
    await asyncio.sleep(0)
    svc.stop()
    assert await asyncio.wait_for(asyncio.gather(*futs), BOUND) == [None, None]
    assert stderr_lines() == ["[heartbeat] Started (every 0s)"] * 2


@pytest.mark.serial
@pytest.mark.parametrize("interval", [3600, 2 ** 64 - 1])
@pytest.mark.parametrize("loops", [1, 3])
async def test_stop_wakes_sleeping_loops(tmp_path, stderr_lines, interval, loops):
    write_tasks(tmp_path)
    calls = []

    async def cb(prompt):
        calls.append(prompt)
        return "HEARTBEAT_OK"

    svc = HeartbeatService(tmp_path, cb, interval_s=interval)
    futs = [svc.start() for _ in range(loops)]
    await asyncio.sleep(0.02)  # let the loops reach their sleeps
    svc.stop()
    assert await asyncio.wait_for(asyncio.gather(*futs), 2.0) == [None] * loops
    assert stderr_lines() == [f"[heartbeat] Started (every {interval}s)"] * loops
    assert calls == [] and not svc.is_running


async def test_stop_mid_beat_lets_the_beat_finish(tmp_path, stderr_lines):
    write_tasks(tmp_path)
    entered, release = asyncio.Event(), asyncio.Event()

    async def cb(prompt):
        entered.set()
        await release.wait()
        return "HEARTBEAT_OK"

    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    fut = svc.start()
    await asyncio.wait_for(entered.wait(), BOUND)
    svc.stop()
    await asyncio.sleep(0.02)
    assert not fut.done()  # the beat under way is not cut short
    release.set()
    assert await asyncio.wait_for(fut, BOUND) is None
    assert stderr_lines()[-1] == "[heartbeat] OK (no action needed)"


@pytest.mark.parametrize("interval", [3600, 2 ** 64 - 1])
async def test_cancel_a_sleeping_loop_then_drop_the_service(tmp_path, interval, stderr_lines):
    svc = HeartbeatService(tmp_path, interval_s=interval)
    fut = svc.start()
    await asyncio.sleep(0.01)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    assert svc.is_running  # only stop() clears the flag
    del svc, fut
    gc.collect()
    assert stderr_lines() == [f"[heartbeat] Started (every {interval}s)"]


async def test_cancel_while_the_callback_runs(tmp_path):
    write_tasks(tmp_path)
    entered = asyncio.Event()
    calls = []

    async def cb(prompt):
        calls.append(1)
        entered.set()
        await asyncio.sleep(0.2)
        return "HEARTBEAT_OK"

    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    fut = svc.start()
    await asyncio.wait_for(entered.wait(), BOUND)
    fut.cancel()
    await asyncio.sleep(0.4)
    assert calls == [1]  # the abandoned loop starts no new beat


async def test_trigger_now_polled_with_short_timeouts(tmp_path):
    started = []

    async def cb(prompt):
        started.append(1)
        await asyncio.sleep(0.05)
        return "late answer"

    svc = HeartbeatService(tmp_path, cb)
    for _ in range(10):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(svc.trigger_now(), 0.005)
    assert await asyncio.wait_for(svc.trigger_now(), BOUND) == "late answer"
    assert 1 <= len(started) <= 11


def test_methods_need_a_running_loop(tmp_path):
    svc = HeartbeatService(tmp_path)
    with pytest.raises(RuntimeError):
        svc.trigger_now()
    with pytest.raises(RuntimeError):
        svc.start()
    assert svc.is_running  # set before the awaitable was asked for
    svc.stop()


@pytest.mark.parametrize("kind", ["fifo", "dev_zero_link", "folder", "not_utf8"])
async def test_special_heartbeat_files_count_as_empty(tmp_path, stderr_lines, kind):
    path = tmp_path / "HEARTBEAT.md"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "dev_zero_link":
        path.symlink_to("/dev/zero")
    elif kind == "folder":
        path.mkdir()
    else:
        path.write_bytes(b"Task \xff\n")
    calls = []

    async def cb(prompt):
        calls.append(1)
        return "x"

    svc = HeartbeatService(tmp_path, cb, interval_s=0)
    fut = svc.start()
    await asyncio.sleep(0.05)
    await stop_loop(svc, fut)  # a beat stuck on the file would never let the loop end
    assert calls == []
    assert stderr_lines() == ["[heartbeat] Started (every 0s)"]


@pytest.mark.serial
def test_trigger_after_fork(tmp_path, run_python):
    ran = run_python(f"""
        import asyncio, os
        from tavik_core import HeartbeatService

        async def cb(prompt):
            return "pid %d" % os.getpid()

        svc = HeartbeatService({str(tmp_path)!r}, cb)

        async def trigger():
            return await asyncio.wait_for(svc.trigger_now(), 2)

        assert asyncio.run(trigger()) == "pid %d" % os.getpid()
        pid = os.fork()
        if pid == 0:
            try:
                ok = asyncio.run(trigger()) == "pid %d" % os.getpid()
            except BaseException:
                ok = False
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert asyncio.run(trigger()) == "pid %d" % os.getpid()
        print("fine")
    """, timeout=30)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "fine"
