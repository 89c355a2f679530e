"""MemoryStore notes: the memory folder, long-term notes, day files, recent
memories, the memory context and the listing of day files."""
import datetime
import os
import subprocess
import sys
import time

import pytest

from tavik_core import MemoryStore

from conftest import (CAP_ONE_COPY, COPY_SIZE, DROP_PRIVILEGES, ENDLESS_FILE, OWN_MAPPINGS, make_special_node,
                      python_env, run_fresh_python, run_limited_python, sparse_file)


@pytest.fixture(autouse=True)
def no_keys(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    for k in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE"):
        monkeypatch.delenv(k, raising=False)


@pytest.fixture
def ws(tmp_path):
    return tmp_path / "ws"


def today():
    return datetime.date.today()


def stable_today(fn):
    """Runs fn(date) with the local date it sees; retried once across midnight."""
    for _ in range(2):
        before = today()
        out = fn(before)
        if today() == before:
            return out
    pytest.fail("the date kept changing")


def day_file(ws, date):
    return ws / "memory" / f"{date:%Y-%m-%d}.md"


# ---------------------------------------------------------------- construction


def test_new_workspace_creates_the_folder_and_reads_empty(ws):
    m = MemoryStore(ws)
    assert (ws / "memory").is_dir()
    assert (m.workspace, m.memory_dir, m.memory_file) == (str(ws), str(ws / "memory"), str(ws / "memory" / "MEMORY.md"))
    assert m.read_long_term() == m.read_today() == m.get_memory_context() == m.get_recent_memories() == ""
    assert m.list_memory_files() == []
    assert os.listdir(ws / "memory") == []  # nothing written by reading


@pytest.mark.parametrize("given, workspace, memory_dir", [
    ("w/", "w/", "w/memory"),
    ("w", "w", "w/memory"),
    ("", "", "memory"),
])
def test_paths_are_joined_without_doubling_separators(tmp_path, monkeypatch, given, workspace, memory_dir):
    monkeypatch.chdir(tmp_path)
    m = MemoryStore(given)
    assert (m.workspace, m.memory_dir, m.memory_file) == (workspace, memory_dir, memory_dir + "/MEMORY.md")
    assert (tmp_path / memory_dir).is_dir()


def test_path_like_workspace_and_read_only_attributes(ws):
    m = MemoryStore(workspace=ws)
    for name in ("workspace", "memory_dir", "memory_file"):
        with pytest.raises(AttributeError):
            setattr(m, name, "x")
    assert not hasattr(m, "index_path")


@pytest.mark.parametrize("make_bad, message", [
    (lambda p: p.write_text("a file"), "Not a directory (os error 20)"),
    (lambda p: None, None),
])
def test_workspace_that_is_a_file(tmp_path, make_bad, message):
    target = tmp_path / "ws"
    make_bad(target)
    if message is None:
        MemoryStore(target / "a" / "b")  # missing parents are created
        assert (target / "a" / "b" / "memory").is_dir()
        return
    with pytest.raises(IOError) as err:
        MemoryStore(target)
    assert str(err.value) == "Failed to create memory directory: " + message


def test_workspace_where_no_folder_can_be_made(run_python):
    # Under /proc mkdir answers "not found" with the parent there: the store
    # raises at once instead of retrying (in a fresh interpreter: a retry
    # that never ends would hold the interpreter lock).
    r = run_python("""
        from tavik_core import MemoryStore
        for ws in ("/proc/nope", "/proc/nope/deeper"):
            try:
                MemoryStore(ws)
            except OSError as e:
                print(type(e).__name__, e)
    """, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "OSError Failed to create memory directory: No such file or directory (os error 2)"] * 2


@pytest.mark.parametrize("call, message", [
    (lambda m: m.write_long_term(1), "argument 'content': 'int' object cannot be converted to 'str'"),
    (lambda m: m.append_today(None), "argument 'content': 'NoneType' object cannot be converted to 'str'"),
    (lambda m: m.get_recent_memories("3"), "argument 'days': 'str' object cannot be interpreted as an integer"),
    (lambda m: m.search(b"q"), "argument 'query': 'bytes' object cannot be converted to 'str'"),
])
def test_argument_types(ws, call, message):
    with pytest.raises(TypeError) as err:
        call(MemoryStore(ws))
    assert str(err.value) == message


def test_workspace_argument_type():
    with pytest.raises(TypeError) as err:
        MemoryStore(3)
    assert str(err.value).startswith("argument 'workspace': ")


# ---------------------------------------------------------------- long-term notes


@pytest.mark.parametrize("content", ["notes\nline two", "", "  \n", "ünïcødé 😀", "x" * 100_000])
def test_long_term_round_trip(ws, content):
    m = MemoryStore(ws)
    m.write_long_term("something else first")
    m.write_long_term(content)
    assert (ws / "memory" / "MEMORY.md").read_bytes() == content.encode()
    assert m.read_long_term() == content
    assert sorted(os.listdir(ws / "memory")) == ["MEMORY.md"]  # no temporary file left


def test_long_term_write_failure_leaves_no_file(ws):
    m = MemoryStore(ws)
    os.rmdir(ws / "memory")
    with pytest.raises(IOError) as err:
        m.write_long_term("x")
    assert str(err.value) == "Failed to write long-term memory: No such file or directory (os error 2)"
    assert not (ws / "memory").exists()
    # Reading methods answer empty when the folder is gone.
    assert m.read_long_term() == m.read_today() == m.get_memory_context() == m.get_recent_memories(3) == ""
    assert m.list_memory_files() == []


def test_long_term_that_is_not_utf8_or_not_a_file_reads_empty(ws):
    m = MemoryStore(ws)
    (ws / "memory" / "MEMORY.md").write_bytes(b"ok \xff")
    assert m.read_long_term() == ""
    os.remove(ws / "memory" / "MEMORY.md")
    (ws / "memory" / "MEMORY.md").mkdir()
    assert m.read_long_term() == "" and m.get_memory_context() == ""


# ---------------------------------------------------------------- day files


def test_append_today_heading_then_line_feed_and_content(ws):
    m = MemoryStore(ws)

    def run(date):
        path = day_file(ws, date)
        if path.exists():
            path.unlink()
        assert m.get_today_file() == str(path)
        assert not path.exists()  # asking for the path creates nothing
        m.append_today("a")
        m.append_today("b")
        m.append_today("")
        return path, date

    path, date = stable_today(run)
    expected = f"# {date:%Y-%m-%d}\n\na\nb\n"
    assert path.read_text() == expected
    assert m.read_today() == expected


def test_append_today_with_empty_content_on_a_new_day(ws):
    m = MemoryStore(ws)
    date = stable_today(lambda d: (m.append_today(""), d)[1])
    assert day_file(ws, date).read_text() == f"# {date:%Y-%m-%d}\n\n"


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_bytes(b"# old \xff"), "Failed to read today's file: stream did not contain valid UTF-8"),
    (lambda p: p.mkdir(), "Failed to read today's file: Is a directory (os error 21)"),
    (lambda p: os.mkfifo(p), "Failed to read today's file: Invalid argument (os error 22)"),
    (lambda p: p.symlink_to("/dev/zero"), "Failed to read today's file: Invalid argument (os error 22)"),
])
def test_append_today_refuses_a_day_file_it_cannot_read(ws, make, message):
    m = MemoryStore(ws)

    def run(date):
        path = day_file(ws, date)
        make(path)
        try:
            with pytest.raises(IOError) as err:
                m.append_today("new")
            assert str(err.value) == message
            assert m.read_today() == ""  # special files read as empty, without blocking
            assert m.get_recent_memories(1) == ""
            if path.is_file() and not path.is_symlink():
                assert path.read_bytes() == b"# old \xff"  # unchanged
        finally:
            if path.is_dir() and not path.is_symlink():
                path.rmdir()
            else:
                path.unlink()

    stable_today(run)


