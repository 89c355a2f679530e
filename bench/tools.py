"""Agent tools beside pure-Python baselines.

(a) read_file of a small file, awaited one after another and 2,560 gathered,
    beside asyncio.to_thread(open(...).read)
(b) exec("true") beside asyncio.create_subprocess_shell("true") + communicate()
(c) 8 parallel `sleep 1` through ExecTool: wall time (target: under 1.5 s)
(d) `yes` under a 2 s time-out: growth of the process's peak RSS, measured in
    a fresh interpreter (target: under 20 MiB; the output is kept bounded)

Every figure is measured with all CPUs and again pinned to one CPU, each in a
fresh interpreter (see bench/stats.py).
"""
import asyncio
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import time

import stats
import tavik_core as t

N_READ, R_READ = 1000, 15
N_GATHER = 64 * 40
N_EXEC, R_EXEC = 100, 15
R_SLEEP, R_YES = 5, 5


def read_baseline(path):
    with open(path) as f:
        return f.read()


async def seq_read(tool, path, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await tool.execute(path)
    return (time.perf_counter() - t0) / n


async def seq_read_py(path, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await asyncio.to_thread(read_baseline, path)
    return (time.perf_counter() - t0) / n


async def gathered_read(tool, path, n):
    t0 = time.perf_counter()
    await asyncio.gather(*(tool.execute(path) for _ in range(n)))
    return (time.perf_counter() - t0) / n


async def gathered_read_py(path, n):
    t0 = time.perf_counter()
    await asyncio.gather(*(asyncio.to_thread(read_baseline, path) for _ in range(n)))
    return (time.perf_counter() - t0) / n


async def seq_exec(tool, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await tool.execute("true")
    return (time.perf_counter() - t0) / n


async def seq_exec_py(n):
    t0 = time.perf_counter()
    for _ in range(n):
        proc = await asyncio.create_subprocess_shell("true", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        await proc.communicate()
    return (time.perf_counter() - t0) / n


async def parallel_sleeps(tool):
    t0 = time.perf_counter()
    answers = await asyncio.gather(*(tool.execute("sleep 1") for _ in range(8)))
    assert answers == ["(no output)"] * 8
    return time.perf_counter() - t0


YES = textwrap.dedent("""
    import asyncio, resource
    from tavik_core import ExecTool
    async def main():
        tool = ExecTool(timeout=2)
        await tool.execute("true")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        answer = await tool.execute("yes")
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert answer == "Error: Command timed out after 2 seconds", answer[:100]
        print(before, after)
    asyncio.run(main())
""")


def yes_growth():
    out = subprocess.run([sys.executable, "-c", YES], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise SystemExit(f"`yes` under a time-out failed: {out.stderr[-500:]}")
    before, after = map(int, out.stdout.split())
    return (after - before) * 1024


def measure():
    """Every figure of this bench, in this interpreter."""
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "small.txt")
        with open(path, "w") as f:
            f.write("hello, tools\n" * 80)  # about 1 KB
        tool = t.ReadFileTool()
        asyncio.run(seq_read(tool, path, 100))  # the runtime starts once, outside the rounds
        out["read"] = stats.rounds(lambda: asyncio.run(seq_read(tool, path, N_READ)), R_READ)
        out["read_py"] = stats.rounds(lambda: asyncio.run(seq_read_py(path, N_READ)), R_READ)
        out["read_gathered"] = stats.rounds(lambda: asyncio.run(gathered_read(tool, path, N_GATHER)), R_READ)
        out["read_gathered_py"] = stats.rounds(lambda: asyncio.run(gathered_read_py(path, N_GATHER)), R_READ)
    out["exec"] = stats.rounds(lambda: asyncio.run(seq_exec(t.ExecTool(), N_EXEC)), R_EXEC)
    out["exec_py"] = stats.rounds(lambda: asyncio.run(seq_exec_py(N_EXEC)), R_EXEC)
    out["sleeps"] = stats.rounds(lambda: asyncio.run(parallel_sleeps(t.ExecTool())), R_SLEEP)
    out["yes"] = stats.rounds(yes_growth, R_YES)
    return out


def main():
    results = stats.modes(measure)
    print(f"Agent tools beside Python ({os.cpu_count()} CPUs); {stats.LEGEND}")
    stats.mode_loads(results)
    pairs = [("(a) read_file of a 1 KB file, one after another, per call", "read", "read_py",
              "to_thread(open().read)"),
             (f"(a) read_file of a 1 KB file, {N_GATHER} gathered, per call", "read_gathered", "read_gathered_py",
              "to_thread(open().read)"),
             ("(b) exec('true') (create_subprocess_shell + communicate), one after another, per call", "exec",
              "exec_py", "create_subprocess_shell")]
    for title, ours, theirs, base in pairs:
        print(title)
        for mode, f in results:
            stats.line(f"{mode:<14}tavik_core", f[ours], "us", 1e6,
                       f"speed {stats.speedup(f[ours], f[theirs]):.2f}x {base}")
            stats.line(f"{mode:<14}{base}", f[theirs], "us", 1e6)
    print("(c) 8 parallel `sleep 1` through ExecTool, wall time")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["sleeps"], "s")
    print("(d) `yes` under a 2 s time-out, growth of peak RSS (fresh interpreter)")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["yes"], "MiB", 2 ** -20)
    print("targets, from the medians:")
    for mode, f in results:
        stats.verdict(f"{mode:<14}(b) exec('true') at least on par with create_subprocess_shell: "
                      f"{stats.speedup(f['exec'], f['exec_py']):.2f}x", f["exec"].median <= f["exec_py"].median)
        stats.verdict(f"{mode:<14}(c) 8 parallel `sleep 1` < 1.5 s: {f['sleeps'].median:.3f} s",
                      f["sleeps"].median < 1.5)
        stats.verdict(f"{mode:<14}(d) `yes` peak RSS growth < 20 MiB: {f['yes'].median / 2**20:.1f} MiB",
                      f["yes"].median < 20 * 2**20)


if __name__ == "__main__":
    main()
