"""SessionManager and the conversation files under HOME/.tavik/sessions."""
import json
import os
import re
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from tavik_core import Session, SessionManager

from conftest import (DROP_PRIVILEGES, ONE_GIB, ROOM_FOR_ONE_COPY, TAKE_EVERY_DESCRIPTOR, make_special_node, python_env,
                      run_fresh_python, run_limited_python, sparse_file)

STAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}$")


@pytest.fixture
def sessions_dir(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    return home / ".tavik" / "sessions"


@pytest.fixture
def manager(sessions_dir):
    return SessionManager("workspace")


def write(path, data):
    path.write_bytes(data if isinstance(data, bytes) else data.encode())


def test_constructor_creates_private_folders(tmp_path, sessions_dir):
    SessionManager(tmp_path)  # path-like workspace
    assert sessions_dir.is_dir()
    assert stat.S_IMODE(sessions_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE(sessions_dir.parent.stat().st_mode) == 0o700
    SessionManager(b"ws")  # an existing folder is no failure
    with pytest.raises(TypeError) as e:
        SessionManager(1)
    assert str(e.value) == "argument 'workspace': expected str, bytes or os.PathLike object, not int"


def test_constructor_folder_failure(tmp_path, monkeypatch):
    (tmp_path / "file").write_text("x")
    monkeypatch.setenv("HOME", str(tmp_path / "file"))
    with pytest.raises(IOError) as e:
        SessionManager(".")
    assert str(e.value) == "Failed to create sessions directory: Not a directory (os error 20)"


@pytest.mark.parametrize(
    "key, name",
    [
        ("telegram:42", "telegram_42.jsonl"),
        ('<>:"/\\|?*', "_________.jsonl"),
        ("../../x", ".._.._x.jsonl"),
        ("  spaced key\u3000\t", "spaced key.jsonl"),
        ("caf\u00e9", "caf\u00e9.jsonl"),
        ("", ".jsonl"),
    ],
)
def test_key_to_file_name(manager, sessions_dir, key, name):
    s = manager.get_or_create(key)
    s.add_message("user", "hi")
    manager.save(s)
    assert os.listdir(sessions_dir) == [name]
    assert SessionManager(".").get_or_create(key).messages == s.messages


def test_file_lines_are_byte_exact(manager, sessions_dir):
    s = Session(
        "k",
        messages=[
            {"role": "user", "content": 'say "h\u00e9" \\ \n\t\x01', "timestamp": "2026-01-02T03:04:05.000006"},
            {"role": "assistant", "content": "\U0001f600", "timestamp": "t2",
             "meta": {"z": 1.0, "a": [True, None, -2, 1e16, 0.5]}},
        ],
        created_at="2026-01-02T03:04:05.000000",
        updated_at="2026-01-02T03:04:06.000000",
        metadata={"nested": {"b": "x", "a": {}}},
    )
    manager.save(s)
    data = (sessions_dir / "k.jsonl").read_bytes()
    assert data == (
        '{"_type":"metadata","created_at":"2026-01-02T03:04:05.000000","updated_at":"2026-01-02T03:04:06.000000",'
        '"metadata":{"nested":{"a":{},"b":"x"}}}\n'
        '{"role":"user","content":"say \\"h\u00e9\\" \\\\ \\n\\t\\u0001","timestamp":"2026-01-02T03:04:05.000006"}\n'
        '{"role":"assistant","content":"\U0001f600","timestamp":"t2","meta":{"a":[true,null,-2,1e16,0.5],"z":1.0}}\n'
    ).encode()
    assert stat.S_IMODE((sessions_dir / "k.jsonl").stat().st_mode) == 0o600
    assert s.updated_at == "2026-01-02T03:04:06.000000"  # save changes nothing in the session
    empty = Session("e", created_at="c", updated_at="u")
    manager.save(empty)
    assert (sessions_dir / "e.jsonl").read_text() == '{"_type":"metadata","created_at":"c","updated_at":"u","metadata":{}}\n'


def test_round_trip_and_cache(manager, sessions_dir):
    s = manager.get_or_create("chat")
    assert s.messages == [] and s.created_at == s.updated_at
    s.add_message("user", "h\u00e9llo", extra={"deep": [{"b": 2, "a": 1}]})
    s.metadata = {"lang": "fr"}
    manager.save(s)
    # the same manager serves a copy from its cache, with the saved stamps
    cached = manager.get_or_create("chat")
    assert cached.updated_at == s.updated_at and cached.messages == s.messages
    cached.add_message("user", "not saved")
    assert len(manager.get_or_create("chat").messages) == 1
    # a new manager loads the file: stored created_at, load time as updated_at
    loaded = SessionManager("other").get_or_create("chat")
    assert loaded.messages == s.messages and loaded.metadata == {"lang": "fr"}
    assert loaded.created_at == s.created_at
    assert STAMP.match(loaded.updated_at) and loaded.updated_at > s.updated_at
    # the cache is never refreshed from the file
    (sessions_dir / "chat.jsonl").unlink()
    assert len(manager.get_or_create("chat").messages) == 1


@pytest.mark.parametrize("count", [0, 1, 63, 64, 65, 200])
def test_copies_never_see_each_other(manager, count):
    # The session, the cache and every copy served from it share what they
    # hold in common; a change to one reaches none of the others.
    def msg(tag, i):
        return {"role": tag, "content": f"{tag} {i}", "timestamp": "t", "n": {"i": i}}

    s = Session("k", messages=[msg("base", i) for i in range(count)])
    manager.save(s)
    a, b = manager.get_or_create("k"), manager.get_or_create("k")
    s.add_message("s", "s 0", timestamp="t", n={"i": 0})
    for i in range(3):
        a.add_message("a", f"a {i}", timestamp="t", n={"i": i})
    b.add_message("b", "b 0", timestamp="t", n={"i": 0})
    base = [msg("base", i) for i in range(count)]
    assert s.messages == base + [msg("s", 0)]
    assert a.messages == base + [msg("a", i) for i in range(3)]
    assert b.messages == base + [msg("b", 0)]
    assert manager.get_or_create("k").messages == base
    a_messages = a.messages
    a_messages[0:0] = [msg("x", 9)]
    if count:
        a_messages[1]["n"]["i"] = -1
    assert a.messages == base + [msg("a", i) for i in range(3)]
    b.clear()
    manager.save(a)
    assert manager.get_or_create("k").messages == base + [msg("a", i) for i in range(3)]
    assert b.messages == [] and s.messages == base + [msg("s", 0)]
    assert SessionManager(".").get_or_create("k").messages == a.messages


def test_lenient_reader(manager, sessions_dir):
    write(sessions_dir / "k.jsonl",
          b'\r\n {"_type":"metadata","created_at":"c1","metadata":{"a":1,"b":2}}\r\n'
          b'\xff\xfe not utf-8\n'
          b'\n \t \n'
          b'{"role":"u","content":"x\\r","timestamp":"t","role":"v"}\xe2\x80\x83\n'
          b'{"_type":"metadata","created_at":"c2","updated_at":"ignored","metadata":{"b":3,"c":4}}\n'
          b'{"_type":"note","role":"a","content":"","timestamp":"t","n":{"y":1}}')
    s = manager.get_or_create("k")
    assert s.created_at == "c2" and s.updated_at != "ignored"
    assert s.metadata == {"a": 1, "b": 3, "c": 4}
    assert s.messages == [
        {"role": "v", "content": "x\r", "timestamp": "t"},
        {"role": "a", "content": "", "timestamp": "t", "_type": "note", "n": {"y": 1}},
    ]


@pytest.mark.parametrize("ending", [b"\n", b"\r\n"], ids=["lf", "crlf"])
def test_long_file_reads_whole(manager, sessions_dir, ending):
    # Line ends fall on and around every power-of-two offset up to 4 MiB, one
    # line is longer than 2 MiB, and the last one has no line feed.
    def line(n, size):
        head = f'{{"role":"u","content":"{n}:'.encode()
        tail = b'","timestamp":"t","n":{"v":[1,"\\u00e9"]}}'
        return head + b"x" * max(0, size - len(head) - len(tail)) + tail

    data = bytearray(b'{"_type":"metadata","created_at":"c"}' + ending)
    targets = sorted({(1 << k) + shift for k in range(12, 23) for shift in (-3, -2, -1, 0, 1)})
    sizes = []
    for target in targets:
        size = target - len(data) - len(ending) + 1  # the line's last byte lands on `target`
        if size >= 80:
            sizes.append(size)
            data += line(len(sizes), size) + ending
    sizes.append(3 << 20)
    data += line(len(sizes), sizes[-1]) + ending
    data += line(len(sizes) + 1, 100)
    write(sessions_dir / "k.jsonl", bytes(data))

    s = manager.get_or_create("k")
    assert s.created_at == "c"
    got = s.messages
    assert len(got) == len(sizes) + 1
    for n, m in enumerate(got, 1):
        assert m["content"].startswith(f"{n}:x") and m["n"] == {"v": [1, "\u00e9"]}
    assert [len(json.dumps(m, separators=(",", ":"))) for m in got[:-1]] == sizes
    manager.save(s)
    assert (sessions_dir / "k.jsonl").read_bytes().split(b"\n")[1:-1] == [
        json.dumps(m, separators=(",", ":"), ensure_ascii=False).encode() for m in got]


def test_no_metadata_line(manager, sessions_dir):
    write(sessions_dir / "k.jsonl", '{"role":"u","content":"x","timestamp":"t"}\n')
    s = manager.get_or_create("k")
    assert len(s.messages) == 1 and s.metadata == {} and s.created_at == s.updated_at
    assert manager.list_sessions() == []


def test_later_metadata_line_without_created_at(manager, sessions_dir):
    write(sessions_dir / "k.jsonl", '{"_type":"metadata","created_at":"c"}\n{"_type":"metadata","metadata":[]}\n')
    s = manager.get_or_create("k")
    assert s.created_at == s.updated_at and STAMP.match(s.created_at)


@pytest.mark.parametrize(
    "content",
    [
        b'{"_type":"metadata","created_at":"c"}\nnot json\n',
        b'{"role":"u","content":"x"}\n',
        b'{"role":"u","content":null,"timestamp":"t"}\n',
        b'{"role":"u","content":"x","timestamp":"t"} {}\n',
        b"[" * 127 + b"]" * 127 + b"\n",
        b'{"_type":"metadata","created_at":"c"}\n{"role":"u","cont',  # cut short by a crash
    ],
    ids=["not-json", "no-timestamp", "null-content", "two-values", "too-deep", "cut"],
)
def test_unreadable_file_is_set_aside_not_overwritten(manager, sessions_dir, content):
    write(sessions_dir / "k.jsonl", content)
    s = manager.get_or_create("k")
    assert s.messages == [] and s.created_at == s.updated_at
    aside = [n for n in os.listdir(sessions_dir) if n.startswith("k.jsonl.")]
    assert len(aside) == 1 and not aside[0].endswith(".jsonl")
    assert (sessions_dir / aside[0]).read_bytes() == content
    s.add_message("user", "new")
    manager.save(s)
    assert (sessions_dir / aside[0]).read_bytes() == content
    assert [e["key"] for e in manager.list_sessions()] == ["k"]


# How to make each kind of file that is not a regular one, and how to know it again.
SPECIAL_FILES = {
    "fifo": (os.mkfifo, stat.S_ISFIFO),
    "dev-zero-link": (lambda p: p.symlink_to("/dev/zero"), stat.S_ISLNK),
    "folder": (os.mkdir, stat.S_ISDIR),
}


@pytest.mark.parametrize("kind", SPECIAL_FILES)
def test_special_conversation_file(manager, sessions_dir, kind):
    """A FIFO without a writer, a link to /dev/zero or a folder named like a
    conversation file counts as a file that cannot be read: it is not listed,
    loads as a fresh session and is set aside as it is, and a save then stores
    a regular file. Run in a child with capped memory: a blocking open or an
    endless read would hang it or exhaust it."""
    make, is_kind = SPECIAL_FILES[kind]
    good = manager.get_or_create("good")
    good.add_message("u", "c")
    manager.save(good)
    make(sessions_dir / "k.jsonl")
    done = run_limited_python("""
        import json
        from tavik_core import SessionManager
        m = SessionManager("w")
        listed = [e["key"] for e in m.list_sessions()]
        s = m.get_or_create("k")
        fresh = [len(s.messages), s.created_at == s.updated_at]
        s.add_message("user", "new")
        m.save(s)
        print(json.dumps([listed, fresh, sorted(e["key"] for e in m.list_sessions())]))
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [["good"], [0, True], ["good", "k"]]
    aside = [n for n in os.listdir(sessions_dir) if n.startswith("k.jsonl.")]
    assert len(aside) == 1
    assert is_kind(os.lstat(sessions_dir / aside[0]).st_mode)
    assert [m["content"] for m in SessionManager("w").get_or_create("k").messages] == ["new"]


# What keeps a child from reading a conversation file for a while without
# saying anything of what the file holds, and what it raises: every
# descriptor taken, no access (the file's owner takes it back), too little
# room in memory to hold the file.
PASSING_SHORTAGES = {
    "no-descriptor": ("OSError", "Failed to read session file: Too many open files (os error 24)"),
    "no-access": ("OSError", "Failed to read session file: Permission denied (os error 13)"),
    "no-memory": ("MemoryError", ""),
}


@pytest.mark.parametrize("shortage", PASSING_SHORTAGES)
def test_conversation_that_cannot_be_read_for_now_stays(open_tmp, monkeypatch, shortage):
    """A conversation that cannot be opened or read (no free descriptor, no
    access, no memory to hold it) is not set aside: get_or_create raises
    and caches nothing, and once the shortage has passed the same manager
    loads the conversation."""
    home = open_tmp / "home"
    monkeypatch.setenv("HOME", str(home))
    SessionManager("w")
    path = home / ".tavik" / "sessions" / "chat_1.jsonl"
    content = "x" * (8 << 20)
    write(path, '{"_type":"metadata","created_at":"c","updated_at":"u","metadata":{}}\n'
                + json.dumps({"role": "user", "content": content, "timestamp": "t"}) + "\n")
    if shortage == "no-access":
        if os.geteuid() != 0:
            pytest.skip("handing the file to another user needs root")
        subprocess.run(["chown", "-R", "65534:65534", str(home)], check=True)
        os.chmod(path, 0)
    done = run_fresh_python(TAKE_EVERY_DESCRIPTOR + textwrap.dedent(f"""
        import json, os, resource
        from tavik_core import SessionManager
        {DROP_PRIVILEGES if shortage == "no-access" else ""}
        m = SessionManager("w")
        path = {str(path)!r}
        shortage = {shortage!r}
        if shortage == "no-descriptor":
            taken = take_every_descriptor()
        elif shortage == "no-memory":
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            with open("/proc/self/statm") as f:
                in_use = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            resource.setrlimit(resource.RLIMIT_AS, (in_use + (4 << 20), hard))
        try:
            m.get_or_create("chat:1")
            failed = None
        except Exception as e:
            failed = [type(e).__name__, str(e)]
        if shortage == "no-descriptor":
            for fd in taken:
                os.close(fd)
        elif shortage == "no-memory":
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        else:
            os.chmod(path, 0o600)
        left = sorted(os.listdir(os.path.dirname(path)))
        s = m.get_or_create("chat:1")
        print(json.dumps([failed, left, s.created_at, [len(msg["content"]) for msg in s.messages]]))
    """))
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [list(PASSING_SHORTAGES[shortage]), ["chat_1.jsonl"], "c", [len(content)]]
    assert done.stderr == ""
    assert os.listdir(path.parent) == ["chat_1.jsonl"]


def test_list_reads_no_more_than_the_bound_of_a_first_line(manager, sessions_dir, tmp_path):
    """A file whose first line is longer than 64 MiB counts as unreadable for
    the listing, and no more of it is read: of a 1 GiB file without a line
    feed, in a child with room for one copy, the listing reads 64 MiB and
    leaves it out. A first line just within the bound is listed."""
    good = manager.get_or_create("good")
    manager.save(good)
    (sessions_dir / "huge.jsonl").symlink_to(sparse_file(tmp_path / "big", ONE_GIB))
    meta = '{"_type":"metadata","created_at":"c","updated_at":"u","metadata":{"pad":"'
    within = (64 << 20) - len(meta) - 3
    write(sessions_dir / "within.jsonl", meta + "x" * within + '"}}\n')
    write(sessions_dir / "beyond.jsonl", meta + "x" * (within + 1) + '"}}\n')
    done = run_limited_python("""
        import resource
        from tavik_core import SessionManager
        m = SessionManager("w")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(sorted(e["key"] for e in m.list_sessions()))
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024 < 256)
    """, memory=ROOM_FOR_ONE_COPY)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["['good', 'within']", "True"]
    assert done.stderr == ""


@pytest.mark.parametrize("kind, error", [
    ("null", None),
    ("full", "Failed to write metadata: No space left on device (os error 28)"),
    ("fifo", "Failed to create session file: Invalid argument (os error 22)"),
])
def test_save_never_replaces_a_device_or_fifo(manager, sessions_dir, tmp_path, kind, error):
    # A save straight to a conversation's name (no load first) renames a new
    # file only over a regular file or a link: a device takes the text in
    # place, a FIFO is refused at once, and either stays what it was. A link
    # to a device is replaced itself, as every link is.
    s = Session("k")
    s.add_message("user", "hi")
    still_there = make_special_node(sessions_dir / "k.jsonl", kind)
    if error is None:
        manager.save(s)
    else:
        with pytest.raises(OSError) as err:
            manager.save(s)
        assert str(err.value) == error
    assert still_there()
    node = tmp_path / "node"
    node_still_there = make_special_node(node, kind)
    (sessions_dir / "linked.jsonl").symlink_to(node)
    manager.save(Session("linked"))
    assert node_still_there() and (sessions_dir / "linked.jsonl").is_file()
    assert not (sessions_dir / "linked.jsonl").is_symlink()


@pytest.mark.parametrize("kind", ["fifo", "dev-zero-link"])
def test_special_file_in_place_of_the_sessions_folder(sessions_dir, kind):
    """The sessions folder replaced by a FIFO or a link to /dev/zero: each
    call answers at once, with the errors of a folder that cannot be used."""
    done = run_limited_python(f"""
        import json, os
        from tavik_core import SessionManager
        m = SessionManager("w")
        s = m.get_or_create("cached")
        os.rmdir({str(sessions_dir)!r})
        if {kind!r} == "fifo":
            os.mkfifo({str(sessions_dir)!r})
        else:
            os.symlink("/dev/zero", {str(sessions_dir)!r})
        out = []
        for call in (lambda: SessionManager("w"), lambda: m.save(s), m.list_sessions):
            try:
                call()
            except OSError as e:
                out.append(str(e))
        out.append(len(m.get_or_create("other").messages))
        print(json.dumps(out))
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["Failed to create sessions directory: File exists (os error 17)",
                                       "Failed to create session file: Not a directory (os error 20)",
                                       "Failed to read sessions directory: Not a directory (os error 20)", 0]
    assert SPECIAL_FILES[kind][1](os.lstat(sessions_dir).st_mode)


def _open_temp_files(pid, folder):
    """The files of `folder` that process `pid` holds open under any name but
    a conversation file's (an unnamed one reads "<folder>/#123 (deleted)")."""
    found = []
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(folder) + "/") and not target.endswith(".jsonl"):
            found.append(target)
    return found


SAVE_FOREVER = """
    from tavik_core import SessionManager
    m = SessionManager("w")
    s = m.get_or_create("big")
    for i in range(20000):
        s.add_message("user", "x" * 400, n=i)
    print("ready", flush=True)
    while True:
        m.save(s)
"""


@pytest.mark.parametrize("delay", [0.0, 0.003, 0.02])
def test_save_killed_mid_write_leaves_no_file_behind(sessions_dir, delay):
    """A writer killed (SIGKILL) while its save is under way leaves no
    temporary file once the folder is listed, and the conversation file is
    whole: the last complete save or none."""
    SessionManager("w")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SAVE_FOREVER)], stdout=subprocess.PIPE,
                             text=True, env=python_env())
    try:
        assert child.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 20
        while not _open_temp_files(child.pid, sessions_dir):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.0005)
        time.sleep(delay)
    finally:
        child.kill()
        child.wait(10)
        child.stdout.close()
    manager = SessionManager("w")
    manager.list_sessions()
    assert [n for n in os.listdir(sessions_dir) if n != "big.jsonl"] == []
    assert len(manager.get_or_create("big").messages) in (0, 20000)