def test_append_today_fails_when_the_folder_is_gone(ws):
    m = MemoryStore(ws)
    os.rmdir(ws / "memory")
    with pytest.raises(IOError) as err:
        m.append_today("x")
    assert str(err.value) == "Failed to write today's file: No such file or directory (os error 2)"


def test_concurrent_appends_from_many_processes_keep_every_note(ws, tmp_path):
    """Appends go to the end of the file in one write each: writers in several
    processes never overwrite each other's notes."""
    MemoryStore(ws)
    code = (
        "import sys\nfrom tavik_core import MemoryStore\n"
        "m = MemoryStore(sys.argv[1])\n"
        "for i in range(100): m.append_today(f'note-{sys.argv[2]}-{i}')\n"
    )
    date = today()
    procs = [subprocess.Popen([sys.executable, "-c", code, str(ws), str(w)]) for w in range(4)]
    for p in procs:
        assert p.wait(timeout=60) == 0
    if today() != date:
        pytest.skip("midnight passed during the test")
    lines = day_file(ws, date).read_text().split("\n")
    assert lines[0] == f"# {date:%Y-%m-%d}" and lines[1] == ""
    assert sorted(lines[2:]) == sorted(f"note-{w}-{i}" for w in range(4) for i in range(100))


def test_fork_after_use(ws, run_python):
    """A store used before a fork keeps working in the child and the parent
    (a fresh interpreter: the suite's own process runs threads)."""
    done = run_python(f"""
        import os, time
        from tavik_core import MemoryStore
        m = MemoryStore({str(ws)!r})
        m.write_long_term("before fork")
        m.build_index()
        assert m.search("before fork")[0]["snippet"] == "before fork"
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                m.append_today("from child")
                ok = m.search("before fork")[0]["snippet"] == "before fork" and "from child" in m.read_today()
                code = 0 if ok else 1
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while True:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got:
                break
            assert time.monotonic() < deadline, "the child did not finish"
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0
        m.build_index()
        # The offline embedding is not semantic: the day file's window (its
        # heading holds the date) scores anything against "from child", so
        # every window is asked for and the child's note must be among them.
        print(any(h["snippet"].endswith("from child") for h in m.search("from child", 10, -1.0)))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]


# ---------------------------------------------------------------- recent memories and context


def test_recent_memories_newest_first_skipping_missing_and_unreadable_days(ws):
    m = MemoryStore(ws)

    def run(date):
        d = lambda n: day_file(ws, date - datetime.timedelta(days=n))
        for p in (ws / "memory").iterdir():
            p.unlink()
        d(0).write_text("today")
        d(2).write_text("two days ago")
        d(3).write_text("")
        d(4).write_bytes(b"\xff\xfe")
        d(5).write_text("five")
        d(-1).write_text("tomorrow")
        return (
            m.get_recent_memories(3),
            m.get_recent_memories(4),
            m.get_recent_memories(),
            m.get_recent_memories(days=1),
            m.get_recent_memories(0),
            m.get_recent_memories(-3),
        )

    three, four, seven, one, zero, negative = stable_today(run)
    assert three == "today\n\n---\n\ntwo days ago"
    assert four == "today\n\n---\n\ntwo days ago\n\n---\n\n"  # an empty day adds an empty piece
    assert seven == "today\n\n---\n\ntwo days ago\n\n---\n\n\n\n---\n\nfive"
    assert one == "today"
    assert zero == negative == ""


@pytest.mark.parametrize("days", [10_000, 2**40, 2**63 - 1])
def test_recent_memories_over_a_very_long_span(ws, days):
    """A long span ends quickly, takes dates back to the earliest four-digit
    year and ignores names that are no real date."""
    m = MemoryStore(ws)
    mem = ws / "memory"

    def run(date):
        day_file(ws, date).write_text("now")
        (mem / "1999-01-01.md").write_text("old")
        (mem / "0001-03-01.md").write_text("ancient")
        (mem / "2025-02-30.md").write_text("no such day")
        (mem / "abcd-ef-gh.md").write_text("not a date")
        day_file(ws, date + datetime.timedelta(days=1)).write_text("future")
        return m.get_recent_memories(days)

    out = stable_today(run)
    parts = out.split("\n\n---\n\n")
    if days == 10_000:
        assert parts == (["now", "old"] if (today() - datetime.date(1999, 1, 1)).days < days else ["now"])
    else:
        assert parts == ["now", "old", "ancient"]


@pytest.mark.parametrize("long_term, today_text, expected", [
    ("", "", ""),
    ("L", "", "## Long-term Memory\nL"),
    ("", "T", "## Today's Notes\nT"),
    ("L", "T", "## Long-term Memory\nL\n\n## Today's Notes\nT"),
    (" \n", "", "## Long-term Memory\n \n"),
])
def test_memory_context(ws, long_term, today_text, expected):
    m = MemoryStore(ws)

    def run(date):
        m.write_long_term(long_term)
        path = day_file(ws, date)
        if today_text:
            path.write_text(today_text)
        elif path.exists():
            path.unlink()
        return m.get_memory_context()

    assert stable_today(run) == expected


# ---------------------------------------------------------------- listing


def test_list_memory_files_keeps_day_file_names_newest_first(ws):
    m = MemoryStore(ws)
    mem = ws / "memory"
    kept = ["2025-03-06.md", "2025-03-07.md", "abcd-ef-gh.md", "2024-12-31.md", "9999-99-99.md", "é123-56-8.md"]
    dropped = ["MEMORY.md", "2025-3-7.md", "2025-03-07.MD", "2025-03-07.md.bak", ".index.json", "2025_03_07.md",
               "2025-03-07.txt", "2025-03-7.md"]
    for name in kept + dropped:
        (mem / name).write_text(name)
    (mem / "2020-01-01.md").mkdir()  # a folder of such a name is listed too
    (mem / "1990-01-01.md").symlink_to(mem / "missing")  # so is a dangling link
    (mem / "sub").mkdir()
    (mem / "sub" / "2030-01-01.md").write_text("not entered")
    expected = sorted(kept + ["2020-01-01.md", "1990-01-01.md"], key=lambda n: n.encode(), reverse=True)
    assert m.list_memory_files() == [str(mem / n) for n in expected]


def test_list_memory_files_counts_characters_for_the_dashes(ws):
    """"é" is two bytes: "é12-45-78.md" has its dashes at bytes 4 and 7 but at
    characters 3 and 6, so only "é123-56-8.md" is kept."""
    m = MemoryStore(ws)
    mem = ws / "memory"
    for name in ("é12-45-78.md", "é123-56-8.md", "é1234-6-8.md"):
        assert len(name.encode()) == 13
        (mem / name).write_text("x")
    assert m.list_memory_files() == [str(mem / "é123-56-8.md")]


def test_today_file_follows_the_local_time_zone(tmp_path, run_python):
    """The day file is named by the local date of the process's time zone."""
    code = """
        import datetime, sys, time
        from tavik_core import MemoryStore
        m = MemoryStore(sys.argv[1] if len(sys.argv) > 1 else {ws!r})
        before = datetime.date.today()
        got = m.get_today_file()
        m.append_today("x")
        print(before.isoformat(), got, datetime.date.today().isoformat(), m.read_today().splitlines()[0][2:])
    """
    seen = {}
    for tz in ("Etc/GMT-14", "Etc/GMT+12", "UTC"):
        done = run_python(code.format(ws=str(tmp_path / tz.replace("/", "_"))), env={"TZ": tz})
        assert done.returncode == 0, done.stderr
        before, got, after, heading = done.stdout.split()
        if before == after:
            assert got.endswith(f"/memory/{before}.md") and heading == before
        seen[tz] = before
    # 26 hours apart: never the same date.
    assert seen["Etc/GMT-14"] != seen["Etc/GMT+12"]


def test_long_term_notes_behind_a_link_stay_linked(ws, tmp_path):
    m = MemoryStore(ws)
    shared = tmp_path / "shared" / "notes.md"
    shared.parent.mkdir()
    shared.write_text("old")
    (ws / "memory" / "MEMORY.md").symlink_to(shared)
    m.write_long_term("new")
    assert (ws / "memory" / "MEMORY.md").is_symlink()
    assert shared.read_text() == "new" and m.read_long_term() == "new"
    assert sorted(os.listdir(shared.parent)) == ["notes.md"]


SPECIAL_SAVES = [
    # (node, what a save of the notes or of the index answers: None, or the error's text)
    ("null", None, None),
    ("full", "Failed to write long-term memory: No space left on device (os error 28)",
     "Failed to write index file: No space left on device (os error 28)"),
    ("fifo", "Failed to write long-term memory: Invalid argument (os error 22)",
     "Failed to create index file: Invalid argument (os error 22)"),
]


@pytest.mark.parametrize("linked", [False, True], ids=["in place", "linked"])
@pytest.mark.parametrize("kind, notes_error, index_error", SPECIAL_SAVES, ids=[k[0] for k in SPECIAL_SAVES])
def test_saves_never_replace_a_device_or_fifo(ws, tmp_path, kind, notes_error, index_error, linked):
    # A save renames a new file only over a regular file: a device takes
    # the text in place (and answers what it answers), a FIFO is refused at
    # once, and either stays what it was.
    m = MemoryStore(ws)
    (ws / "memory" / "a.md").write_text("a note")
    for name, save, error in (("MEMORY.md", lambda: m.write_long_term("x"), notes_error),
                              (".index.json", m.build_index, index_error)):
        path = ws / "memory" / name
        node = tmp_path / f"node-{name}" if linked else path
        still_there = make_special_node(node, kind)
        if linked:
            path.symlink_to(node)
        if error is None:
            save()
        else:
            with pytest.raises(OSError) as err:
                save()
            assert str(err.value) == error
        assert still_there()
        assert path.is_symlink() == linked
    assert sorted(os.listdir(ws / "memory")) == [".index.json", "MEMORY.md", "a.md"]


def test_notes_that_can_be_read_but_not_copied_count_as_unreadable(ws, tmp_path):
    # Notes of COPY_SIZE in a child with room for one copy: each is read
    # whole, but what is made of it (the context, the windows, the str) does
    # not fit. Each reader answers as for an unreadable file. The same calls
    # on small notes first put the child's threads and arena in place.
    big = sparse_file(tmp_path / "big", COPY_SIZE)
    small = tmp_path / "small"
    small.write_text("small")
    done = run_limited_python(f"""
        import os
        from tavik_core import MemoryStore
        def trial(ws, target):
            m = MemoryStore(ws)
            open(os.path.join(m.memory_dir, "a.md"), "w").write("a note")
            os.symlink(target, m.memory_file)
            today = m.get_today_file()
            open(today, "w").write("today")
            seen = [repr(m.read_long_term()), repr(m.get_memory_context()), m.build_index()]
            os.unlink(today)
            os.symlink(target, today)
            seen += [repr(m.read_today()), repr(m.get_recent_memories(3))]
            try:
                m.append_today("x")
            except OSError as e:
                seen.append(str(e))
            return seen
        trial({str(tmp_path / "warm")!r}, {str(small)!r})
        {CAP_ONE_COPY}
        print(*trial({str(ws)!r}, {str(big)!r}), sep="\\n")
    """, env=OWN_MAPPINGS)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        "''", repr("## Today's Notes\ntoday"), "2", "''", "''",
        "Failed to read today's file: Cannot allocate memory (os error 12)"]
    assert done.stderr == ""


