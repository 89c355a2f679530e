"""Conversation files: save and reload a 10,000-message session and list 1,000
session files, beside the strongest Python a user would write instead: the
same JSONL format through orjson, with the same crash-safe temporary file +
fsync + rename + folder fsync. The plain json module is shown for reference.
Every figure is the median of ROUNDS runs with its spread (see
bench/stats.py), measured in this one process; the costs per message are
worked out from medians."""
import json
import os
import pathlib
import sys
import tempfile
import time

import orjson

import stats
import tavik_core

MESSAGES = 10_000
FILES = 1_000
WIDE = 100_000  # keys of one metadata map and of one message's extra fields
SCALES = (1_000, 10_000, 100_000)  # per-message cost across conversation lengths
ROUNDS = 15


# ---------------------------------------------------------------- Python implementations

def file_name(key):
    for c in '<>:"/\\|?*':
        key = key.replace(c, "_")
    return key.strip() + ".jsonl"


def write_durably(folder, key, data):
    fd, tmp = tempfile.mkstemp(dir=folder, suffix=".tmp")
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, os.path.join(folder, file_name(key)))
    dfd = os.open(folder, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)


def orjson_save(folder, key, created_at, updated_at, metadata, messages):
    dumps = orjson.dumps
    head = dumps({"_type": "metadata", "created_at": created_at, "updated_at": updated_at, "metadata": metadata})
    data = b"\n".join([head, *map(dumps, messages)]) + b"\n"
    write_durably(folder, key, data)


def json_save(folder, key, created_at, updated_at, metadata, messages):
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    lines = [dumps({"_type": "metadata", "created_at": created_at, "updated_at": updated_at, "metadata": metadata})]
    lines.extend(map(dumps, messages))
    write_durably(folder, key, ("\n".join(lines) + "\n").encode())


def make_load(loads, decode):
    def load(folder, key):
        with open(os.path.join(folder, file_name(key)), "rb") as f:
            data = f.read()
        messages, metadata, created_at = [], {}, None
        for raw in data.split(b"\n"):
            try:
                line = decode(raw)
            except UnicodeDecodeError:
                continue
            if not line:
                continue
            value = loads(line)
            if isinstance(value, dict) and value.get("_type") == "metadata":
                if isinstance(value.get("metadata"), dict):
                    metadata.update(value["metadata"])
                created_at = value.get("created_at") if isinstance(value.get("created_at"), str) else None
                continue
            if not all(isinstance(value.get(k), str) for k in ("role", "content", "timestamp")):
                raise ValueError("bad message line")
            messages.append(value)
        return created_at, metadata, messages
    return load


# orjson takes bytes and checks the UTF-8 itself; strip() of bytes is ASCII only,
# which is all these files hold around their lines.
orjson_load = make_load(orjson.loads, bytes.strip)
json_load = make_load(json.loads, lambda raw: raw.decode().strip())


def make_list(loads):
    def list_sessions(folder):
        entries = []
        for name in os.listdir(folder):
            if not name.endswith(".jsonl") or name == ".jsonl":
                continue
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    first = loads(f.readline())
            except (OSError, ValueError):
                continue
            if not isinstance(first, dict) or first.get("_type") != "metadata":
                continue
            text = lambda k: first.get(k) if isinstance(first.get(k), str) else ""  # noqa: E731
            entries.append({"key": name[:-6].replace("_", ":"), "created_at": text("created_at"),
                            "updated_at": text("updated_at"), "path": os.path.join(folder, name)})
        entries.sort(key=lambda e: e["updated_at"].encode(), reverse=True)
        return entries
    return list_sessions


orjson_list = make_list(orjson.loads)
json_list = make_list(json.loads)


# ---------------------------------------------------------------- measuring

def figure(fn, rounds=ROUNDS, clock=time.perf_counter):
    return stats.timed(fn, rounds, warmup=0, clock=clock)


def median(fn, rounds=ROUNDS, clock=time.perf_counter):
    return figure(fn, rounds, clock).median


def report(what, ours, theirs, plain=None):
    print(what)
    stats.line("tavik_core", ours, "ms", 1e3, f"speed {stats.speedup(ours, theirs):.2f}x orjson", width=12)
    stats.line("orjson", theirs, "ms", 1e3, width=12)
    if plain is not None:
        stats.line("json", plain, "ms", 1e3, f"tavik_core speed {stats.speedup(ours, plain):.2f}x json", width=12)
    return stats.speedup(ours, theirs)


TEXT = ("Here is a fairly ordinary chat message with some punctuation, numbers 12345 "
        "and a little non-ASCII text: caf\u00e9, \u00fcber, \u65e5\u672c. ") * 2


def make_session(key, count):
    session = tavik_core.Session(key, metadata={"channel": "telegram", "user": {"id": 42}})
    for i in range(count):
        if i % 4 == 3:
            session.add_message("tool", TEXT, tool_call_id=f"call_{i}", name="read_file")
        elif i % 2:
            session.add_message("assistant", TEXT, tool_calls=[{"id": f"call_{i}", "type": "function",
                                                               "function": {"name": "exec", "arguments": "{}"}}])
        else:
            session.add_message("user", TEXT + str(i))
    return session


