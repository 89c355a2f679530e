"""Conversation files: save and reload a 10,000-message session, and list 1,000
session files, against a plain-Python JSONL implementation of the same format
(json module, the same crash-safe temporary file + fsync + rename)."""
import json
import os
import pathlib
import sys
import tempfile
import time

import tavik_core

MESSAGES = 10_000
FILES = 1_000
WIDE = 100_000  # keys of one metadata map and of one message's extra fields
ROUNDS = 5


# ---------------------------------------------------------------- Python baseline

def file_name(key):
    for c in '<>:"/\\|?*':
        key = key.replace(c, "_")
    return key.strip() + ".jsonl"


def py_save(folder, key, created_at, updated_at, metadata, messages):
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), sort_keys=False).encode
    lines = [dumps({"_type": "metadata", "created_at": created_at, "updated_at": updated_at, "metadata": metadata})]
    lines.extend(dumps(m) for m in messages)
    data = ("\n".join(lines) + "\n").encode()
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


def py_load(folder, key):
    with open(os.path.join(folder, file_name(key)), "rb") as f:
        data = f.read()
    messages, metadata, created_at = [], {}, None
    for raw in data.split(b"\n"):
        try:
            line = raw.decode().strip()
        except UnicodeDecodeError:
            continue
        if not line:
            continue
        value = json.loads(line)
        if isinstance(value, dict) and value.get("_type") == "metadata":
            if isinstance(value.get("metadata"), dict):
                metadata.update(value["metadata"])
            created_at = value.get("created_at") if isinstance(value.get("created_at"), str) else None
            continue
        if not all(isinstance(value.get(k), str) for k in ("role", "content", "timestamp")):
            raise ValueError("bad message line")
        messages.append(value)
    return created_at, metadata, messages


def py_list(folder):
    entries = []
    for name in os.listdir(folder):
        if not name.endswith(".jsonl") or name == ".jsonl":
            continue
        try:
            with open(os.path.join(folder, name), "rb") as f:
                first = json.loads(f.readline().decode())
        except (OSError, ValueError):
            continue
        if not isinstance(first, dict) or first.get("_type") != "metadata":
            continue
        text = lambda k: first.get(k) if isinstance(first.get(k), str) else ""  # noqa: E731
        entries.append({"key": name[:-6].replace("_", ":"), "created_at": text("created_at"),
                        "updated_at": text("updated_at"), "path": os.path.join(folder, name)})
    entries.sort(key=lambda e: e["updated_at"].encode(), reverse=True)
    return entries


# ---------------------------------------------------------------- measuring

def best(fn, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(what, ours, theirs):
    print(f"{what:<38} tavik_core {ours * 1000:9.2f} ms   python {theirs * 1000:9.2f} ms   "
          f"ratio {theirs / ours:6.2f}x")
    return theirs / ours


def make_session():
    session = tavik_core.Session("bench:conversation", metadata={"channel": "telegram", "user": {"id": 42}})
    text = ("Here is a fairly ordinary chat message with some punctuation, numbers 12345 "
            "and a little non-ASCII text: caf\u00e9, \u00fcber, \u65e5\u672c. ") * 2
    for i in range(MESSAGES):
        if i % 4 == 3:
            session.add_message("tool", text, tool_call_id=f"call_{i}", name="read_file")
        elif i % 2:
            session.add_message("assistant", text, tool_calls=[{"id": f"call_{i}", "type": "function",
                                                                 "function": {"name": "exec", "arguments": "{}"}}])
        else:
            session.add_message("user", text + str(i))
    return session


def main():
    with tempfile.TemporaryDirectory() as tmp:
        home = pathlib.Path(tmp) / "home"
        os.environ["HOME"] = str(home)
        manager = tavik_core.SessionManager(tmp)
        folder = str(home / ".tavik" / "sessions")
        py_folder = os.path.join(tmp, "py-sessions")
        os.makedirs(py_folder, mode=0o700)

        session = make_session()
        messages, metadata = session.messages, session.metadata
        key = session.key
        print(f"session of {MESSAGES} messages, "
              f"{len(json.dumps(messages, ensure_ascii=False).encode()) // 1024} KiB of JSON")

        ours = best(lambda: manager.save(session))
        theirs = best(lambda: py_save(py_folder, key, session.created_at, session.updated_at, metadata, messages))
        ratios = [report("save", ours, theirs)]

        ours_file = os.path.join(folder, file_name(key))
        theirs_file = os.path.join(py_folder, file_name(key))
        with open(ours_file, "rb") as a, open(theirs_file, "rb") as b:
            assert a.read() == b.read(), "the two implementations wrote different files"

        ours = best(lambda: tavik_core.SessionManager(tmp).get_or_create(key))
        theirs = best(lambda: py_load(py_folder, key))
        ratios.append(report("load (get_or_create)", ours, theirs))
        ours = best(lambda: tavik_core.SessionManager(tmp).get_or_create(key).messages)
        report("load + messages as Python dicts", ours, theirs)
        loaded = tavik_core.SessionManager(tmp).get_or_create(key)
        assert loaded.messages == py_load(py_folder, key)[2]

        # Wide maps: the cost per key of building and of loading one metadata
        # map and one message's extra fields stays flat as they grow.
        for width in (WIDE // 10, WIDE):
            wide = {f"field_{i}": i for i in range(width)}

            def build():
                s = tavik_core.Session("wide", metadata=wide)
                s.add_message("user", "x", **wide)
                return s

            built = best(build, rounds=3)
            manager.save(build())
            loaded = best(lambda: tavik_core.SessionManager(tmp).get_or_create("wide"), rounds=3)
            print(f"two maps of {width:>7} keys: build {built / width * 1e9:6.0f} ns/key, "
                  f"load {loaded / width * 1e9:6.0f} ns/key")
        manager.delete("wide")

        for i in range(FILES):
            s = tavik_core.Session(f"chat:{i}", created_at=f"2026-01-01T00:00:{i % 60:02d}.000000",
                                   updated_at=f"2026-01-{1 + i % 28:02d}T00:00:00.000000")
            for j in range(20):
                s.add_message("user", f"message {j}")
            manager.save(s)
        ours = best(lambda: manager.list_sessions())
        theirs = best(lambda: py_list(folder))
        report(f"list_sessions over {FILES + 1} files", ours, theirs)
        assert manager.list_sessions() == py_list(folder)

    target = 3.0
    ok = all(r >= target for r in ratios)
    print(f"target: save and load at least {target:.0f}x the Python baseline: {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