@pytest.mark.parametrize("target, error", [
    ("out of reach", "Permission denied (os error 13)"),
    ("a loop", "Too many levels of symbolic links (os error 40)"),
])
def test_saves_through_a_link_whose_target_cannot_be_looked_at_fail_and_keep_the_link(open_tmp, target, error):
    # The notes and the index are links into a folder that the saving user
    # may not enter, or links to themselves: each save fails with that
    # error, the link stays a link and the file it names is not touched.
    ws = open_tmp / "ws"
    mem = ws / "memory"
    locked = open_tmp / "locked"
    mem.mkdir(parents=True)
    locked.mkdir()
    (mem / "a.md").write_text("a note")
    for name in ("MEMORY.md", ".index.json"):
        (locked / name).write_text("kept")
        os.chmod(locked / name, 0o666)
        (mem / name).symlink_to(locked / name if target == "out of reach" else mem / name)
    os.chmod(locked, 0o000)
    for d in (ws, mem):
        os.chmod(d, 0o777)
    done = run_fresh_python(f"""
        from tavik_core import MemoryStore
        {DROP_PRIVILEGES}
        m = MemoryStore({str(ws)!r})
        for save in (lambda: m.write_long_term("NEW"), m.build_index):
            try:
                save()
                print("saved")
            except OSError as e:
                print(e)
    """)
    os.chmod(locked, 0o755)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"Failed to write long-term memory: {error}",
                                        f"Failed to create index file: {error}"]
    assert sorted(os.listdir(mem)) == [".index.json", "MEMORY.md", "a.md"]
    for name in ("MEMORY.md", ".index.json"):
        assert (mem / name).is_symlink()
        assert (locked / name).read_text() == "kept"


