"""The cron core: next fire times and the job store, beside plain Python.

- next fire time: parse an expression and find its first fire time after an
  instant, over a table of expressions (every second, steps, weekdays, leap
  days, one that never fires), in microseconds per call;
- the job store for N jobs: its text written and read strictly, and the whole
  save (temporary file, fsync, rename) and load, beside Python's json module
  writing and reading the same records the same way.

The native side is driven by bench/cron_store.cpp, compiled here against the
module's sources. Every figure is measured with all CPUs and again pinned to
one CPU, each in a fresh interpreter (see bench/stats.py).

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

import stats

ROOT = pathlib.Path(__file__).resolve().parent.parent
DRIVER_SOURCES = ["bench/cron_store.cpp", "src/cron/schedule.cpp", "src/cron/records.cpp", "src/cron/store.cpp",
                  "src/base/ids.cpp", "src/base/json_reader.cpp", "src/base/json_writer.cpp",
                  "src/base/json_cursor.cpp", "src/base/number_text.cpp", "src/base/time_text.cpp", "src/base/utf8.cpp",
                  "src/base/unicode.cpp", "src/base/unicode_tables.cpp", "src/platform/files.cpp",
                  "src/platform/fs.cpp", "src/platform/os.cpp", "src/platform/log.cpp"]


def compile_driver(folder):
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        sys.exit("bench/cron.py: no C++ compiler")
    exe = pathlib.Path(folder) / "cron_store"
    cmd = [cxx, "-std=c++20", "-O2", "-I", str(ROOT / "src")]
    cmd += [str(ROOT / s) for s in DRIVER_SOURCES] + ["-o", str(exe), "-pthread", "-lcrypto"]
    subprocess.run(cmd, check=True)
    return str(exe)


def native(exe, jobs, rounds, folder):
    run = subprocess.run([exe, str(jobs), str(rounds), folder], check=True, capture_output=True, text=True)
    out = json.loads(run.stdout)
    return {k: stats.Figure(v) if isinstance(v, list) else v for k, v in out.items()}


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


def python_side(n, rounds, folder):
    jobs = sample_jobs(n)
    path = os.path.join(folder, "py_jobs.json")
    out = {}
    holder = {}
    out["format_seconds"] = stats.timed(lambda: holder.__setitem__(
        "text", json.dumps({"version": 1, "jobs": jobs}, indent=2, ensure_ascii=False)), rounds)
    text = holder["text"]
    out["parse_seconds"] = stats.timed(lambda: json.loads(text), rounds)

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

    out["save_seconds"] = stats.timed(save, rounds)
    out["load_seconds"] = stats.timed(load, rounds)
    out["bytes"] = len(text.encode())
    return out


def measure(exe, jobs, rounds):
    """Both sides, in this interpreter and the driver it starts."""
    with tempfile.TemporaryDirectory() as folder:
        return {"native": native(exe, jobs, rounds, folder), "python": python_side(jobs, rounds, folder)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        results = stats.modes(measure, compile_driver(folder), args.jobs, args.rounds)
    print(f"cron core; {stats.LEGEND}")
    stats.mode_loads(results)
    calls = results[0][1]["native"]["fire_calls"]
    print(f"next fire time (parse + search), per call over {calls} calls")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["native"]["fire_seconds"], "us", 1e6 / calls)
    ours, py = results[0][1]["native"], results[0][1]["python"]
    print(f"job store, {args.jobs} jobs ({ours['bytes'] / 1e6:.2f} MB ours, {py['bytes'] / 1e6:.2f} MB json):")
    for key, label in [("format_seconds", "text written"), ("parse_seconds", "text read"),
                       ("save_seconds", "file saved (fsync)"), ("load_seconds", "file loaded")]:
        print(f"  {label}")
        for mode, f in results:
            ours, py = f["native"][key], f["python"][key]
            stats.line(f"{mode:<14}tavik_core", ours, "ms", 1e3, f"speed {stats.speedup(ours, py):.2f}x json")
            stats.line(f"{mode:<14}python json", py, "ms", 1e3)


if __name__ == "__main__":
    main()
