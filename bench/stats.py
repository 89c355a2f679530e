"""What every benchmark here shares: rounds, medians and spreads, and the two
CPU modes.

A figure is the list of what each round measured. It is reported as the
median, with the spread beside it (the 10th to 90th percentile when there are
ten rounds or more, the lowest to highest otherwise), the best round and the
number of rounds. Ratios are ratios of medians.

Where threads take part, a script measures everything twice, each time in a
fresh interpreter: once with every CPU the process may use, and once pinned to
one CPU (CPU 0, or BENCH_CPU). The pin is set before the interpreter starts,
so the runtime's worker pool and every thread it starts are bound to it.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time


class Figure:
    """The values of the rounds of one measurement (seconds, unless said).
    `higher` is true when a larger value is better (a rate)."""

    def __init__(self, samples, higher=False):
        if not samples:
            raise ValueError("a figure needs at least one round")
        self.samples = [float(s) for s in samples]
        self.higher = higher

    @property
    def n(self):
        return len(self.samples)

    @property
    def median(self):
        return statistics.median(self.samples)

    @property
    def best(self):
        return max(self.samples) if self.higher else min(self.samples)

    @property
    def spread(self):
        """(low, high, name): p10-p90 from ten rounds on, else min-max."""
        s = sorted(self.samples)
        if len(s) >= 10:
            q = statistics.quantiles(s, n=10, method="inclusive")
            return q[0], q[8], "p10-p90"
        return s[0], s[-1], "min-max"

    def scaled(self, k):
        return Figure([v * k for v in self.samples], self.higher)

    def rate(self, count=1):
        """Seconds per round -> `count` per second in each round."""
        return Figure([count / v for v in self.samples], not self.higher)

    def __truediv__(self, other):
        """The ratio of the medians."""
        return self.median / other.median


LEGEND = "each figure: median [spread, best, rounds]; ratios are ratios of medians"


def speedup(ours, theirs):
    """How many times faster than `theirs` from the medians (above 1: faster)."""
    return ours.median / theirs.median if ours.higher else theirs.median / ours.median


def rounds(fn, n):
    """Calls fn() n times; each call returns what its round measured."""
    return Figure([fn() for _ in range(n)])


def timed(fn, n, warmup=1, clock=time.perf_counter):
    """The time of fn() over n rounds (wall time, or `clock`), after `warmup`
    untimed calls."""
    for _ in range(warmup):
        fn()
    samples = []
    for _ in range(n):
        t0 = clock()
        fn()
        samples.append(clock() - t0)
    return Figure(samples)


def percentile(samples, q):
    """The q-th percentile (0..100) of a list of values, by nearest rank."""
    s = sorted(samples)
    return s[max(1, math.ceil(q / 100 * len(s))) - 1]


def number(v, digits=3):
    """A value with `digits` significant digits (more when it is large),
    thousands separated."""
    if v != v or v == 0:
        return f"{v:g}"
    decimals = min(6, max(0, digits - 1 - math.floor(math.log10(abs(v)))))
    return f"{v:,.{decimals}f}"


def show(fig, unit="", scale=1.0):
    """'median unit  [low-high spread, best b, n rounds]'."""
    f = fig.scaled(scale)
    lo, hi, name = f.spread
    return (f"{number(f.median):>9} {unit:<5} [{name} {number(lo)}-{number(hi)}, best {number(f.best)}, "
            f"n={f.n}]")


def line(label, fig, unit="", scale=1.0, note="", width=44):
    print(f"  {label:<{width}} {show(fig, unit, scale)}{'  ' + note if note else ''}")


def verdict(text, ok):
    print(f"  {text}: {'met' if ok else 'NOT met'}")
    return ok


# ---------------------------------------------------------------- the two CPU modes

CHILD = """
import importlib.util, json, os, sys
script, name, args, out = sys.argv[1:]
sys.path.insert(0, os.path.dirname(script))
spec = importlib.util.spec_from_file_location("bench_script", script)
module = importlib.util.module_from_spec(spec)
sys.modules["bench_script"] = module
spec.loader.exec_module(module)
import stats
before = os.getloadavg()[0]
result = getattr(module, name)(*json.loads(args))
result["_load"] = [before, os.getloadavg()[0]]
with open(out, "w") as f:
    json.dump(result, f, default=stats.encode)
"""


def encode(obj):
    if isinstance(obj, Figure):
        return {"__figure__": obj.samples, "higher": obj.higher}
    raise TypeError(f"cannot pass {type(obj).__name__} between processes")


def _decode(d):
    return Figure(d["__figure__"], d["higher"]) if "__figure__" in d else d


def pin_cpu():
    allowed = os.sched_getaffinity(0)
    want = int(os.environ.get("BENCH_CPU", "0"))
    return want if want in allowed else min(allowed)


def in_child(fn, args=(), cpu=None):
    """fn(*args) in a fresh interpreter (its script imported, not run), on
    `cpu` alone when given; fn returns a dict of Figures and JSON values."""
    script = os.path.abspath(sys.modules[fn.__module__].__file__)
    fd, path = tempfile.mkstemp(prefix="bench-", suffix=".json")
    os.close(fd)
    try:
        preexec = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
        sys.stdout.flush()
        proc = subprocess.run([sys.executable, "-c", CHILD, script, fn.__name__, json.dumps(list(args)), path],
                              preexec_fn=preexec)
        if proc.returncode != 0:
            raise SystemExit(f"{script}: the measuring child failed (exit {proc.returncode})")
        with open(path) as f:
            return json.load(f, object_hook=_decode)
    finally:
        os.unlink(path)


def mode_loads(results):
    """One line per mode: the machine's load average when it began and ended."""
    for mode, figs in results:
        start, end = figs["_load"]
        print(f"  {mode}: load average {start:.1f} at start, {end:.1f} at end")


def modes(fn, *args):
    """fn(*args) measured twice, each time in a fresh interpreter: with all
    the CPUs this process may use, then pinned to one CPU.
    Returns [(mode name, result), (mode name, result)]."""
    cpus = os.sched_getaffinity(0)
    cpu = pin_cpu()
    return [(f"all {len(cpus)} CPUs", in_child(fn, args)), (f"CPU {cpu} only", in_child(fn, args, cpu))]
