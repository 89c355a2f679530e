"""CronService: job operations, the scheduler loop, run_job and the callback."""
import asyncio
import contextvars
import gc
import json
import os
import pathlib
import textwrap
import time

import pytest

from tavik_core import CronJob, CronSchedule, CronService

from conftest import DROP_PRIVILEGES, TAKE_EVERY_DESCRIPTOR, make_special_node, run_fresh_python

BOUND = 5.0  # seconds: every wait of these tests is bounded by this
STOP_BOUND = 2.0  # seconds for a loop to end after stop()
MAX_I64 = 2 ** 63 - 1


def now_ms():
    return int(time.time() * 1000)


class ErrLog:
    """The lines written to standard error so far (every one of them: see
    conftest.StderrFile), with standard output checked to stay empty."""

    def __init__(self, capfd, stderr_file):
        self.capfd = capfd
        self.stderr_file = stderr_file
        self.lines = []

    def read(self):
        assert self.capfd.readouterr().out == ""
        self.lines += self.stderr_file.new_lines()
        return self.lines

    async def wait_for(self, pred, bound=BOUND):
        end = time.monotonic() + bound
        while not pred(self.read()):
            assert time.monotonic() < end, f"not seen in time; lines: {self.lines[-10:]}"
            await asyncio.sleep(0.005)

    async def wait_line(self, line, count=1):
        await self.wait_for(lambda lines: lines.count(line) >= count)


@pytest.fixture
def err(capfd, stderr_file):
    return ErrLog(capfd, stderr_file)


@pytest.fixture
def store(tmp_path):
    return tmp_path / "cron" / "jobs.json"


async def start_loop(svc, err, count=None):
    """Starts a loop and waits for its start-up line."""
    fut = svc.start()
    await err.wait_for(lambda lines: any(l.startswith("[cron] Service started with ") for l in lines))
    if count is not None:
        assert f"[cron] Service started with {count} jobs" in err.lines
    return fut


async def end_loop(svc, fut):
    """stop() wakes a sleeping loop: its start future resolves promptly."""
    svc.stop()
    assert await asyncio.wait_for(fut, STOP_BOUND) is None


async def until(cond, bound=BOUND):
    end = time.monotonic() + bound
    while not cond():
        assert time.monotonic() < end, "condition not met in time"
        await asyncio.sleep(0.005)


def stored(store):
    return json.loads(store.read_text())["jobs"]


def stored_job(job_id, name, schedule, enabled=True, next_run=None, delete_after_run=False):
    return {"id": job_id, "name": name, "enabled": enabled,
            "schedule": dict({"kind": "every", "atMs": None, "everyMs": None, "expr": None, "tz": None}, **schedule),
            "payload": {"kind": "agent_turn", "message": "m", "deliver": False, "channel": None, "to": None},
            "state": {"nextRunAtMs": next_run, "lastRunAtMs": None, "lastStatus": None, "lastError": None},
            "createdAtMs": 1, "updatedAtMs": 1, "deleteAfterRun": delete_after_run}


def write_store(store, *jobs):
    store.parent.mkdir(parents=True, exist_ok=True)
    store.write_text(json.dumps({"version": 1, "jobs": list(jobs)}, indent=2))


# ---------------------------------------------------------------- the class


METHODS = {
    "start": ("($self)", "Start the cron service."),
    "stop": ("($self)", "Stop the cron service."),
    "status": ("($self)", "Get service status."),
    "set_callback": ("($self, callback)", "Set the callback function."),
    "add_job": ("($self, name, schedule, message, deliver=False, channel=None, to=None, delete_after_run=False)",
                "Add a new job."),
    "remove_job": ("($self, job_id)", "Remove a job by ID."),
    "enable_job": ("($self, job_id, enabled=True)", "Enable or disable a job."),
    "run_job": ("($self, job_id, force=False)", "Manually run a job."),
    "list_jobs": ("($self, include_disabled=False)", "List all jobs."),
}


def test_fresh_service_surface(store):
    svc = CronService(str(store))
    assert CronService.__text_signature__ == "(store_path, on_job=None)"
    assert CronService.__doc__ == "Service for managing and executing scheduled jobs."
    for name, (sig, doc) in METHODS.items():
        method = getattr(CronService, name)
        assert (method.__text_signature__, method.__doc__) == (sig, doc)
    assert svc.status() == {"enabled": False, "jobs": 0, "next_wake_at_ms": None}
    assert list(svc.status()) == ["enabled", "jobs", "next_wake_at_ms"]
    assert repr(svc) == f'CronService(store_path="{store}", running=false)'
    assert repr(CronService(pathlib.Path("a\\b\t.json"))) == 'CronService(store_path="a\\\\b\\t.json", running=false)'
    # a byte of the path that is not UTF-8 shows as the lone surrogate that stood for it
    assert repr(CronService("j\udcff.json")) == 'CronService(store_path="j\\u{dcff}.json", running=false)'
    assert not store.exists()  # the constructor reads and writes nothing


@pytest.mark.parametrize("arg, text", [
    (7, "argument 'store_path': expected str or os.PathLike object, not int"),
    (b"jobs.json", "argument 'store_path': expected str or os.PathLike object, not bytes"),
    (None, "argument 'store_path': expected str or os.PathLike object, not NoneType"),
])
def test_constructor_refusals(arg, text):
    with pytest.raises(TypeError) as e:
        CronService(arg)
    assert str(e.value) == text


