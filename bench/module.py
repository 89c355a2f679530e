"""Import time of tavik_core in a fresh interpreter, beside the json module.

The import builds no thread and no runtime (the tests check that); each
figure is over many fresh interpreters (see bench/stats.py). Target: well
under 50 ms.
"""
import subprocess
import sys

import stats

CODE = """
import time
t = time.perf_counter()
import {name}
print(time.perf_counter() - t)
"""


ROUNDS = 21


def import_time(name):
    out = subprocess.run([sys.executable, "-c", CODE.format(name=name)], capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    ours = stats.rounds(lambda: import_time("tavik_core"), ROUNDS)
    base = stats.rounds(lambda: import_time("json"), ROUNDS)
    print(f"Import time (fresh interpreters); {stats.LEGEND}")
    stats.line("import tavik_core", ours, "ms", 1e3, f"{ours / base:.1f}x the time of json", width=20)
    stats.line("import json", base, "ms", 1e3, width=20)
    print("targets, from the medians:")
    stats.verdict(f"import under 50 ms: {ours.median * 1e3:.2f} ms", ours.median < 0.05)


if __name__ == "__main__":
    main()