# Puts a special node behind a link again and again, for `seconds`, from a
# process of its own: each node is swapped with the regular file at `target`
# (one rename that exchanges the two names), then swapped back, so that
# neither ever replaces the other and `target` is never missing. Every node
# is kept under a second name too: a node that a save renamed over has lost
# its first name, so its count of names is down to one.
SWAPPER = r"""
import ctypes, os, sys, time
folder, kind, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
def swap(a, b):
    if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
target = os.path.join(folder, "target")
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    n += 1
    node, keep = os.path.join(folder, f"node{n}"), os.path.join(folder, f"keep{n}")
    if kind == "fifo":
        os.mkfifo(node)
    else:
        os.mknod(node, 0o666 | 0o020000, os.makedev(1, 3))
    os.link(node, keep)
    swap(node, target)
    time.sleep(0.0002)
    swap(node, target)
print(n, sum(os.stat(os.path.join(folder, k)).st_nlink < 2 for k in os.listdir(folder) if k.startswith("keep")))
"""


@pytest.mark.parametrize("kind", ["fifo", "null"])
def test_special_file_that_appears_while_the_notes_are_saved_is_never_renamed_over(ws, tmp_path, kind):
    make_special_node(tmp_path / "probe", kind)  # skips where device nodes cannot be made
    folder = tmp_path / "swapped"
    folder.mkdir()
    (folder / "target").write_text("regular")
    m = MemoryStore(ws)
    (ws / "memory" / "MEMORY.md").symlink_to(folder / "target")
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(folder), kind, "1.5"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    saves = 0
    try:
        while swapper.poll() is None:
            try:
                m.write_long_term("NEW")
                saves += 1
            except OSError:
                pass
    finally:
        out, errs = swapper.communicate(timeout=30)
    assert swapper.returncode == 0, errs
    swaps, lost = map(int, out.split())
    assert swaps > 100 and saves > 0
    assert lost == 0  # no node lost its name
    assert (ws / "memory" / "MEMORY.md").is_symlink()