async def test_argument_refusals(store):
    svc = CronService(store)
    with pytest.raises(TypeError, match="^argument 'schedule': 'dict' object cannot be converted to 'CronSchedule'$"):
        svc.add_job("n", {"kind": "every"}, "m")
    with pytest.raises(TypeError, match="^argument 'deliver': "):
        svc.add_job("n", CronSchedule("every"), "m", deliver=1)
    with pytest.raises(TypeError, match="^argument 'job_id': "):
        svc.remove_job(3)
    assert not store.exists()


# ---------------------------------------------------------------- job operations


async def test_add_job_builds_plans_and_saves(store, err):
    svc = CronService(store)
    sched = CronSchedule("every", every_ms=60000, tz="Europe/Paris")
    job = await svc.add_job("Hourly", sched, "Check", deliver=True, channel="tg", to="u1")
    sched.every_ms = 5  # the job holds its own copy
    assert len(job.id) == 8 and all(c in "0123456789abcdef" for c in job.id)
    assert job.enabled and job.created_at_ms == job.updated_at_ms
    assert job.state.next_run_at_ms == job.created_at_ms + 60000
    assert (job.payload.kind, job.payload.message, job.payload.deliver, job.payload.channel, job.payload.to) == \
        ("agent_turn", "Check", True, "tg", "u1")
    assert (job.schedule.every_ms, job.schedule.tz) == (60000, "Europe/Paris")
    assert err.read() == [f"[cron] Added job 'Hourly' ({job.id})"]
    [saved] = stored(store)
    assert saved["id"] == job.id and saved["schedule"]["everyMs"] == 60000 and saved["schedule"]["tz"] == "Europe/Paris"
    assert svc.status() == {"enabled": False, "jobs": 1, "next_wake_at_ms": job.state.next_run_at_ms}


@pytest.mark.parametrize("sched", [
    CronSchedule("every", every_ms=0),
    CronSchedule("every", every_ms=-5),
    CronSchedule("every"),
    CronSchedule("every", every_ms=MAX_I64),  # now + period passes the end of time
    CronSchedule("at", at_ms=1000),
    CronSchedule("at"),
    CronSchedule("cron", expr="* * * * *"),  # five fields
    CronSchedule("cron", expr="not an expression"),
    CronSchedule("cron"),
    CronSchedule("EVERY", every_ms=1000),
    CronSchedule("x", at_ms=MAX_I64),
], ids=repr)
async def test_jobs_that_never_run_are_kept(store, sched):
    svc = CronService(store)
    job = await svc.add_job("n", sched, "m")
    assert job.enabled and job.state.next_run_at_ms is None
    assert [j["id"] for j in stored(store)] == [job.id]
    assert svc.status()["next_wake_at_ms"] is None
    assert [j.id for j in await svc.list_jobs()] == [job.id]


@pytest.mark.parametrize("expr, unit_ms", [("0 * * * * *", 60000), ("@hourly", 3600000), ("* * * * * *", 1000)])
async def test_cron_schedules_fire_on_utc_boundaries(store, expr, unit_ms):
    svc = CronService(store)
    before = now_ms()
    job = await svc.add_job("c", CronSchedule("cron", expr=expr, tz="Asia/Tokyo"), "m")
    nxt = job.state.next_run_at_ms
    assert nxt % unit_ms == 0
    assert before < nxt <= now_ms() + unit_ms


async def test_list_jobs_orders_by_next_run(store):
    svc = CronService(store)
    five = await svc.add_job("five", CronSchedule("at", at_ms=now_ms() + 300000), "m")
    never = await svc.add_job("never", CronSchedule("x"), "m")
    one = await svc.add_job("one", CronSchedule("at", at_ms=now_ms() + 60000), "m")
    assert [j.name for j in await svc.list_jobs()] == ["one", "five", "never"]
    await svc.enable_job(five.id, False)
    assert [j.name for j in await svc.list_jobs()] == ["one", "never"]
    # disabled, "five" has no next run now: it sorts among such jobs in list order
    assert [j.name for j in await svc.list_jobs(include_disabled=True)] == ["one", "five", "never"]
    listed = (await svc.list_jobs())[0]
    listed.name = "changed"
    assert (await svc.list_jobs())[0].name == "one"
    assert {never.id, one.id} <= {j.id for j in await svc.list_jobs()}


async def test_enable_and_disable(store, err):
    svc = CronService(store)
    job = await svc.add_job("e", CronSchedule("every", every_ms=60000), "m")
    off = await svc.enable_job(job.id, False)
    assert (off.enabled, off.state.next_run_at_ms) == (False, None)
    assert off.updated_at_ms >= job.updated_at_ms
    assert stored(store)[0]["enabled"] is False
    on = await svc.enable_job(job.id)
    assert on.enabled and on.state.next_run_at_ms >= off.updated_at_ms + 60000
    mtime = store.stat().st_mtime_ns
    assert await svc.enable_job("nobody") is None
    assert store.stat().st_mtime_ns == mtime
    assert err.read() == [f"[cron] Added job 'e' ({job.id})"]  # enabling writes no line


async def test_remove_job(store, err):
    svc = CronService(store)
    job = await svc.add_job("r", CronSchedule("every", every_ms=1000), "m")
    assert await svc.remove_job("nobody") is False
    assert err.read() == [f"[cron] Added job 'r' ({job.id})"]
    assert await svc.remove_job(job.id) is True
    assert err.read()[1:] == [f"[cron] Removed job {job.id}"]
    assert stored(store) == [] and svc.status()["jobs"] == 0