WRITER_ON_A_PLAIN_FILE_SYSTEM = """
    import fcntl, os, sys, time
    folder = sys.argv[1]
    fd = os.open(os.path.join(folder, f".session-{os.getpid()}-AbC123.tmp"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.write(fd, b'{"_type":"metadata"')
    print("ready", flush=True)
    time.sleep(60)
"""


@pytest.mark.parametrize("sweep", ["list_sessions", "save"])
def test_named_temporary_file_of_a_killed_writer_is_removed(sessions_dir, sweep):
    """Where a file system gives no unnamed files, a save writes under
    ".session-<pid>-XXXXXX.tmp": the next listing, or the first save of a
    manager, removes such a file once its writer is gone, and only then."""
    SessionManager("w")

    def run_sweep():
        manager = SessionManager("w")
        if sweep == "save":
            manager.save(manager.get_or_create("k"))
        else:
            manager.list_sessions()

    others = [".session-1-AbC123.tmp.bak", ".session-x-AbC123.tmp", "notes.tmp"]
    for name in others:
        write(sessions_dir / name, "keep")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER_ON_A_PLAIN_FILE_SYSTEM),
                              str(sessions_dir)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        stray = f".session-{child.pid}-AbC123.tmp"
        run_sweep()
        assert stray in os.listdir(sessions_dir)
    finally:
        child.kill()
        child.wait(10)
        child.stdout.close()
    run_sweep()
    assert sorted(n for n in os.listdir(sessions_dir) if n != "k.jsonl") == sorted(others)


