"""Shared helpers and fixtures of the test suite.

How the suite runs: `make test` runs it in two passes. The first runs every
test that is not marked `serial`, spread over one worker process per CPU
(pytest-xdist); the second runs the tests marked `serial`, alone, one at a
time, once the first pass is over. (`pytest tests` runs them all in one
process, one at a time.)

A test runs in the first pass unless it asks otherwise, so it must pass beside
any other test, in any order, in a process that ran other tests before it: it
sets up what it needs (HOME, the environment, a fresh interpreter for
process-wide state) and bounds every wait generously, since the machine is busy.
Mark a test `@pytest.mark.serial` (a whole file: `pytestmark =
pytest.mark.serial`; a native program: a `// mark: serial` line) only when it
needs the machine to itself: it asserts how soon something happens (a loop
that must end within 2 s of stop(), a 1 s time limit that must fire before
5 s, a 300 ms deadline). The serial pass adds its whole duration to
`make test`, so keep it short.
"""
import importlib
import os
import pathlib
import re
import stat
import subprocess
import sys
import textwrap
from http.server import ThreadingHTTPServer

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where `make setup` (and `make test`, `make native`) builds tests/native: the
# CMake target tavik_tests of make's build folder.
NATIVE_BUILD = pathlib.Path(os.environ.get("TAVIK_NATIVE_BUILD", ROOT / "build" / "module")) / "native"
CLOSED_PROXY = "http://127.0.0.1:9"


class QuietHTTPServer(ThreadingHTTPServer):
    """The tests' local HTTP server: many connects may queue, handler threads
    never hold up the exit, and a client that went away (a fetch that was
    cancelled, timed out or gave up after its limit) is not reported. Any
    other error in a handler is still printed."""

    request_queue_size = 128  # concurrent connects are not dropped and retried
    daemon_threads = True

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def native_header(path, key):
    """The words after "// <key>:" in the first lines of a tests/native file."""
    words = []
    for line in path.read_text().splitlines()[:10]:
        m = re.match(rf"\s*//\s*{key}:(.*)", line)
        if m:
            words += m.group(1).split()
    return words


def native_built(source, built):
    """The built program or module `built` of tests/native/`source`; fails when
    it is missing or older than what it is built from."""
    source = ROOT / "tests" / "native" / source
    path = NATIVE_BUILD / built
    if not path.exists():
        pytest.fail(f"{path} is not built: run `make native` (it builds tests/native with CMake)")
    inputs = [source] + [ROOT / s for s in native_header(source, "sources")]
    if any(p.stat().st_mtime > path.stat().st_mtime for p in inputs):
        pytest.fail(f"{path} is older than its sources: run `make native`")
    return path


def import_probe(name):
    """Imports the probe module tests/native/<name>.cpp as built by CMake."""
    import sysconfig

    native_built(name + ".cpp", name + sysconfig.get_config_var("EXT_SUFFIX"))
    sys.path.insert(0, str(NATIVE_BUILD))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(NATIVE_BUILD))


def python_env(env=None, path=(), proxy=CLOSED_PROXY):
    """The environment of a fresh interpreter: proxy variables point at a
    closed local port so that nothing reaches the network, this interpreter's
    sys.path (after `path`) is its PYTHONPATH, and HOME is left as it is."""
    full_env = dict(os.environ)
    for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        full_env[k] = proxy
    full_env.pop("NO_PROXY", None)
    full_env.pop("no_proxy", None)
    full_env["PYTHONPATH"] = os.pathsep.join([str(p) for p in path] + [p for p in sys.path if p])
    if env:
        full_env.update(env)
    return full_env


def run_fresh_python(code, env=None, timeout=60, path=(), proxy=CLOSED_PROXY):
    """Runs a snippet in a fresh interpreter; returns the CompletedProcess."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=python_env(env, path, proxy), timeout=timeout)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (see run_fresh_python)."""
    return run_fresh_python