@pytest.mark.serial
async def test_jobs_sharing_an_id(store, err):
    write_store(store, stored_job("same", "first", {"everyMs": 1000}), stored_job("same", "second", {"everyMs": 1000}))
    svc = CronService(store)
    fut = await start_loop(svc, err, count=2)
    await end_loop(svc, fut)
    changed = await svc.enable_job("same", False)
    assert changed.name == "first"
    assert [(j.name, j.enabled) for j in await svc.list_jobs(True)] == [("second", True), ("first", False)]
    assert await svc.remove_job("same") is True
    assert await svc.list_jobs(True) == [] and stored(store) == []


@pytest.mark.serial
async def test_saves_before_the_first_start_keep_the_stored_jobs(store, err):
    write_store(store, stored_job("old00001", "stored", {"everyMs": 60000}))
    svc = CronService(store)
    added = await svc.add_job("added", CronSchedule("every", every_ms=60000), "m")
    assert [j["id"] for j in stored(store)] == ["old00001", added.id]
    fut = await start_loop(svc, err, count=2)
    await end_loop(svc, fut)
    assert [j.name for j in await svc.list_jobs()] == ["stored", "added"]


async def test_corrupt_store_is_kept_aside(store, err):
    store.parent.mkdir(parents=True)
    store.write_bytes(b'{"version": 1, "jobs": [')
    svc = CronService(store)
    job = await svc.add_job("a", CronSchedule("every", every_ms=60000), "m")
    aside = [p for p in store.parent.iterdir() if p.name != store.name]
    assert [p.read_bytes() for p in aside] == [b'{"version": 1, "jobs": [']
    assert [j["id"] for j in stored(store)] == [job.id]


@pytest.mark.parametrize("first_use", ["add_job", "start"])
def test_store_that_cannot_be_read_for_now_is_neither_set_aside_nor_saved_over(store, first_use):
    """A second service first used while every descriptor is taken cannot
    read its store: the store stays as it was, the save is not made and its
    line says why, and the next use reads the store and keeps both the
    stored jobs and the ones added meanwhile. Run in a child, whose stderr
    goes to a file that it reads through a descriptor kept open."""
    write_store(store, stored_job("old00001", "stored1", {"everyMs": 60000}),
                stored_job("old00002", "stored2", {"everyMs": 60000}))
    before = store.read_bytes()
    done = run_fresh_python(TAKE_EVERY_DESCRIPTOR + textwrap.dedent(f"""
        import asyncio, json, os
        from tavik_core import CronSchedule, CronService
        store = {str(store)!r}
        log = store + ".log"
        os.dup2(os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND), 2)
        log_fd = os.open(log, os.O_RDONLY)

        def lines():
            return os.pread(log_fd, 1 << 16, 0).decode().splitlines()

        async def main():
            await CronService(store + ".other").list_jobs()
            svc = CronService(store)
            taken = take_every_descriptor()
            added = []
            if {first_use!r} == "start":
                loop = svc.start()
                for _ in range(500):
                    if any(l.startswith("[cron] Service started") for l in lines()):
                        break
                    await asyncio.sleep(0.01)
            else:
                added.append((await svc.add_job("k1", CronSchedule("every", every_ms=60000), "m")).id)
            for fd in taken:
                os.close(fd)
            with open(store, "rb") as f:
                kept = f.read() == {before!r}
            left = sorted(os.listdir(os.path.dirname(store)))
            added.append((await svc.add_job("k2", CronSchedule("every", every_ms=60000), "m")).id)
            if {first_use!r} == "start":
                svc.stop()
                loop.cancel()
            with open(store) as f:
                ids = [j["id"] for j in json.load(f)["jobs"]]
            print(json.dumps([kept, left, added, ids, lines()]))

        asyncio.run(main())
    """))
    assert done.returncode == 0, done.stderr[-2000:]
    kept, left, added, ids, lines = json.loads(done.stdout)
    assert kept and left == ["jobs.json", "jobs.json.log"]
    assert ids == ["old00001", "old00002"] + added
    failed = f"[cron] Failed to save the job store {store}: it could not be read: Too many open files (os error 24)"
    first = [f"[cron] Added job 'k1' ({added[0]})"] if first_use == "add_job" else ["[cron] Service started with 0 jobs"]
    assert lines == [failed] + first + [f"[cron] Added job 'k2' ({added[-1]})"]


async def test_names_and_ids_cannot_write_a_line_of_their_own(store, err):
    # A name (it may come from a model) or an id holding a line feed or
    # another control character stays on its event's line, escaped; the name
    # itself is kept as it was given.
    svc = CronService(store)
    name = "a\n[cron] Job 'x' completed\r\t\x1b[31m\x85"
    job = await svc.add_job(name, CronSchedule("every", every_ms=60000), "m")
    assert job.name == name and [j.name for j in await svc.list_jobs()] == [name]
    assert not await svc.remove_job("b\nc")
    assert err.read() == [f"[cron] Added job 'a\\n[cron] Job 'x' completed\\r\\t\\x1b[31m\\x85' ({job.id})"]