# Puts FIFOs and then regular files of its own at `target` by plain renames,
# one after the other, for `seconds`. Each node keeps a second name in `keep`.
RENAMER = r"""
import os, sys, time
folder, keep, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
target = os.path.join(folder, "target")
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    n += 1
    fifo, plain = os.path.join(folder, f"fifo{n}"), os.path.join(folder, f"plain{n}")
    os.mkfifo(fifo)
    os.link(fifo, os.path.join(keep, f"fifo{n}"))
    os.rename(fifo, target)
    with open(plain, "w") as f:
        f.write(f"plain{n}")
    os.link(plain, os.path.join(keep, f"plain{n}"))
    os.rename(plain, target)
print(n)
"""

# Saves the notes again and again for `seconds`, then exits.
SAVER = r"""
import sys, time
from tavik_core import MemoryStore
m, end = MemoryStore(sys.argv[1]), time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        m.write_long_term("NEW")
    except OSError:
        pass
"""


def test_file_renamed_onto_the_notes_while_a_save_swaps_a_fifo_back_keeps_a_name(ws, tmp_path):
    # Another process renames a regular file of its own onto the notes'
    # target between the two swaps of a save that found a FIFO there: the
    # swap back brings that file out. It goes back to the target or beside
    # it, never under the save's temporary name, where a later save by a new
    # process would sweep it away as the leftover of a saver that has gone.
    folder, keep = tmp_path / "renamed", tmp_path / "keep"
    folder.mkdir()
    keep.mkdir()
    (folder / "target").write_text("regular")
    MemoryStore(ws)
    (ws / "memory" / "MEMORY.md").symlink_to(folder / "target")
    racers = [subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=python_env())
              for code, args in ((RENAMER, (str(folder), str(keep), "1.2")), (SAVER, (str(ws), "1.2")))]
    outs = []
    for racer in racers:
        out, errs = racer.communicate(timeout=30)
        assert racer.returncode == 0, errs
        outs.append(out)
    assert int(outs[0]) > 100

    def named():
        # The racer's files that have a name in the folder: {name: kept name}.
        inodes = {os.stat(keep / k).st_ino: k for k in os.listdir(keep)}
        found = {n: inodes.get(os.lstat(folder / n).st_ino) for n in os.listdir(folder)}
        return {n: k for n, k in found.items() if k is not None}

    before = named()
    assert [n for n in before if n.startswith(".memory-")] == []
    displaced = [k for n, k in before.items() if n.startswith("target.displaced-")]
    assert any(k.startswith("plain") for k in displaced)  # the race was met
    # A new process's save sweeps the saver's leftovers: every file that the
    # racer placed and that had a name keeps it.
    try:
        MemoryStore(ws).write_long_term("LAST")
    except OSError:
        pass  # a FIFO at the target
    after = named()
    assert {n: k for n, k in after.items() if n != "target"} == {n: k for n, k in before.items() if n != "target"}


