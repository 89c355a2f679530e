"""Import time of tavik_core in a fresh interpreter, beside the json module.

The import builds no thread and no runtime (the tests check that); the figure
is the best of several fresh interpreters. Target: well under 50 ms.
"""
import subprocess
import sys

CODE = """
import time
t = time.perf_counter()
import {name}
print(time.perf_counter() - t)
"""


def import_time(name, rounds=7):
    times = []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-c", CODE.format(name=name)], capture_output=True, text=True,
                             check=True)
        times.append(float(out.stdout))
    return min(times)


def main():
    ours = import_time("tavik_core")
    base = import_time("json")
    print("Import time (fresh interpreter, best of 7)")
    print(f"  import tavik_core {ours * 1e3:8.2f} ms   import json {base * 1e3:8.2f} ms   ratio {ours / base:6.1f}x")
    print("      target: under 50 ms")


if __name__ == "__main__":
    main()