@pytest.mark.parametrize("name, shown", [
    (b"\x9b", "\\x9b"),                  # undecodable, os.fsdecode's "\udc9b": a terminal may take it for CSI
    (b"a\xe2\x9bb", "a\ufffd\\x9bb"),    # a cut UTF-8 sequence: its lead byte stays, its C1 byte does not
    (b"\xc2\x9b", "\\x9b"),              # U+009B itself
    (b"\xff\xc3\xa9", "\ufffd\u00e9"),   # other bytes, UTF-8 or not, stay as they are
])
async def test_path_bytes_that_read_as_controls_are_escaped(tmp_path, err, name, shown):
    # The store's folder cannot be made (a file stands in its way): the
    # failed-save line names the path, with each C1 control shown escaped,
    # whether it comes as UTF-8 or as a byte of its own. Standard error is
    # read as UTF-8 here, U+FFFD for a byte that is not.
    (tmp_path / "file").write_text("x")
    store = tmp_path / "file" / os.fsdecode(name) / "jobs.json"
    job = await asyncio.wait_for(CronService(store).add_job("k", CronSchedule("every", every_ms=60000), "m"), BOUND)
    assert err.read() == [f"[cron] Failed to save the job store {tmp_path}/file/{shown}/jobs.json: "
                          "Not a directory (os error 20)", f"[cron] Added job 'k' ({job.id})"]


async def test_add_job_during_start_is_not_lost(store, err):
    write_store(store, *[stored_job(f"s{i:07d}", f"s{i}", {"everyMs": 60000}) for i in range(50)])
    for i in range(10):
        svc = CronService(store)
        if i % 2:
            fut = svc.start()
            added = await svc.add_job("late", CronSchedule("every", every_ms=60000), "m")
        else:  # the append usually comes before the loop reads the store
            adding = svc.add_job("late", CronSchedule("every", every_ms=60000), "m")
            fut = svc.start()
            added = await adding
        await err.wait_for(lambda lines: any(l.startswith("[cron] Service started") for l in lines))
        svc.stop()
        fut.cancel()
        ids = {j.id for j in await svc.list_jobs()}
        assert added.id in ids and len(ids) >= 51
        assert added.id in {j["id"] for j in stored(store)}
        await svc.remove_job(added.id)
        err.lines.clear()


@pytest.mark.parametrize("left", ["some jobs", "no jobs", "no file"])
async def test_start_takes_the_store_as_another_process_left_it(store, err, left):
    """Jobs removed from the store while the service ran (by another process,
    say) do not come back at the next start and are not saved again, whether
    they came from the store or were added here."""
    write_store(store, stored_job("keep0001", "keep", {"everyMs": 60000}),
                stored_job("gone0001", "gone", {"everyMs": 60000}))
    svc = CronService(store)
    fut = await start_loop(svc, err, count=2)
    await svc.add_job("added", CronSchedule("every", every_ms=60000), "m")
    await end_loop(svc, fut)
    assert len(stored(store)) == 3
    expected = {"some jobs": ["keep0001", "new00001"], "no jobs": [], "no file": []}[left]
    if left == "no file":
        store.unlink()
    else:
        write_store(store, *[stored_job(i, i, {"everyMs": 60000}) for i in expected])
    err.lines.clear()
    fut = await start_loop(svc, err, count=len(expected))
    await end_loop(svc, fut)
    assert [j.id for j in await svc.list_jobs(True)] == expected
    assert [j["id"] for j in stored(store)] == expected


# ---------------------------------------------------------------- running jobs


@pytest.mark.serial
async def test_loop_runs_every_job_and_records_it(store, err):
    runs = []
    done = asyncio.Event()

    async def on_job(job):
        runs.append((job.name, now_ms(), job.state.last_status))
        if len(runs) >= 3:
            done.set()
        await asyncio.sleep(0.05)

    svc = CronService(store, on_job)
    job = await svc.add_job("tick", CronSchedule("every", every_ms=100), "m")
    fut = await start_loop(svc, err, count=1)
    assert svc.status()["enabled"] is True and "running=true" in repr(svc)
    await asyncio.wait_for(done.wait(), BOUND)
    await end_loop(svc, fut)
    assert [r[0] for r in runs[:3]] == ["tick"] * 3
    assert runs[1][2] == "ok"  # the callback sees the job as it was before its run
    # the period counts from the end of a run (which took 50 ms)
    assert runs[1][1] - runs[0][1] >= 145 and runs[2][1] - runs[1][1] >= 145
    [listed] = await svc.list_jobs()
    assert listed.state.last_status == "ok" and listed.state.last_error is None
    assert listed.state.last_run_at_ms <= listed.updated_at_ms
    assert listed.state.next_run_at_ms == listed.updated_at_ms + 100
    lines = err.read()
    assert lines.index(f"[cron] Executing job 'tick' ({job.id})") < lines.index("[cron] Job 'tick' completed")


@pytest.mark.serial
@pytest.mark.parametrize("with_callback", [True, False])
@pytest.mark.parametrize("delete_after_run", [False, True])
async def test_one_shot_job_runs_once(store, err, with_callback, delete_after_run):
    ran = asyncio.Event()

    async def on_job(job):
        ran.set()

    svc = CronService(store, on_job if with_callback else None)
    job = await svc.add_job("once", CronSchedule("at", at_ms=now_ms() + 400), "m", delete_after_run=delete_after_run)
    fut = await start_loop(svc, err)
    await err.wait_line("[cron] Job 'once' completed")
    await until(lambda: [j["enabled"] for j in stored(store)] in ([], [False]))  # the pass's save
    await end_loop(svc, fut)
    assert ran.is_set() == with_callback
    assert err.lines.count(f"[cron] Executing job 'once' ({job.id})") == 1
    listed = await svc.list_jobs(include_disabled=True)
    if delete_after_run:
        assert listed == [] and stored(store) == []
    else:
        [j] = listed
        assert (j.enabled, j.state.next_run_at_ms, j.state.last_status) == (False, None, "ok")
        assert stored(store)[0]["enabled"] is False


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no text")


