"""Scheduler lateness: 100 jobs every 100 ms for 10 s.

CronService: 100 "every" jobs of 100 ms, a coroutine callback; the lateness of
a run is the wall-clock time at which the callback's coroutine starts on the
event loop minus the run's planned time (the job's state.next_run_at_ms, whole
milliseconds). The job store lives on /dev/shm when there is one, so that the
store rewrite after every wake measures the scheduler rather than the disk;
`python bench/scheduler.py DIR` puts it in DIR instead (the save after a wake
is flushed on the blocking pool while the loop goes on).

Baseline: the same 100 periodic jobs as asyncio `call_at` timers on one loop,
each re-armed 100 ms after its callback ran; the lateness is loop.time() at the
callback minus the time it was armed for.

Target: p99 at most 5 ms.
"""
import asyncio
import os
import statistics
import tempfile
import time

import tavik_core as t

JOBS = 100
PERIOD_MS = 100
SECONDS = 10.0


def percentiles(samples):
    s = sorted(samples)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    return pick(0.50), pick(0.99), s[-1], statistics.fmean(s)


async def cron_lateness(folder):
    lateness = []
    recording = False

    async def on_job(job):
        started = time.time() * 1000
        if recording:
            lateness.append(started - job.state.next_run_at_ms)

    svc = t.CronService(os.path.join(folder, "jobs.json"), on_job)
    for i in range(JOBS):
        await svc.add_job(f"job {i}", t.CronSchedule("every", every_ms=PERIOD_MS), "tick")
        await asyncio.sleep(PERIOD_MS / 1000 / JOBS)  # spread the jobs over one period
    loop_done = svc.start()
    await asyncio.sleep(1.0)  # warm-up
    recording = True
    await asyncio.sleep(SECONDS)
    recording = False
    svc.stop()
    await asyncio.wait_for(loop_done, 5)  # stop() wakes the loop
    await asyncio.sleep(0.2)  # a run that was under way finishes against this loop
    return lateness


async def asyncio_lateness():
    loop = asyncio.get_running_loop()
    lateness = []
    state = {"recording": False, "running": True}

    def fire(when):
        now = loop.time()
        if state["recording"]:
            lateness.append((now - when) * 1000)
        if state["running"]:
            nxt = now + PERIOD_MS / 1000
            loop.call_at(nxt, fire, nxt)

    start = loop.time()
    for i in range(JOBS):
        when = start + PERIOD_MS / 1000 * (1 + i / JOBS)
        loop.call_at(when, fire, when)
    await asyncio.sleep(1.0)
    state["recording"] = True
    await asyncio.sleep(SECONDS)
    state["recording"] = False
    state["running"] = False
    await asyncio.sleep(PERIOD_MS / 1000 * 2)
    return lateness


def show(name, samples):
    p50, p99, worst, mean = percentiles(samples)
    print(f"{name:<34} runs {len(samples):>6}  p50 {p50:6.2f} ms  p99 {p99:6.2f} ms  "
          f"max {worst:7.2f} ms  mean {mean:5.2f} ms")
    return p99


def main():
    import sys
    folder_root = sys.argv[1] if len(sys.argv) > 1 else ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    with tempfile.TemporaryDirectory(dir=folder_root) as folder:
        ours = asyncio.run(cron_lateness(folder))
    base = asyncio.run(asyncio_lateness())
    print(f"{JOBS} jobs every {PERIOD_MS} ms for {SECONDS:.0f} s; lateness = callback start - due time; "
          f"store under {folder_root or tempfile.gettempdir()}")
    p99 = show("CronService (coroutine callback)", ours)
    show("asyncio call_at timers", base)
    print(f"target p99 <= 5 ms: {'met' if p99 <= 5 else 'NOT met'}")


if __name__ == "__main__":
    import sys
    # The service's "[cron] ..." lines would swamp the figures: send them away.
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(2)
    os.dup2(devnull, 2)
    try:
        main()
    finally:
        os.dup2(saved, 2)
    sys.stdout.flush()