def test_nesting_limit_is_checked_before_writing(manager, sessions_dir):
    def nest(levels):
        v = 1
        for _ in range(levels):
            v = [v]
        return v

    s = Session("k", metadata={"d": nest(125)})
    s.add_message("u", "c", d=nest(126))
    manager.save(s)  # the deepest lines the reader takes back
    before = (sessions_dir / "k.jsonl").read_bytes()
    assert SessionManager(".").get_or_create("k").messages[0]["d"] == nest(126)

    too_deep_meta = Session("k", metadata={"d": nest(126)})
    with pytest.raises(ValueError) as e:
        manager.save(too_deep_meta)
    assert str(e.value) == "Failed to serialize metadata: value nested deeper than 127 levels"
    s.add_message("u", "c", d=nest(127))
    with pytest.raises(ValueError) as e:
        manager.save(s)
    assert str(e.value) == "Failed to serialize message: value nested deeper than 127 levels"
    assert (sessions_dir / "k.jsonl").read_bytes() == before
    assert os.listdir(sessions_dir) == ["k.jsonl"]
    assert len(manager.get_or_create("k").messages) == 1  # the cache keeps the saved state


READS_AS_METADATA = ('Failed to serialize message: a message field "_type" equal to "metadata" '
                     'would read back as a metadata line')