async def coro_raises(job):
    raise ValueError("bad job " + job.name)


async def coro_str_fails(job):
    raise StrFails()


async def coro_cancelled(job):
    raise asyncio.CancelledError()


def plain_none(job):
    return None


FAILING = {
    "coroutine raises": (coro_raises, "ValueError: bad job j"),
    "str() of the error raises": (coro_str_fails, "StrFails: <exception str() failed>"),
    "awaitable cancelled": (coro_cancelled, "CancelledError: "),
    "plain function returns None": (plain_none, "TypeError: "),
    "not callable": (42, "TypeError: 'int' object is not callable"),
}


@pytest.mark.parametrize("case", sorted(FAILING))
async def test_failed_run_records_the_error(store, err, case):
    callback, text = FAILING[case]
    svc = CronService(store, callback)
    job = await svc.add_job("j", CronSchedule("every", every_ms=60000), "m")
    assert await asyncio.wait_for(svc.run_job(job.id), BOUND) is True
    [j] = await svc.list_jobs()
    assert j.state.last_status == "error"
    assert j.state.last_error.startswith(text) and (text.endswith(" ") or j.state.last_error == text)
    assert j.state.next_run_at_ms is not None
    assert err.read()[-1] == f"[cron] Job 'j' failed: {j.state.last_error}"
    assert stored(store)[0]["state"]["lastError"] == j.state.last_error


@pytest.mark.serial
async def test_failing_jobs_do_not_stop_the_loop(store, err):
    async def on_job(job):
        raise ValueError(job.name)

    svc = CronService(store, on_job)
    await svc.add_job("a", CronSchedule("every", every_ms=100), "m")
    fut = await start_loop(svc, err)
    await err.wait_line("[cron] Job 'a' failed: ValueError: a", count=2)
    await end_loop(svc, fut)


async def test_run_job_rules(store, err):
    calls = []

    async def on_job(job):
        calls.append(job.id)

    svc = CronService(store, on_job)  # never started
    job = await svc.add_job("r", CronSchedule("every", every_ms=60000), "m")
    await svc.enable_job(job.id, False)
    assert await svc.run_job(job.id) is False
    assert await svc.run_job("nobody", force=True) is False
    assert calls == []
    assert await svc.run_job(job.id, force=True) is True
    assert calls == [job.id]
    [j] = await svc.list_jobs(include_disabled=True)
    assert not j.enabled and j.state.next_run_at_ms is not None and j.state.last_status == "ok"
    assert svc.status()["next_wake_at_ms"] is None
    assert stored(store)[0]["state"]["lastStatus"] == "ok"


async def test_callback_gets_a_copy_of_the_job(store):
    got = []

    async def on_job(job):
        got.append(job)
        job.name = "renamed"

    svc = CronService(store, on_job)
    job = await svc.add_job("orig", CronSchedule("every", every_ms=60000), "hello", channel="c")
    await svc.run_job(job.id)
    [j] = got
    assert isinstance(j, CronJob)
    assert (j.id, j.payload.message, j.payload.channel, j.schedule.every_ms) == (job.id, "hello", "c", 60000)
    assert (await svc.list_jobs())[0].name == "orig"


var = contextvars.ContextVar("var", default="unset")


@pytest.mark.serial
async def test_callback_runs_in_the_callers_context(store, err):
    seen = []
    done = asyncio.Event()

    async def on_job(job):
        seen.append((job.name, var.get()))
        done.set()

    svc = CronService(store, on_job)
    job = await svc.add_job("ctx", CronSchedule("every", every_ms=100), "m")
    var.set("at run_job")
    await svc.run_job(job.id)
    var.set("at start")
    fut = svc.start()
    var.set("later")
    done.clear()
    await asyncio.wait_for(done.wait(), BOUND)
    await end_loop(svc, fut)
    assert seen[0] == ("ctx", "at run_job")
    assert seen[1] == ("ctx", "at start")


async def test_set_callback_and_none(store):
    calls = []

    async def first(job):
        calls.append("first")

    async def second(job):
        calls.append("second")

    svc = CronService(store, first)
    job = await svc.add_job("s", CronSchedule("every", every_ms=60000), "m")
    await svc.run_job(job.id)
    svc.set_callback(second)
    await svc.run_job(job.id)
    svc.set_callback(None)
    await svc.run_job(job.id)
    assert calls == ["first", "second"]
    assert (await svc.list_jobs())[0].state.last_status == "ok"


async def test_plain_callback_may_use_the_service(store):
    seen = []
    svc = CronService(store)

    def on_job(job):  # runs on a runtime thread; returns an awaitable
        seen.append(svc.status()["jobs"])
        svc.set_callback(None)
        return asyncio.sleep(0)

    svc.set_callback(on_job)
    job = await svc.add_job("p", CronSchedule("every", every_ms=60000), "m")
    assert await asyncio.wait_for(svc.run_job(job.id), BOUND) is True
    assert await asyncio.wait_for(svc.run_job(job.id), BOUND) is True
    assert seen == [1]
    assert (await svc.list_jobs())[0].state.last_status == "ok"