def main():
    results = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as tmp:
        home = pathlib.Path(tmp) / "home"
        os.environ["HOME"] = str(home)
        manager = tavik_core.SessionManager(tmp)
        folder = str(home / ".tavik" / "sessions")
        py_folder = os.path.join(tmp, "py-sessions")
        os.makedirs(py_folder, mode=0o700)

        session = make_session("bench:conversation", MESSAGES)
        messages, metadata = session.messages, session.metadata
        key, created_at, updated_at = session.key, session.created_at, session.updated_at
        print(f"session of {MESSAGES} messages, {len(orjson.dumps(messages)) / 2**20:.1f} MiB of JSON; "
              f"{stats.LEGEND}")

        ours = figure(lambda: manager.save(session))
        theirs = figure(lambda: orjson_save(py_folder, key, created_at, updated_at, metadata, messages))
        plain = figure(lambda: json_save(py_folder, key, created_at, updated_at, metadata, messages))
        results["save"] = report("save", ours, theirs, plain)

        with open(os.path.join(folder, file_name(key)), "rb") as a, \
                open(os.path.join(py_folder, file_name(key)), "rb") as b:
            assert a.read() == b.read(), "the implementations wrote different files"

        cached = figure(lambda: manager.get_or_create(key))
        theirs = figure(lambda: orjson_load(py_folder, key))
        ours = figure(lambda: tavik_core.SessionManager(tmp).get_or_create(key))
        plain = figure(lambda: json_load(py_folder, key))
        results["get_or_create (load)"] = report("get_or_create (load)", ours, theirs, plain)
        stats.line("get_or_create (cached)", cached, "us", 1e6, width=24)
        ours = figure(lambda: tavik_core.SessionManager(tmp).get_or_create(key).messages)
        results["load + messages"] = report("load + .messages as dicts", ours, theirs, plain)
        # The floor of the last figure: building the same dicts from the loaded
        # session once more, without reading anything; and orjson building
        # them from one JSON array, parse included, in a single call.
        loaded = tavik_core.SessionManager(tmp).get_or_create(key)
        floor = figure(lambda: loaded.messages)
        array = orjson.dumps(messages)
        one_call = figure(lambda: orjson.loads(array))
        stats.line(".messages alone (dict building), tavik_core", floor, "ms", 1e3,
                   f"load + .messages = {ours / floor:.2f}x this floor", width=44)
        stats.line("orjson.loads of one JSON array", one_call, "ms", 1e3,
                   f"load + .messages = {ours / one_call:.2f}x this", width=44)
        assert loaded.messages == orjson_load(py_folder, key)[2]

        # The cost per message stays flat from short to long conversations:
        # each figure is the processor time of this process (the wait for the
        # disk in fsync, which varies widely on a shared machine, left out)
        # beyond that of the same operation on an empty session, per message;
        # orjson's save and load beside it.
        def costs(count, rounds):
            s = make_session(f"scale:{count}", count)
            msgs, meta = s.messages, s.metadata
            cpu = time.process_time
            figures = (median(lambda: manager.save(s), rounds, cpu),
                       median(lambda: tavik_core.SessionManager(tmp).get_or_create(s.key), rounds, cpu),
                       median(lambda: tavik_core.SessionManager(tmp).get_or_create(s.key).messages, rounds, cpu),
                       median(lambda: orjson_save(py_folder, s.key, s.created_at, s.updated_at, meta, msgs), rounds,
                              cpu),
                       median(lambda: orjson_load(py_folder, s.key), rounds, cpu))
            manager.delete(s.key)
            return figures

        fixed = costs(0, ROUNDS)
        print("processor time per message, beyond an empty session's "
              f"(save {fixed[0] * 1000:.2f} ms, load {fixed[1] * 1000:.2f} ms):")
        for count in SCALES:
            figures = costs(count, ROUNDS if count <= MESSAGES else 5)
            save, load, dicts, their_save, their_load = ((f - f0) / count * 1e9 for f, f0 in zip(figures, fixed))
            print(f"  {count:>7} messages: save {save:5.0f} ns, get_or_create {load:5.0f} ns, "
                  f"load + .messages {dicts:5.0f} ns   orjson: save {their_save:5.0f} ns, load {their_load:5.0f} ns")

        # Wide maps: the cost per key of building and of loading one metadata
        # map and one message's extra fields stays flat as they grow.
        for width in (WIDE // 10, WIDE):
            wide = {f"field_{i}": i for i in range(width)}

            def build():
                s = tavik_core.Session("wide", metadata=wide)
                s.add_message("user", "x", **wide)
                return s

            built = figure(build, rounds=5)
            manager.save(build())
            loaded_wide = figure(lambda: tavik_core.SessionManager(tmp).get_or_create("wide"), rounds=5)
            print(f"two maps of {width:,} keys, per key")
            stats.line("build", built, "ns", 1e9 / width, width=12)
            stats.line("load", loaded_wide, "ns", 1e9 / width, width=12)
        manager.delete("wide")

        for i in range(FILES):
            s = tavik_core.Session(f"chat:{i}", created_at=f"2026-01-01T00:00:{i % 60:02d}.000000",
                                   updated_at=f"2026-01-{1 + i % 28:02d}T00:00:00.000000")
            for j in range(20):
                s.add_message("user", f"message {j}")
            manager.save(s)
        ours = figure(lambda: manager.list_sessions())
        theirs = figure(lambda: orjson_list(folder))
        plain = figure(lambda: json_list(folder))
        results["list_sessions"] = report(f"list_sessions over {FILES + 1} files", ours, theirs, plain)
        assert manager.list_sessions() == orjson_list(folder)

    targets = {"save": 1.5, "get_or_create (load)": 2.0, "load + messages": 1.0, "list_sessions": 2.0}
    print("targets against orjson, from the medians:")
    for what, target in targets.items():
        stats.verdict(f"{what:<24} {results[what]:5.2f}x, target {target:.1f}x", results[what] >= target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