class MetadataText:
    def __str__(self):
        return "metadata"


@pytest.mark.parametrize("value", ["metadata", MetadataText()], ids=["str", "object whose str() is it"])
def test_message_that_would_read_as_metadata_is_refused(manager, sessions_dir, value):
    s = Session("k")
    s.add_message("u", "c", _type="note")
    manager.save(s)
    assert SessionManager(".").get_or_create("k").messages[0]["_type"] == "note"
    before = s.messages, s.updated_at
    with pytest.raises(ValueError) as e:
        s.add_message("u", "c", _type=value)
    assert str(e.value) == READS_AS_METADATA
    assert (s.messages, s.updated_at) == before
    # Nothing was added, so the session stays savable: later messages reach the file.
    s.add_message("u", "later")
    manager.save(s)
    assert [m["content"] for m in SessionManager(".").get_or_create("k").messages] == ["c", "later"]


def test_save_replaces_the_file_whole(manager, sessions_dir):
    s = manager.get_or_create("k")
    s.add_message("u", "one")
    manager.save(s)
    os.link(sessions_dir / "k.jsonl", sessions_dir.parent / "old-copy")
    s.add_message("u", "two")
    manager.save(s)
    # the old file was not rewritten in place: a new file was renamed over it
    assert (sessions_dir.parent / "old-copy").read_text().count("\n") == 2
    assert (sessions_dir / "k.jsonl").read_text().count("\n") == 3
    assert os.listdir(sessions_dir) == ["k.jsonl"]