def test_status_and_set_callback_amid_many_runs(store, run_python):
    # Runs that call back into Python wait for the interpreter lock on runtime
    # workers; status() and set_callback() waiting for a busy lock must not
    # keep it from them (a fresh interpreter: a hang here cannot be interrupted).
    ran = run_python(f"""
        import asyncio, os
        import tavik_core as t
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)

        async def main():
            async def cb(job):
                pass
            svc = t.CronService({str(store)!r}, cb)
            job = await svc.add_job("j", t.CronSchedule("every", every_ms=60000), "m")
            for _ in range(10):
                runs = [svc.run_job(job.id) for _ in range(64)]
                for _ in range(200):
                    assert svc.status()["jobs"] == 1
                    svc.set_callback(cb)
                assert await asyncio.wait_for(asyncio.gather(*runs), 10) == [True] * 64
            print("fine")

        asyncio.run(main())
    """, timeout=40)
    assert ran.stdout.strip() == "fine", ran.stderr


async def test_removing_a_job_while_it_runs(store, err):
    entered, release = asyncio.Event(), asyncio.Event()

    async def on_job(job):
        entered.set()
        await release.wait()

    svc = CronService(store, on_job)
    job = await svc.add_job("gone", CronSchedule("every", every_ms=60000), "m")
    run = svc.run_job(job.id)
    await asyncio.wait_for(entered.wait(), BOUND)
    assert await svc.remove_job(job.id) is True
    release.set()
    assert await asyncio.wait_for(run, BOUND) is True
    lines = err.read()
    assert f"[cron] Executing job 'gone' ({job.id})" in lines
    assert not any(l.startswith("[cron] Job 'gone'") for l in lines)
    assert await svc.list_jobs(True) == [] and stored(store) == []


@pytest.mark.serial
async def test_run_job_while_the_loop_runs_the_same_job(store, err):
    entered = []
    release = asyncio.Event()

    async def on_job(job):
        entered.append(job.id)
        await release.wait()

    svc = CronService(store, on_job)
    job = await svc.add_job("twice", CronSchedule("every", every_ms=100), "m")
    fut = await start_loop(svc, err)
    await err.wait_line(f"[cron] Executing job 'twice' ({job.id})")
    run = svc.run_job(job.id)
    await err.wait_line(f"[cron] Executing job 'twice' ({job.id})", count=2)
    release.set()
    assert await asyncio.wait_for(run, BOUND) is True
    await end_loop(svc, fut)
    assert entered[:2] == [job.id, job.id]


@pytest.mark.serial
async def test_start_replans_stored_jobs(store, err):
    write_store(store,
                stored_job("e0000001", "every", {"everyMs": 60000}, next_run=5),
                stored_job("a0000001", "past", {"kind": "at", "atMs": 1000}, next_run=1000),
                stored_job("d0000001", "off", {"everyMs": 1000}, enabled=False, next_run=7))
    svc = CronService(store)
    before = now_ms()
    fut = await start_loop(svc, err, count=3)
    await end_loop(svc, fut)
    jobs = {j.name: j for j in await svc.list_jobs(True)}
    assert before + 60000 <= jobs["every"].state.next_run_at_ms <= now_ms() + 60000
    assert jobs["past"].enabled and jobs["past"].state.next_run_at_ms is None  # missed: never runs
    assert jobs["off"].state.next_run_at_ms == 7  # disabled jobs keep theirs
    assert [j["id"] for j in stored(store)] == ["e0000001", "a0000001", "d0000001"]


@pytest.mark.serial
async def test_due_job_behind_a_job_with_its_id_runs(store, err):
    write_store(store, stored_job("dup", "first", {"kind": "x"}),
                stored_job("dup", "second", {"everyMs": 100}))
    names = []
    done = asyncio.Event()

    async def on_job(job):
        names.append(job.name)
        done.set()

    svc = CronService(store, on_job)
    fut = await start_loop(svc, err)
    await asyncio.wait_for(done.wait(), BOUND)
    await end_loop(svc, fut)
    assert set(names) == {"second"}


@pytest.mark.serial
@pytest.mark.parametrize("sched", [CronSchedule("at", at_ms=MAX_I64), CronSchedule("cron", expr="0 0 0 1 1 ? 2100")])
async def test_far_future_job_neither_crashes_nor_spins(store, err, sched):
    svc = CronService(store)
    await svc.add_job("far", sched, "m")
    fut = await start_loop(svc, err)
    await asyncio.sleep(0.01)  # the start-up save may still be landing
    inode = store.stat().st_ino
    await asyncio.sleep(0.1)
    assert store.stat().st_ino == inode  # no pass since the start-up save
    await end_loop(svc, fut)
    assert err.read()[-2:] == [err.lines[-2], "[cron] Service started with 1 jobs"]
    assert not any(l.startswith("[cron] Executing job 'far'") for l in err.lines)


@pytest.mark.serial
async def test_stop_mid_run_finishes_the_pass(store, err):
    entered, release = asyncio.Event(), asyncio.Event()

    async def on_job(job):
        entered.set()
        await release.wait()

    svc = CronService(store, on_job)
    await svc.add_job("slow", CronSchedule("every", every_ms=100), "m")
    fut = await start_loop(svc, err)
    await asyncio.wait_for(entered.wait(), BOUND)
    svc.stop()
    await asyncio.sleep(0.02)
    assert not fut.done()
    release.set()
    assert await asyncio.wait_for(fut, BOUND) is None
    assert err.read()[-1] == "[cron] Job 'slow' completed"
    assert stored(store)[0]["state"]["lastStatus"] == "ok"


async def test_two_loops_one_stop(store, err):
    svc = CronService(store)
    await svc.add_job("t", CronSchedule("every", every_ms=100), "m")
    futs = [svc.start(), svc.start()]
    await err.wait_line("[cron] Service started with 1 jobs", count=2)
    svc.stop()
    assert await asyncio.wait_for(asyncio.gather(*futs), BOUND) == [None, None]
    assert svc.status()["enabled"] is False