# Renames `folder` to `away` and back again and again, for `seconds`.
MOVER = r"""
import os, sys, time
folder, away, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
n = 0
while time.monotonic() < end:
    n += 1
    os.rename(folder, away)
    os.rename(away, folder)
print(n)
"""


def test_notes_saved_while_the_folder_is_moved_away_and_back_leave_no_temporary_file(ws):
    # A sync tool or a backup renames the memory folder away and back while
    # the notes are saved: a save that meets the folder away fails or lands,
    # and none leaves its temporary file (a whole copy of the notes) behind.
    m = MemoryStore(ws)
    mover = subprocess.Popen([sys.executable, "-c", MOVER, str(ws / "memory"), str(ws / "away"), "1.0"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    saved = failed = 0
    try:
        while mover.poll() is None:
            try:
                m.write_long_term("NEW")
                saved += 1
            except OSError:
                failed += 1
    finally:
        out, errs = mover.communicate(timeout=30)
    assert mover.returncode == 0, errs
    assert int(out) > 100 and saved > 0 and failed > 0
    assert sorted(os.listdir(ws)) == ["memory"]
    assert os.listdir(ws / "memory") == ["MEMORY.md"]


def test_notes_without_end_or_too_large_read_as_nothing(ws, tmp_path):
    # read_long_term never raises: a note file that never ends or does not
    # fit in memory reads as "" (in a child with capped memory).
    big = sparse_file(tmp_path / "big")
    done = run_limited_python(f"""
        import os
        from tavik_core import MemoryStore
        m = MemoryStore({str(ws)!r})
        notes = os.path.join(m.memory_dir, "MEMORY.md")
        for target in ({ENDLESS_FILE!r}, {str(big)!r}):
            os.symlink(target, notes)
            print(repr(m.read_long_term()))
            os.unlink(notes)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["''", "''"]


def test_rewritten_files_keep_their_mode(ws):
    m = MemoryStore(ws)
    notes = ws / "memory" / "MEMORY.md"
    old_mask = os.umask(0o027)
    try:
        m.write_long_term("first")
        assert notes.stat().st_mode & 0o777 == 0o640  # a new file: 0666 less the umask
        m.build_index()
        assert (ws / "memory" / ".index.json").stat().st_mode & 0o777 == 0o640
    finally:
        os.umask(old_mask)
    notes.chmod(0o604)
    m.write_long_term("second")
    assert notes.stat().st_mode & 0o777 == 0o604 and notes.read_text() == "second"


METHODS = [
    ("read_long_term", "($self)", "Read long-term memory (MEMORY.md)."),
    ("write_long_term", "($self, content)", "Write to long-term memory (MEMORY.md)."),
    ("read_today", "($self)", "Read today's memory notes."),
    ("append_today", "($self, content)", "Append content to today's memory notes."),
    ("get_today_file", "($self)", "Get path to today's memory file."),
    ("get_recent_memories", "($self, days=7)", "Get memories from the last N days."),
    ("get_memory_context", "($self)", "Get memory context for the agent."),
    ("list_memory_files", "($self)", "List all memory files sorted by date (newest first)."),
    ("build_index", "($self)", "Build a simple, local vector index for all markdown memory files.\n"
     "This uses a deterministic local embedding (SHA256-based) so no external API is required."),
    ("search", "($self, query, max_results=5, min_score=0.0)",
     "Search the local index for semantically similar chunks to `query`.\n"
     "Returns a list of dict-like tuples: (path, snippet, score)"),
]


def test_class_object():
    assert MemoryStore.__text_signature__ == "(workspace)"
    assert MemoryStore.__doc__ == ("Memory system for the agent.\n\nSupports daily notes (memory/YYYY-MM-DD.md) "
                                   "and long-term memory (MEMORY.md).")
    assert MemoryStore.__module__ == "builtins"
    for name, signature, doc in METHODS:
        method = getattr(MemoryStore, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name
    for name, doc in [("workspace", "Get the workspace path."), ("memory_dir", "Get the memory directory path."),
                      ("memory_file", "Get the memory file path.")]:
        assert getattr(MemoryStore, name).__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (MemoryStore,), {})


@pytest.mark.parametrize("call, error", [
    (lambda m: m.search("q", -1), OverflowError),
    (lambda m: m.search("q", 1.5), TypeError),
    (lambda m: m.search("q", 5, "x"), TypeError),
    (lambda m: m.search("q", max_results=2, min_score=0, extra=1), TypeError),
    (lambda m: m.get_recent_memories(2**63), OverflowError),
])
def test_search_and_days_argument_errors(ws, call, error):
    with pytest.raises(error):
        call(MemoryStore(ws))


def test_append_today_through_a_link_to_a_missing_file(ws, tmp_path):
    m = MemoryStore(ws)
    target = tmp_path / "elsewhere.md"

    def run(date):
        path = day_file(ws, date)
        path.symlink_to(target)
        try:
            assert m.read_today() == ""
            m.append_today("a")
            m.append_today("b")
            return date
        finally:
            path.unlink()

    date = stable_today(run)
    assert target.read_text() == f"# {date:%Y-%m-%d}\n\na\nb"


@pytest.mark.parametrize("days", [4095, 4096, 4097, 4098])
def test_recent_memories_same_notes_by_lookup_and_by_listing(ws, days):
    """Short spans look up each day, long ones read the folder: the notes at
    the edge of the span are the same either way."""
    m = MemoryStore(ws)

    def run(date):
        for back in (0, 4094, 4095, 4096, 4097):
            day_file(ws, date - datetime.timedelta(days=back)).write_text(str(back))
        return m.get_recent_memories(days)

    assert stable_today(run).split("\n\n---\n\n") == [str(b) for b in (0, 4094, 4095, 4096, 4097) if b < days]
