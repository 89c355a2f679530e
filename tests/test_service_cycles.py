"""The services that hold Python callbacks take part in the cycle collector:
a service whose callback refers back to it (a callback that stops its own
service) is freed once nothing else holds it, while a loop that still runs
keeps its callback. Every other class stays out of the collector."""
import asyncio
import gc
import time
import weakref

import pytest

from tavik_core import CronSchedule, CronService, HeartbeatService
from test_module import CLASSES, NOT_YET_BUILT
from test_typing import sample_objects

BOUND = 10.0  # seconds: every wait of these tests is bounded by this
HAVE_GC = 1 << 14  # Py_TPFLAGS_HAVE_GC
COLLECTED = {"CronService", "HeartbeatService"}


class Token:
    """An object that a callback's closure holds; its finalizer tells when the closure went."""


async def collect_until(cond, bound=BOUND):
    end = time.monotonic() + bound
    while True:
        gc.collect()
        if cond():
            return
        assert time.monotonic() < end, "not collected in time"
        await asyncio.sleep(0.01)


def make_service(kind, path, freed, i, stop_after=1):
    """A service whose callback refers to it: it stops its own service after
    `stop_after` calls. The callback's closure holds a token whose finalizer
    appends `i` to `freed`."""
    token = Token()
    weakref.finalize(token, freed.append, i)
    calls = []

    async def on_call(arg):
        assert token is not None
        calls.append(arg)
        if len(calls) >= stop_after:
            svc.stop()
        return "HEARTBEAT_OK"

    if kind == "cron":
        svc = CronService(path / f"jobs{i}.json", on_call)
    else:
        (path / "HEARTBEAT.md").write_text("- check the inbox\n")
        svc = HeartbeatService(path, on_call, interval_s=0)
    return svc, calls


async def run_until_it_stops_itself(kind, svc):
    if kind == "cron":
        await svc.add_job("tick", CronSchedule("every", every_ms=1), "m")
    return svc.start()


@pytest.mark.parametrize("kind", ["cron", "heartbeat"])
@pytest.mark.parametrize("started", [False, True], ids=["never started", "stopped by its callback"])
async def test_services_in_a_cycle_with_their_callback_are_freed(tmp_path, capfd, kind, started):
    freed = []
    for i in range(100):
        svc, calls = make_service(kind, tmp_path, freed, i)
        if started:
            fut = await run_until_it_stops_itself(kind, svc)
            assert await asyncio.wait_for(fut, BOUND) is None
            assert len(calls) == 1
            del fut
        del svc, calls
    await collect_until(lambda: len(freed) == 100)
    assert sorted(freed) == list(range(100))
    capfd.readouterr()


@pytest.mark.parametrize("kind", ["cron", "heartbeat"])
async def test_a_running_loop_keeps_the_callback_of_a_dropped_service(tmp_path, capfd, kind):
    # The service is dropped while its loop runs; collections meanwhile must
    # leave the callback to the loop, which calls it until it stops the
    # service itself. Only then is the cycle freed.
    freed = []
    svc, calls = make_service(kind, tmp_path, freed, 0, stop_after=20)
    fut = await run_until_it_stops_itself(kind, svc)
    del svc
    end = time.monotonic() + BOUND
    while not fut.done():
        assert time.monotonic() < end, f"the loop lost its callback after {len(calls)} calls"
        gc.collect()
        await asyncio.sleep(0)
    assert await fut is None
    assert len(calls) == 20
    del fut
    await collect_until(lambda: freed == [0])
    capfd.readouterr()


async def test_a_callback_set_later_is_collected_too(tmp_path):
    freed = []
    for i in range(10):
        svc = CronService(tmp_path / "jobs.json")
        token = Token()
        weakref.finalize(token, freed.append, i)
        svc.set_callback(lambda job, svc=svc, token=token: None)
        del svc, token
    await collect_until(lambda: len(freed) == 10)


def test_only_the_classes_holding_callbacks_are_tracked(tmp_path):
    for name, make in sample_objects(tmp_path).items():
        if name in NOT_YET_BUILT:
            continue
        obj = make()
        tracked = name in COLLECTED
        assert bool(type(obj).__flags__ & HAVE_GC) is tracked, name
        assert gc.is_tracked(obj) is tracked, name
        with pytest.raises(TypeError):
            weakref.ref(obj)
    assert COLLECTED <= set(CLASSES)