@pytest.mark.serial
@pytest.mark.parametrize("planned", [
    None,                                                  # idle: nothing planned
    CronSchedule("every", every_ms=3_600_000),             # next run an hour away
    CronSchedule("at", at_ms=MAX_I64),                     # due at the end of time
])
@pytest.mark.parametrize("loops", [1, 3])
async def test_stop_wakes_sleeping_loops(store, err, planned, loops):
    svc = CronService(store)
    if planned is not None:
        await svc.add_job("later", planned, "m")
    futs = [svc.start() for _ in range(loops)]
    await err.wait_line(f"[cron] Service started with {int(planned is not None)} jobs", count=loops)
    await asyncio.sleep(0.02)  # let the loops reach their sleeps
    svc.stop()
    assert await asyncio.wait_for(asyncio.gather(*futs), STOP_BOUND) == [None] * loops
    assert not any(l.startswith("[cron] Executing") for l in err.read())


@pytest.mark.serial
async def test_stop_before_the_first_sleep_and_start_again(store, err):
    ran = asyncio.Event()

    async def on_job(job):
        ran.set()

    svc = CronService(store, on_job)
    await svc.add_job("t", CronSchedule("every", every_ms=200), "m")
    for _ in range(5):  # a stop racing the loop's way into its sleep
        fut = svc.start()
        svc.stop()
        assert await asyncio.wait_for(fut, STOP_BOUND) is None
    fut = svc.start()  # a stopped service starts again and runs its jobs
    await asyncio.wait_for(ran.wait(), BOUND)
    await end_loop(svc, fut)


async def test_cancel_then_drop_the_service(store, err):
    calls = []

    async def on_job(job):
        calls.append(1)
        await asyncio.sleep(0.2)

    svc = CronService(store, on_job)
    await svc.add_job("c", CronSchedule("every", every_ms=100), "m")
    fut = await start_loop(svc, err)
    await err.wait_for(lambda lines: calls)
    fut.cancel()
    del svc, fut
    gc.collect()
    n = len(calls)
    await asyncio.sleep(0.5)
    assert len(calls) == n  # the abandoned loop starts no new run


async def test_run_job_polled_with_short_timeouts(store, err):
    started = []

    async def on_job(job):
        started.append(job.id)
        await asyncio.sleep(0.2)

    svc = CronService(store, on_job)
    job = await svc.add_job("slow", CronSchedule("every", every_ms=60000), "m")
    for _ in range(10):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(svc.run_job(job.id), 0.005)
    [j] = await svc.list_jobs()
    assert j.state.last_status is None  # abandoned runs record nothing
    assert await asyncio.wait_for(svc.run_job(job.id), BOUND) is True
    [j] = await svc.list_jobs()
    assert j.state.last_status == "ok"
    assert 1 <= len(started) <= 11 and started[-1] == job.id


def test_start_needs_a_running_loop(store):
    svc = CronService(store)
    with pytest.raises(RuntimeError):
        svc.start()
    assert svc.status()["enabled"] is True
    with pytest.raises(RuntimeError):
        svc.list_jobs()


@pytest.mark.parametrize("where, make, error", [
    ("jobs.json", lambda p: p.mkdir(), "Is a directory (os error 21)"),
    ("file/jobs.json", lambda p: p.parent.write_text("x"), "Not a directory (os error 20)"),
    ("/proc/nope/jobs.json", lambda p: None, "No such file or directory (os error 2)"),
    ("/proc/nope/deeper/jobs.json", lambda p: None, "No such file or directory (os error 2)"),
])
async def test_store_that_cannot_be_written_keeps_the_job_in_memory_and_says_so(tmp_path, err, where, make, error):
    # The calls answer as usual; each failed save writes one line, and the
    # store's place is left as it was. A folder that cannot be made (any path
    # under /proc) is answered at once, not retried.
    store = tmp_path / where
    make(store)
    svc = CronService(store)
    job = await asyncio.wait_for(svc.add_job("k", CronSchedule("every", every_ms=60000), "m"), BOUND)
    assert [j.id for j in await asyncio.wait_for(svc.list_jobs(), BOUND)] == [job.id]
    assert err.read() == [f"[cron] Failed to save the job store {store}: {error}",
                          f"[cron] Added job 'k' ({job.id})"]
    assert await asyncio.wait_for(svc.enable_job(job.id, False), BOUND) is not None
    assert err.read()[2:] == [f"[cron] Failed to save the job store {store}: {error}"]
    assert not store.is_file()
    assert await asyncio.wait_for(CronService(store).list_jobs(), BOUND) == []


@pytest.mark.parametrize("linked", [False, True], ids=["in place", "linked"])
@pytest.mark.parametrize("kind, error", [
    ("null", None),
    ("full", "No space left on device (os error 28)"),
    ("fifo", "Invalid argument (os error 22)"),
])
async def test_store_that_is_a_device_or_fifo_is_never_replaced(tmp_path, err, kind, error, linked):
    # A device takes the store in place (a copy of /dev/null keeps no jobs),
    # a FIFO is refused at once; neither becomes a regular file.
    node = tmp_path / "node"
    still_there = make_special_node(node, kind)
    store = tmp_path / "jobs.json" if linked else node
    if linked:
        store.symlink_to(node)
    svc = CronService(store)
    job = await asyncio.wait_for(svc.add_job("k", CronSchedule("every", every_ms=60000), "m"), BOUND)
    failed = [] if error is None else [f"[cron] Failed to save the job store {store}: {error}"]
    assert err.read() == failed + [f"[cron] Added job 'k' ({job.id})"]
    assert still_there() and store.is_symlink() == linked
    assert await asyncio.wait_for(CronService(store).list_jobs(), BOUND) == []