class StderrFile:
    """What is written to file descriptor 2 while a test runs, kept whole.

    capfd empties its file at every read (a seek to 0, then a truncate): a
    line that a runtime thread writes in between is lost, and the next one
    follows a hole of NUL bytes. Here descriptor 2 is, while the test function
    runs, a file opened for appending, which is read but never emptied."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def new_lines(self):
        """The whole lines written since the last call."""
        data = self.path.read_bytes()
        end = data.rfind(b"\n", self.seen) + 1   # a line being written is left for the next call
        if end <= self.seen:
            return []
        lines, self.seen = data[self.seen:end].decode("utf-8", "replace").splitlines(), end
        return lines


@pytest.fixture
def stderr_file(tmp_path):
    """Descriptor 2 of the test function as a StderrFile (see pytest_runtest_call)."""
    path = tmp_path / "stderr.log"
    path.touch()
    return StderrFile(path)


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_call(item):
    # Innermost, so after pytest's own capture has taken descriptor 2 for the
    # call (it does so again at each phase): the file takes it over until the
    # test function returns.
    log = item.funcargs.get("stderr_file")
    if log is None:
        yield
        return
    saved = os.dup(2)
    fd = os.open(log.path, os.O_WRONLY | os.O_APPEND)
    os.dup2(fd, 2)
    os.close(fd)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


# Special files made in a test's own folder, never the system's: a copy of
# /dev/null or /dev/full (a character device node), or a FIFO.
SPECIAL_NODES = {
    "null": (lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3)), stat.S_ISCHR),
    "full": (lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 7)), stat.S_ISCHR),
    "fifo": (lambda p: os.mkfifo(p), stat.S_ISFIFO),
}


def make_special_node(path, kind):
    """Makes a node of `kind` (see SPECIAL_NODES) at `path`; skips the test
    where device nodes cannot be made. Returns a check that the node at
    `path` is still one of that kind (not replaced by a regular file)."""
    make, is_kind = SPECIAL_NODES[kind]
    try:
        make(str(path))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")
    return lambda: is_kind(os.stat(path).st_mode)


# A line for a snippet run by run_fresh_python, after its imports: run as
# root, the rest of the snippet runs as user 65534 (nobody), whom permission
# checks stop where they would let root through. The interpreter's own files
# may not be readable by that user, hence after the imports.
# One line, so that it can stand at any indentation of a snippet.
DROP_PRIVILEGES = ("import os; os.geteuid() == 0 and "
                   "(os.setgroups([]), os.setgid(65534), os.setuid(65534))")


# A function for a snippet run by run_fresh_python, put before it (the
# snippet dedented first): lowers the child's descriptor table to 256 and
# takes every free descriptor, so that the next open fails with EMFILE; the
# descriptors taken, to be closed when the shortage is to pass.
TAKE_EVERY_DESCRIPTOR = """
import os as _os, resource as _resource
def take_every_descriptor():
    _resource.setrlimit(_resource.RLIMIT_NOFILE, (256, _resource.getrlimit(_resource.RLIMIT_NOFILE)[1]))
    taken = []
    try:
        while True:
            taken.append(_os.dup(0))
    except OSError:
        return taken