def test_nul_in_key(manager, sessions_dir):
    s = manager.get_or_create("a\0b")
    assert s.messages == []
    with pytest.raises(IOError, match="^Failed to create session file: "):
        manager.save(s)
    assert manager.delete("a\0b") is False
    assert os.listdir(sessions_dir) == []


def test_delete(manager, sessions_dir):
    manager.get_or_create("only-cached")
    assert manager.delete("only-cached") is False
    s = manager.get_or_create("k")
    s.add_message("u", "c")
    manager.save(s)
    assert manager.delete("k") is True
    assert not (sessions_dir / "k.jsonl").exists()
    assert manager.get_or_create("k").messages == []
    assert manager.delete("k") is False


def test_list_sessions_order_and_filter(manager, sessions_dir):
    def meta(updated, created="c"):
        line = {"_type": "metadata", "created_at": created}
        if updated is not None:
            line["updated_at"] = updated
        import json
        return json.dumps(line) + "\n"

    files = {
        "a_b.jsonl": meta("2026-01-02T00:00:00.000000"),
        "tie1.jsonl": meta("2026-01-03T00:00:00.000000"),
        "none.jsonl": meta(None),
        "tie2.jsonl": meta("2026-01-03T00:00:00.000000"),
        "new.jsonl": meta("2026-01-04T00:00:00.000000", created=5),
        "crlf.jsonl": meta("2026-01-01T00:00:00.000000").replace("\n", "\r\n") + "not json\n",
    }
    for name, text in files.items():
        write(sessions_dir / name, text)
    for name, text in {
        "msgfirst.jsonl": '{"role":"u","content":"x","timestamp":"t"}\n' + meta("2027"),
        "notes.txt": meta("2027"),
        "upper.JSONL": meta("2027"),
        ".jsonl": meta("2027"),
        "empty.jsonl": "",
        "bad.jsonl": b'{"_type":"metadata","x":"\xff"}\n',
        "trimmed.jsonl": "\u00a0" + meta("2027"),
    }.items():
        write(sessions_dir / name, text)
    (sessions_dir / "dir.jsonl").mkdir()

    listed = manager.list_sessions()
    order = [n for n in os.listdir(sessions_dir) if n in files]
    rank = {"new": 0, "tie1": 1, "tie2": 1, "a_b": 2, "crlf": 3, "none": 4}
    expected = sorted((n[:-6] for n in order), key=lambda k: rank[k])  # stable: ties keep folder order
    assert [e["key"].replace(":", "_") for e in listed] == expected
    by_key = {e["key"]: e for e in listed}
    assert list(by_key["a:b"]) == ["key", "created_at", "updated_at", "path"]
    assert by_key["a:b"]["path"] == str(sessions_dir / "a_b.jsonl")
    assert by_key["none"]["updated_at"] == "" and by_key["new"]["created_at"] == ""


