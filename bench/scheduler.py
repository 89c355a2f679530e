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

The 10 s are cut into ten rounds of one second: p50 and p99 are reported as
the median over those rounds with their spread, beside the p50, p99 and
largest lateness over all runs at once. Everything is measured with all CPUs
and again pinned to one CPU, each in a fresh interpreter (see bench/stats.py).

Target: p99 at most 5 ms.
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time

import stats
import tavik_core as t

JOBS = 100
PERIOD_MS = 100
SECONDS = 10.0
WINDOW = 1.0  # seconds a round


async def cron_lateness(folder):
    lateness = []  # (seconds since the recording began, lateness in ms)
    recording = None

    async def on_job(job):
        started = time.time() * 1000
        if recording is not None:
            lateness.append((time.monotonic() - recording, started - job.state.next_run_at_ms))

    svc = t.CronService(os.path.join(folder, "jobs.json"), on_job)
    for i in range(JOBS):
        await svc.add_job(f"job {i}", t.CronSchedule("every", every_ms=PERIOD_MS), "tick")
        await asyncio.sleep(PERIOD_MS / 1000 / JOBS)  # spread the jobs over one period
    loop_done = svc.start()
    await asyncio.sleep(1.0)  # warm-up
    recording = time.monotonic()
    await asyncio.sleep(SECONDS)
    recording = None
    svc.stop()
    await asyncio.wait_for(loop_done, 5)  # stop() wakes the loop
    await asyncio.sleep(0.2)  # a run that was under way finishes against this loop
    return lateness


async def asyncio_lateness():
    loop = asyncio.get_running_loop()
    lateness = []
    state = {"recording": None, "running": True}

    def fire(when):
        now = loop.time()
        if state["recording"] is not None:
            lateness.append((now - state["recording"], (now - when) * 1000))
        if state["running"]:
            nxt = now + PERIOD_MS / 1000
            loop.call_at(nxt, fire, nxt)

    start = loop.time()
    for i in range(JOBS):
        when = start + PERIOD_MS / 1000 * (1 + i / JOBS)
        loop.call_at(when, fire, when)
    await asyncio.sleep(1.0)
    state["recording"] = loop.time()
    await asyncio.sleep(SECONDS)
    state["recording"] = None
    state["running"] = False
    await asyncio.sleep(PERIOD_MS / 1000 * 2)
    return lateness


def summary(timed_samples):
    """Per one-second round: p50 and p99 as Figures; over all runs: p50,
    p99, max, mean and the count."""
    windows = {}
    for at, late in timed_samples:
        windows.setdefault(min(int(at // WINDOW), int(SECONDS / WINDOW) - 1), []).append(late)
    rounds = [w for _, w in sorted(windows.items())]
    every = [late for _, late in timed_samples]
    return {"p50": stats.Figure([stats.percentile(w, 50) for w in rounds]),
            "p99": stats.Figure([stats.percentile(w, 99) for w in rounds]),
            "all": {"runs": len(every), "p50": stats.percentile(every, 50), "p99": stats.percentile(every, 99),
                    "max": max(every), "mean": statistics.fmean(every)}}


def measure(folder_root):
    """Both schedulers, in this interpreter. The service's "[cron] ..." lines
    would swamp the figures: they go to /dev/null meanwhile."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(2)
    os.dup2(devnull, 2)
    try:
        with tempfile.TemporaryDirectory(dir=folder_root) as folder:
            ours = asyncio.run(cron_lateness(folder))
    finally:
        os.dup2(saved, 2)
    base = asyncio.run(asyncio_lateness())
    return {"cron": summary(ours), "asyncio": summary(base)}


def main():
    folder_root = sys.argv[1] if len(sys.argv) > 1 else ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    results = stats.modes(measure, folder_root)
    print(f"{JOBS} jobs every {PERIOD_MS} ms for {SECONDS:.0f} s; lateness = callback start - due time, in ms; "
          f"store under {folder_root or tempfile.gettempdir()}")
    print(f"{stats.LEGEND}; a round is {WINDOW:.0f} s of runs")
    stats.mode_loads(results)
    for key, name in (("cron", "CronService (coroutine callback)"), ("asyncio", "asyncio call_at timers")):
        print(name)
        for mode, f in results:
            a = f[key]["all"]
            stats.line(f"{mode:<14}p50", f[key]["p50"], "ms", width=20)
            stats.line(f"{mode:<14}p99", f[key]["p99"], "ms", width=20)
            print(f"  {mode:<14}over all {a['runs']} runs: p50 {a['p50']:.2f} ms, p99 {a['p99']:.2f} ms, "
                  f"max {a['max']:.2f} ms, mean {a['mean']:.2f} ms")
    print("targets, from the medians:")
    for mode, f in results:
        p99 = f["cron"]["p99"].median
        stats.verdict(f"{mode:<14}p99 <= 5 ms (median of the rounds' p99): {p99:.2f} ms", p99 <= 5)
        p99 = f["cron"]["all"]["p99"]
        stats.verdict(f"{mode:<14}p99 <= 5 ms (over all runs at once): {p99:.2f} ms", p99 <= 5)


if __name__ == "__main__":
    main()
