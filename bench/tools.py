"""Agent tools beside pure-Python baselines.

(a) read_file of a small file, awaited one after another and 64 gathered,
    beside asyncio.to_thread(open(...).read)
(b) exec("true") beside asyncio.create_subprocess_shell("true") + communicate()
(c) 8 parallel `sleep 1` through ExecTool: wall time (target: under 1.5 s)
(d) `yes` under a 2 s time-out: growth of the process's peak RSS, measured in
    a fresh interpreter (target: under 20 MB; the output is kept bounded)

Each figure is the best of a few rounds.
"""
import asyncio
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import time

import tavik_core as t

ROUNDS = 3


def best(fn, rounds=ROUNDS):
    return min(fn() for _ in range(rounds))


def line(label, ours, theirs, unit="us", scale=1e6):
    print(f"  {label:<34} tavik {ours * scale:9.1f} {unit}   python {theirs * scale:9.1f} {unit}"
          f"   ratio {theirs / ours:5.2f}x")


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


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "small.txt")
        with open(path, "w") as f:
            f.write("hello, tools\n" * 80)  # about 1 KB
        tool = t.ReadFileTool()

        print("(a) read_file of a 1 KB file")
        ours = best(lambda: asyncio.run(seq_read(tool, path, 2000)))
        theirs = best(lambda: asyncio.run(seq_read_py(path, 2000)))
        line("one after another, per call", ours, theirs)
        ours = best(lambda: asyncio.run(gathered_read(tool, path, 64 * 40)))
        theirs = best(lambda: asyncio.run(gathered_read_py(path, 64 * 40)))
        line("2560 gathered, per call", ours, theirs)

    print("(b) exec('true')")
    ours = best(lambda: asyncio.run(seq_exec(t.ExecTool(), 200)))
    theirs = best(lambda: asyncio.run(seq_exec_py(200)))
    line("one after another, per call", ours, theirs)

    print("(c) 8 parallel `sleep 1`")
    wall = best(lambda: asyncio.run(parallel_sleeps(t.ExecTool())), rounds=2)
    print(f"  wall time {wall:.3f} s (target < 1.5 s)")

    print("(d) `yes` under a 2 s time-out")
    out = subprocess.run([sys.executable, "-c", YES], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        print("  failed:", out.stderr[-500:])
        sys.exit(1)
    before, after = map(int, out.stdout.split())
    print(f"  peak RSS {before / 1024:.1f} MB -> {after / 1024:.1f} MB, growth {(after - before) / 1024:.1f} MB"
          " (target < 20 MB)")


if __name__ == "__main__":
    main()
