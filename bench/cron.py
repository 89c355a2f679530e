"""The cron core: next fire times and the job store, beside plain Python.

- next fire time: parse an expression and find its first fire time after an
  instant, over a table of expressions (every second, steps, weekdays, leap
  days, one that never fires), in microseconds per call;
- the job store for N jobs: its text written and read strictly, and the whole
  save (temporary file, fsync, rename) and load, beside Python's json module
  writing and reading the same records the same way.

The native side is driven by bench/cron_store.cpp, compiled here against the
module's sources, best of several rounds.

    python bench/cron.py [--jobs N] [--rounds N]
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER_SOURCES = ["bench/cron_store.cpp", "src/cron/schedule.cpp", "src/cron/records.cpp", "src/cron/store.cpp",
                  "src/base/ids.cpp", "src/base/json_reader.cpp", "src/base/json_writer.cpp",
                  "src/base/json_cursor.cpp", "src/base/number_text.cpp", "src/base/time_text.cpp", "src/base/utf8.cpp",
                  "src/base/unicode.cpp", "src/base/unicode_tables.cpp", "src/platform/files.cpp",
                  "src/platform/fs.cpp", "src/platform/os.cpp"]


def native(jobs, rounds, folder):
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        sys.exit("bench/cron.py: no C++ compiler")
    exe = pathlib.Path(folder) / "cron_store"
    cmd = [cxx, "-std=c++20", "-O2", "-I", str(ROOT / "src")]
    cmd += [str(ROOT / s) for s in DRIVER_SOURCES] + ["-o", str(exe), "-pthread", "-lcrypto"]
    subprocess.run(cmd, check=True)
    run = subprocess.run([str(exe), str(jobs), str(rounds), folder], check=True, capture_output=True, text=True)
    return json.loads(run.stdout)


def sample_jobs(n):
    jobs = []
    for i in range(n):
        jobs.append({
            "id": os.urandom(4).hex(), "name": f"Job number {i} é", "enabled": True,
            "schedule": {"kind": "every" if i % 2 else "cron", "atMs": None,
                         "everyMs": 60000 + i if i % 2 else None,
                         "expr": None if i % 2 else "0 */5 * * * *", "tz": None},
            "payload": {"kind": "agent_turn", "message": 'Check the inbox and answer "urgent" mail\nthen report',
                        "deliver": False, "channel": "telegram", "to": str(100000 + i)},
            "state": {"nextRunAtMs": 1767232800412 + i, "lastRunAtMs": 1767229200000 + i, "lastStatus": "ok",
                      "lastError": None},
            "createdAtMs": 1767225600000, "updatedAtMs": 1767229200412 + i, "deleteAfterRun": False,
        })
    return jobs


def best_of(rounds, f):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def python_side(n, rounds, folder):
    jobs = sample_jobs(n)
    path = os.path.join(folder, "py_jobs.json")
    out = {}
    holder = {}
    out["format_seconds"] = best_of(rounds, lambda: holder.__setitem__(
        "text", json.dumps({"version": 1, "jobs": jobs}, indent=2, ensure_ascii=False)))
    text = holder["text"]
    out["parse_seconds"] = best_of(rounds, lambda: json.loads(text))

    def save():
        fd, tmp = tempfile.mkstemp(dir=folder, suffix=".tmp")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps({"version": 1, "jobs": jobs}, indent=2, ensure_ascii=False))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)

    def load():
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    out["save_seconds"] = best_of(rounds, save)
    out["load_seconds"] = best_of(rounds, load)
    out["bytes"] = len(text.encode())
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        ours = native(args.jobs, args.rounds, folder)
        py = python_side(args.jobs, args.rounds, folder)
    us = ours["fire_seconds"] / ours["fire_calls"] * 1e6
    print(f"next fire time (parse + search): {us:.2f} us per call over {ours['fire_calls']} calls")
    print(f"job store, {args.jobs} jobs ({ours['bytes'] / 1e6:.2f} MB ours, {py['bytes'] / 1e6:.2f} MB json):")
    for key, label in [("format_seconds", "text written"), ("parse_seconds", "text read"),
                       ("save_seconds", "file saved (fsync)"), ("load_seconds", "file loaded")]:
        print(f"  {label:20s} ours {ours[key] * 1e3:8.2f} ms   python json {py[key] * 1e3:8.2f} ms"
              f"   ratio {py[key] / ours[key]:6.2f}x")


if __name__ == "__main__":
    main()