@pytest.mark.parametrize(
    "first, listed",
    [
        (b'{"_type":"metadata","_type":"note","created_at":"c"}', None),
        (b'{"_type":"note","_type":"metadata","updated_at":1}', ("", "")),
        (b'{"_type":"metadata","created_at":"a","created_at":"b","updated_at":null}', ("b", "")),
        (b'{"_type":"met\\u0061data","created_at":"\\u00e9\\n"}', ("\u00e9\n", "")),
        (b' {"updated_at":"u","_type":"metadata"} \r', ("", "u")),
        (b'{"_type":"metadata"} x', None),
        (b'{"_type":"metadata","m":[' + b"[" * 125 + b"]" * 125 + b"]}", ("", "")),
        (b'{"_type":"metadata","m":[' + b"[" * 126 + b"]" * 126 + b"]}", None),
        (b'["_type","metadata"]', None),
        (b'{"_type":"metadata","n":1e999}', None),
    ],
    ids=["later-type-wins", "earlier-type-loses", "later-stamp-wins", "escapes", "white-space", "trailing",
         "deepest", "too-deep", "array", "number-overflow"],
)
def test_list_sessions_reads_first_line_like_a_load(manager, sessions_dir, first, listed):
    write(sessions_dir / "k.jsonl", first + b"\n")
    got = [(e["created_at"], e["updated_at"]) for e in manager.list_sessions()]
    assert got == ([] if listed is None else [listed])