"""


@pytest.fixture
def open_tmp():
    """A new folder that every user may enter (pytest's own folders are
    private to their owner), removed afterwards."""
    import tempfile

    d = pathlib.Path(tempfile.mkdtemp(prefix="tavik-"))
    os.chmod(d, 0o755)
    yield d
    subprocess.run(["chmod", "-R", "u+rwx", str(d)], capture_output=True)
    subprocess.run(["rm", "-rf", str(d)], capture_output=True)


# A file that reports a size of 0 and produces data without end.
ENDLESS_FILE = "/proc/self/pagemap"


# A file of a size that a child capped at ROOM_FOR_ONE_COPY can read, but not
# copy once more: what is made of its text after the read does not fit.
ONE_GIB = 1 << 30
ROOM_FOR_ONE_COPY = 3 << 29

# The same with less data: a child of run_limited_python (env=OWN_MAPPINGS)
# that ran the line CAP_ONE_COPY can read a file of COPY_SIZE bytes whole,
# but cannot copy it once more. The line caps the child's address space at
# what it holds then, plus room for one such file and half of another. A
# snippet runs it once it has done with small files what it then does with
# such a file, so that its threads, its arena and its imports are in place.
# One line, so that it can stand at any indentation of a snippet.
COPY_SIZE = 16 << 20
CAP_ONE_COPY = ("import resource; resource.setrlimit(resource.RLIMIT_AS, (next(int(line.split()[1]) << 10 for line in "
                f"open('/proc/self/status') if line.startswith('VmSize:')) + {COPY_SIZE * 3 // 2}, "
                "resource.getrlimit(resource.RLIMIT_AS)[1]))")


def sparse_file(path, size=8 << 30):
    """A file of `size` bytes that takes no room on disk: more than a child
    of run_limited_python can hold in memory."""
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def run_limited_python(code, env=None, timeout=30, memory=2 << 30):
    """run_fresh_python with the child's address space capped at `memory`
    bytes, so that a runaway read fails at once instead of filling the machine."""
    import resource

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=python_env(env), timeout=timeout, preexec_fn=cap)


# The environment of a child whose large blocks of memory each take a
# mapping of their own, as one of 100 MB always does, and whose threads share
# one arena: a cap on its address space then bounds every block. (By
# default, a block of up to 32 MiB may come from space that a thread's arena
# has reserved already.)
OWN_MAPPINGS = {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=1"}


# Runs each call of a child's CALLS ({name: (call, a small argument, a
# large one)}): once with the small argument, then with the large one under
# a cap on the address space of 2, 3, ... TOP MiB beyond what the child
# holds. Prints, for each name, what each capped call gave: "content" for the
# whole answer (`whole(answer)`), "MemoryError" or "RuntimeError: <text>" for
# a raise, else the answer.
MEMORY_BANDS = """
import asyncio, json, resource

def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

async def bands():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    seen = {}
    for name, (call, small, large) in CALLS.items():
        await call(small)
        seen[name] = []
        for room in range(2, TOP + 1):
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (room << 20), hard))
            try:
                got = await call(large)
                got = "content" if whole(got) else got
            except MemoryError:
                got = "MemoryError"
            except RuntimeError as e:
                got = f"RuntimeError: {e}"
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
            seen[name].append(got)
    print(json.dumps(seen))

asyncio.run(bands())
"""


# --- Order of a parallel run ---------------------------------------------------
# pytest-xdist's worksteal mode starts each worker on an equal slice of the
# collection, in order, and moves tests between them only from the slices'
# ends. A long test deep in a slice starts late and the run waits for it, so
# the longest tests of the last run (their times are kept in pytest's cache)
# are put at the heads of the slices, one per worker.
DURATIONS_KEY = "tavik/durations"


def pytest_collection_modifyitems(config, items):
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "0"))
    cache = getattr(config, "cache", None)
    durations = cache.get(DURATIONS_KEY, {}) if cache is not None and workers > 1 else {}
    longest = sorted((i for i in items if durations.get(i.nodeid, 0) >= 1.0),
                     key=lambda i: -durations[i.nodeid])[:workers]
    if not longest:
        return
    rest = [i for i in items if i not in longest]
    ordered = []
    for k in range(workers):   # the slices worksteal hands out: what is left, shared among the workers left
        size = (len(items) - len(ordered)) // (workers - k)
        head = longest[k:k + 1]
        ordered += head + rest[:size - len(head)]
        del rest[:size - len(head)]
    items[:] = ordered + rest


def pytest_runtest_logreport(report):
    if report.when == "call" and report.passed:
        _durations_seen[report.nodeid] = report.duration


_durations_seen = {}


def pytest_sessionfinish(session):
    cache = getattr(session.config, "cache", None)
    if cache is None or hasattr(session.config, "workerinput") or not _durations_seen:
        return
    known = cache.get(DURATIONS_KEY, {})
    known.update(_durations_seen)
    cache.set(DURATIONS_KEY, known)