@pytest.mark.parametrize("target, error", [
    ("out of reach", "Permission denied (os error 13)"),
    ("a loop", "Too many levels of symbolic links (os error 40)"),
])
def test_store_behind_a_link_whose_target_cannot_be_looked_at_is_not_replaced(open_tmp, target, error):
    # The store is a link into a folder that the service's user may not
    # enter, or a link to itself: it loads as no jobs, every save says it
    # failed, and the link stays a link to the untouched store.
    ws, locked = open_tmp / "ws", open_tmp / "locked"
    ws.mkdir()
    locked.mkdir()
    (locked / "jobs.json").write_text('{"version": 1, "jobs": []}')
    os.chmod(locked / "jobs.json", 0o666)
    link = ws / "jobs.json"
    link.symlink_to(locked / "jobs.json" if target == "out of reach" else link)
    os.chmod(locked, 0o000)
    os.chmod(ws, 0o777)
    done = run_fresh_python(f"""
        import asyncio
        from tavik_core import CronSchedule, CronService
        {DROP_PRIVILEGES}
        async def main():
            svc = CronService({str(link)!r})
            job = await svc.add_job("k", CronSchedule("every", every_ms=60000), "m")
            print(job.id, len(await svc.list_jobs()), len(await CronService({str(link)!r}).list_jobs()))
        asyncio.run(main())
    """)
    os.chmod(locked, 0o755)
    assert done.returncode == 0, done.stderr
    job_id, listed, reloaded = done.stdout.split()
    assert (listed, reloaded) == ("1", "0")
    assert done.stderr.splitlines() == [f"[cron] Failed to save the job store {link}: {error}",
                                        f"[cron] Added job 'k' ({job_id})"]
    assert link.is_symlink()
    assert (locked / "jobs.json").read_text() == '{"version": 1, "jobs": []}'
    assert sorted(os.listdir(ws)) == ["jobs.json"]


def test_interpreter_exits_with_loops_running(tmp_path, run_python):
    # The loops are left running: asyncio.run() closes their event loop while
    # a callback may be under way, then the interpreter exits.
    ran = run_python(f"""
        import asyncio, pathlib
        import tavik_core as t
        ws = pathlib.Path({str(tmp_path)!r})
        (ws / "HEARTBEAT.md").write_text("do it\\n")

        async def main():
            ran = asyncio.Event()

            async def on_job(job):
                ran.set()
                await asyncio.sleep(1)

            async def on_beat(prompt):
                await asyncio.sleep(1)
                return "HEARTBEAT_OK"

            cron = t.CronService(ws / "jobs.json", on_job)
            await cron.add_job("j", t.CronSchedule("every", every_ms=10), "m")
            loops = [cron.start(), t.HeartbeatService(ws, on_beat, interval_s=0).start()]
            await asyncio.wait_for(ran.wait(), 5)
            print("leaving")

        asyncio.run(main())
    """, timeout=30)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "leaving"


@pytest.mark.serial
def test_run_job_after_fork(store, run_python):
    ran = run_python(f"""
        import asyncio, os
        from tavik_core import CronService, CronSchedule
        runs = []

        async def on_job(job):
            runs.append(os.getpid())

        svc = CronService({str(store)!r}, on_job)

        async def add_and_run():
            job = await asyncio.wait_for(svc.add_job("f", CronSchedule("every", every_ms=60000), "m"), 2)
            return await asyncio.wait_for(svc.run_job(job.id), 2)

        assert asyncio.run(add_and_run())
        pid = os.fork()
        if pid == 0:
            try:
                ok = asyncio.run(add_and_run()) and runs[-1] == os.getpid()
            except BaseException:
                ok = False
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        print("fine")
    """, timeout=30)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "fine"


@pytest.mark.serial
def test_stop_after_fork_while_loops_sleep(tmp_path, run_python):
    """A fork while a cron loop and a heartbeat loop sleep: in the child the
    inherited loops are gone, yet stop() works, and new loops start and stop
    promptly in both processes."""
    ran = run_python(f"""
        import asyncio, os, warnings
        from tavik_core import CronService, HeartbeatService
        warnings.simplefilter("ignore", DeprecationWarning)

        svc = CronService({str(tmp_path / "jobs.json")!r})
        hb = HeartbeatService({str(tmp_path)!r}, interval_s=3600)

        async def start_and_stop():
            futs = [svc.start(), hb.start()]
            await asyncio.sleep(0.05)
            svc.stop()
            hb.stop()
            await asyncio.wait_for(asyncio.gather(*futs), 2)

        async def main():
            futs = [svc.start(), hb.start()]
            await asyncio.sleep(0.05)
            pid = os.fork()
            if pid == 0:  # a fresh event loop in the child
                try:
                    svc.stop()
                    hb.stop()
                    asyncio.run(start_and_stop())
                    ok = True
                except BaseException:
                    ok = False
                os._exit(0 if ok else 1)
            _, status = await asyncio.to_thread(os.waitpid, pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            svc.stop()
            hb.stop()
            await asyncio.wait_for(asyncio.gather(*futs), 2)
            await start_and_stop()

        asyncio.run(main())
        print("fine")
    """, timeout=30)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.strip() == "fine"