def test_key_with_underscore_lists_with_colon(manager):
    s = manager.get_or_create("user_1")
    manager.save(s)
    assert [e["key"] for e in manager.list_sessions()] == ["user:1"]


def test_removed_folder(manager, sessions_dir):
    s = manager.get_or_create("k")
    sessions_dir.rmdir()
    with pytest.raises(IOError) as e:
        manager.save(s)
    assert str(e.value) == "Failed to create session file: No such file or directory (os error 2)"
    with pytest.raises(IOError) as e:
        manager.list_sessions()
    assert str(e.value) == "Failed to read sessions directory: No such file or directory (os error 2)"
    assert manager.get_or_create("other").messages == []


def test_argument_errors(manager):
    with pytest.raises(TypeError) as e:
        manager.save("k")
    assert str(e.value) == "argument 'session': 'str' object cannot be converted to 'Session'"
    with pytest.raises(TypeError) as e:
        manager.get_or_create(1)
    assert str(e.value) == "argument 'key': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError, match="^SessionManager.delete\\(\\) missing 1 required positional argument: 'key'$"):
        manager.delete()


def test_class_facts():
    assert SessionManager.__text_signature__ == "(workspace)"
    assert SessionManager.__doc__ == "Manages conversation sessions."
    assert SessionManager.list_sessions.__doc__ == "List all sessions."
    assert SessionManager.save.__text_signature__ == "($self, session)"
