"""ExecTool: answers, working folders, the cut at 10,000 bytes, time limits, child processes."""
import asyncio
import os
import signal
import sys
import threading
import time

import pytest

from tavik_core import ExecTool, ToolRegistry


async def run(command, **kw):
    working_dir = kw.pop("working_dir", None)
    return await ExecTool(**kw).execute(command, working_dir)


ANSWERS = [
    ("printf 'a\\n'", "a\n"),
    ("printf 'a\\n'; printf 'oops\\n' >&2; exit 1", "a\n\nSTDERR:\noops\n\n\nExit code: 1"),
    ("exit 1", "\nExit code: 1"),
    ("true", "(no output)"),
    ("", "(no output)"),
    ("printf '\\n\\n'", "\n\n"),
    ("printf ' \\t\\n' >&2", "(no output)"),
    # U+001C..U+001F are not White_Space: they are text.
    ("printf '\\034' >&2", "STDERR:\n\x1c"),
    # U+3000 and U+0085 are White_Space.
    ("printf '\\343\\200\\200\\302\\205' >&2", "(no output)"),
    ("printf 'x' >&2; exit 3", "STDERR:\nx\n\nExit code: 3"),
    ("kill -9 $$", "\nExit code: 137"),
    ("kill -TERM $$", "\nExit code: 143"),
    ("printf 'caf\\351 \\377\\376 \\342\\202'", "caf\ufffd \ufffd\ufffd \ufffd"),
    ("exit 255", "\nExit code: 255"),
]


@pytest.mark.parametrize("command,answer", ANSWERS)
async def test_answers(command, answer):
    assert await run(command) == answer


async def test_invalid_bytes_split_across_reads():
    # A character whose bytes arrive in two writes is decoded whole.
    assert await run("printf '\\342'; sleep 0.05; printf '\\202\\254'") == "\u20ac"
    assert await run("printf '\\342'; sleep 0.05; printf 'x'") == "\ufffdx"


CUTS = [
    ("head -c 10000 /dev/zero | tr '\\0' x", "x" * 10000),
    ("head -c 10001 /dev/zero | tr '\\0' x", "x" * 10000 + "... (truncated, 1 more chars)"),
    # Byte 10000 falls inside a two-byte character: the cut moves back to its start.
    ("head -c 9999 /dev/zero | tr '\\0' x; printf '\\303\\251'", "x" * 9999 + "... (truncated, 2 more chars)"),
    # The exit-code piece at the end is cut away.
    ("head -c 10000 /dev/zero | tr '\\0' x; exit 2",
     "x" * 10000 + "... (truncated, 14 more chars)"),
    # Counts are bytes of the assembled answer, U+FFFD counted as three.
    ("head -c 5000 /dev/zero | tr '\\0' '\\377'", "\ufffd" * 3333 + "... (truncated, 5001 more chars)"),
    ("printf x; head -c 20000 /dev/zero | tr '\\0' y >&2",
     "x\nSTDERR:\n" + "y" * 9990 + "... (truncated, 10010 more chars)"),
]


@pytest.mark.parametrize("command,answer", CUTS)
async def test_cut_at_10000_bytes(command, answer):
    assert await run(command) == answer


async def test_large_output_is_counted_whole():
    answer = await run("head -c 30000000 /dev/zero | tr '\\0' z")
    assert answer == "z" * 10000 + f"... (truncated, {30000000 - 10000} more chars)"


async def test_working_folders(tmp_path, monkeypatch):
    home = tmp_path / "home"
    (home / "proj").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    tool_dir = tmp_path / "tool"
    tool_dir.mkdir()
    tool = ExecTool(working_dir=str(tool_dir))
    assert await tool.execute("pwd") == f"{tool_dir}\n"
    assert await tool.execute("pwd", None) == f"{tool_dir}\n"
    assert await tool.execute("pwd", str(tmp_path)) == f"{tmp_path}\n"
    assert await tool.execute("pwd", "~/proj") == f"{home}/proj\n"
    assert await ExecTool(working_dir="~/proj").execute("pwd") == f"{home}/proj\n"
    missing = "Error executing command: No such file or directory (os error 2)"
    assert await tool.execute("pwd", "") == missing
    assert await tool.execute("pwd", "~") == missing
    assert await tool.execute("pwd", "~\\proj") == missing
    assert await tool.execute("pwd", str(tmp_path / "nope")) == missing
    (tmp_path / "file").write_text("")
    assert await tool.execute("pwd", str(tmp_path / "file")) == \
        "Error executing command: Not a directory (os error 20)"
    monkeypatch.chdir(tmp_path)
    assert await ExecTool().execute("pwd") == f"{tmp_path}\n"


async def test_nul_bytes_are_refused(tmp_path):
    invalid = "Error executing command: Invalid argument (os error 22)"
    assert await run("echo a\x00b") == invalid
    assert await run("echo a", working_dir=str(tmp_path) + "\x00x") == invalid


async def test_environment_and_signals_of_the_child(monkeypatch):
    monkeypatch.setenv("TAVIK_EXEC_PROBE", "seen")
    assert await run("printf %s \"$TAVIK_EXEC_PROBE\"") == "seen"
    # The host ignores SIGPIPE; the child has it at its default again, so
    # `yes` ends quietly when `head` stops reading.
    assert signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN
    assert await run("yes | head -c 3") == "y\ny"
    # Only the standard streams are open in the child, even where the host
    # has an inheritable descriptor.
    r, w = os.pipe()
    os.set_inheritable(w, True)
    try:
        assert await run("ls /proc/self/fd") == "0\n1\n2\n3\n"  # 3: the folder ls reads
    finally:
        os.close(r)
        os.close(w)
    # No signal is blocked in the child (the runtime's threads block them all).
    answer = await run("grep SigBlk /proc/self/status")
    assert answer.split() == ["SigBlk:", "0000000000000000"]


@pytest.mark.serial
async def test_time_limit_leaves_the_child_running(tmp_path):
    marker = tmp_path / "marker"
    started = time.monotonic()
    answer = await run(f"(sleep 1.5; touch {marker}) & echo started; sleep 30", timeout=1)
    assert answer == "Error: Command timed out after 1 seconds"
    assert time.monotonic() - started < 10
    # The command goes on by itself after the time-out.
    for _ in range(200):
        if marker.exists():
            break
        await asyncio.sleep(0.05)
    assert marker.exists()


async def test_background_child_keeps_the_pipes_open():
    # The run ends only when every writer of the pipes is gone.
    answer = await run("(sleep 0.3; echo late) & echo early")
    assert answer == "early\nlate\n"
    answer = await run("sleep 30 & echo early", timeout=1)
    assert answer == "Error: Command timed out after 1 seconds"


@pytest.mark.serial
@pytest.mark.parametrize("command", [
    "exec >&- 2>&-; sleep 30",             # the pipes end, the shell goes on
    "exec 2>&-; sleep 30",                 # one pipe ends
    "printf 'x'; sleep 30",                # output, then nothing
], ids=["pipes-closed", "stderr-closed", "output-then-quiet"])
async def test_time_limit_whatever_is_still_open(command):
    started = time.monotonic()
    answer = await asyncio.wait_for(run(command, timeout=1), 10)
    assert answer == "Error: Command timed out after 1 seconds"
    assert 0.9 < time.monotonic() - started < 5


def test_no_running_loop_starts_nothing(tmp_path):
    marker = tmp_path / "marker"
    with pytest.raises(RuntimeError, match="no running event loop"):
        ExecTool().execute(f"touch {marker}")
    time.sleep(0.3)
    assert not marker.exists()


async def test_zero_and_huge_time_limits():
    answer = await run("sleep 1", timeout=0)
    assert answer == "Error: Command timed out after 0 seconds"
    assert await run("echo ok", timeout=2**64 - 1) == "ok\n"


async def test_concurrent_runs():
    tool = ExecTool()
    answers = await asyncio.wait_for(
        asyncio.gather(*(tool.execute(f"sleep 0.3; echo {i}") for i in range(16))), 20)
    assert answers == [f"{i}\n" for i in range(16)]


@pytest.mark.parametrize("timeout", [60, 2**64 - 1], ids=["limited", "unlimited"])
async def test_cancel_leaves_the_child_running_then_drop(tmp_path, capfd, timeout):
    marker = tmp_path / "marker"
    fut = ExecTool(timeout=timeout).execute(f"sleep 0.5; touch {marker}")
    await asyncio.sleep(0.1)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    del fut
    for _ in range(200):
        if marker.exists():
            break
        await asyncio.sleep(0.05)
    assert marker.exists()
    for _ in range(10):
        ExecTool(timeout=timeout).execute("sleep 5").cancel()
    assert await run("echo after") == "after\n"
    await asyncio.sleep(0.1)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("timeout", [60, 2**64 - 1], ids=["limited", "unlimited"])
async def test_cancel_while_output_streams_is_a_plain_cancellation(capfd, timeout):
    # Cancelled while both pipes are being read and data keeps arriving: the
    # readers and the wait end together, which is still just a cancellation.
    tool = ExecTool(timeout=timeout)
    for i in range(60):
        fut = asyncio.ensure_future(tool.execute("yes | head -c 50000000; yes >&2 | head -c 1000000"))
        await asyncio.sleep(0.001 * (i % 4))
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(fut, 10)
    assert await run("echo after") == "after\n"
    assert "crashed" not in capfd.readouterr().err


@pytest.mark.parametrize("through", ["tool", "registry"])
async def test_environment_changed_by_another_thread_meanwhile(monkeypatch, through):
    # Python changes the process environment under the interpreter lock while
    # commands start on runtime threads: each start sees a whole environment.
    monkeypatch.setenv("TAVIK_MARK", "kept")
    registry = ToolRegistry()
    registry.register(ExecTool(timeout=20))
    tool = ExecTool(timeout=20)

    def start():
        if through == "tool":
            return tool.execute('echo "ok $TAVIK_MARK"')
        return registry.execute("exec", {"command": 'echo "ok $TAVIK_MARK"'})

    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            os.environ[f"TAVIK_CHURN_{i % 400}"] = "x" * 50
            i += 1
            if i % 400 == 0:
                for k in [k for k in os.environ if k.startswith("TAVIK_CHURN_")]:
                    del os.environ[k]

    thread = threading.Thread(target=churn)
    thread.start()
    try:
        answers = []
        for _ in range(10):
            answers += await asyncio.wait_for(asyncio.gather(*(start() for _ in range(40))), 60)
    finally:
        stop.set()
        thread.join()
        for k in [k for k in os.environ if k.startswith("TAVIK_CHURN_")]:
            del os.environ[k]
    assert [a for a in answers if a != "ok kept\n"] == []


@pytest.mark.parametrize("kwargs,error,text", [
    ({"timeout": None}, TypeError, "argument 'timeout': 'NoneType' object cannot be interpreted as an integer"),
    ({"timeout": "5"}, TypeError, "argument 'timeout': 'str' object cannot be interpreted as an integer"),
    ({"timeout": 1.5}, TypeError, "argument 'timeout': 'float' object cannot be interpreted as an integer"),
    ({"timeout": -1}, OverflowError, None),
    ({"timeout": 2**64}, OverflowError, None),
    ({"working_dir": 3}, TypeError, "argument 'working_dir': 'int' object cannot be converted to 'str'"),
])
def test_constructor_errors(kwargs, error, text):
    with pytest.raises(error) as e:
        ExecTool(**kwargs)
    if text:
        assert str(e.value) == text


async def test_execute_argument_errors():
    tool = ExecTool()
    with pytest.raises(TypeError, match="^argument 'command': 'int' object cannot be converted to 'str'$"):
        tool.execute(5)
    with pytest.raises(TypeError, match="^argument 'working_dir': 'bytes' object cannot be converted to 'str'$"):
        tool.execute("true", b"/")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'command'"):
        tool.execute()


NO_ZOMBIE = r"""
import asyncio, os, time
from tavik_core import ExecTool, ToolRegistry

def children():
    try:
        with open(f"/proc/{os.getpid()}/task/{os.getpid()}/children") as f:
            own = f.read().split()
    except FileNotFoundError:
        own = []
    # every thread's children: the runtime's threads start them
    kids = set(own)
    for t in os.listdir(f"/proc/{os.getpid()}/task"):
        with open(f"/proc/{os.getpid()}/task/{t}/children") as f:
            kids.update(f.read().split())
    return kids

async def main():
    tool = ExecTool(timeout=1)
    for _ in range(5):
        assert await tool.execute("true") == "(no output)"
    assert children() == set(), children()
    assert await tool.execute("sleep 2; true") == "Error: Command timed out after 1 seconds"
    assert children(), "the shell still runs"
    # Cancelled at once (before the runtime took the call up) or never
    # awaited: each started command is still reaped when it ends.
    for _ in range(20):
        tool.execute("true").cancel()
    for _ in range(5):
        tool.execute("sleep 0.2")
    fut = tool.execute("sleep 0.2")
    await asyncio.sleep(0)
    fut.cancel()
    deadline = time.monotonic() + 10
    while children() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert children() == set(), children()
    # Python's own subprocess handling is untouched.
    proc = await asyncio.create_subprocess_exec("true")
    assert await proc.wait() == 0
    print("ok")

asyncio.run(main())
"""


def test_no_zombies_and_subprocess_still_works(run_python):
    out = run_python(NO_ZOMBIE)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"


STORM = r"""
import asyncio, os, sys, time
from tavik_core import ExecTool, ToolRegistry

def children():
    # Children of every thread of this process, with their states.
    me = os.getpid()
    kids = {}
    for t in os.listdir(f"/proc/{me}/task"):
        with open(f"/proc/{me}/task/{t}/children") as f:
            for pid in f.read().split():
                try:
                    with open(f"/proc/{pid}/stat") as st:
                        kids[pid] = st.read().rsplit(")", 1)[1].split()[0]
                except OSError:
                    pass
    return kids

async def settle():
    deadline = time.monotonic() + 15
    while children() and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return children()

async def main():
    tool = ExecTool(timeout=60)
    registry = ToolRegistry()
    registry.register(ExecTool(timeout=60))
    commands = ["yes", "yes >&2", "sleep 0.05", "true", "echo hi; exit 3"]
    # Cancelled at every moment of their run: before the runtime took them
    # up, while the output floods, after the command ended.
    for delay in (0, 0.001, 0.01, 0.05):
        futs = [tool.execute(commands[i % 5]) if i % 2 else registry.execute("exec", {"command": commands[i % 5]})
                for i in range(100)]
        if delay:
            await asyncio.sleep(delay)
        for f in futs:
            f.cancel()
        await asyncio.gather(*futs, return_exceptions=True)
    # Past their time limit, flooding or quiet.
    short = ExecTool(timeout=1)
    answers = await asyncio.gather(*[short.execute("yes" if i % 2 else "sleep 1.2") for i in range(60)])
    assert all(a == "Error: Command timed out after 1 seconds" for a in answers), set(answers)
    # Never awaited: dropped with their futures (the flooding ones end with
    # their time limit).
    for i in range(100):
        short.execute(commands[i % 5])
    left = await settle()
    print(sorted(left.values()))

asyncio.run(main())
"""


def test_no_zombie_after_cancel_time_limit_or_drop(run_python):
    out = run_python(STORM, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "[]\n"


FORKED_RUNS = r"""
import asyncio, os, threading
from tavik_core import ExecTool

tool = ExecTool(timeout=10)

async def run(command):
    return await asyncio.wait_for(tool.execute(command), 20)

print(asyncio.run(run("echo parent")), end="", flush=True)
# The parent's runtime is busy with commands of its own at every fork.
stop = threading.Event()
def churn():
    async def loop():
        while not stop.is_set():
            await asyncio.gather(*[tool.execute("echo x") for _ in range(8)])
    asyncio.run(loop())
churner = threading.Thread(target=churn)
churner.start()
pids = []
for i in range(40):
    pid = os.fork()
    if pid == 0:
        # A command right after the fork, on the child's own runtime.
        try:
            answer = asyncio.run(run(f"echo {i}"))
            os._exit(0 if answer == f"{i}\n" else 1)
        finally:
            os._exit(2)
    pids.append(pid)
codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
stop.set()
churner.join()
print(codes.count(0))
"""


def test_commands_right_after_fork(run_python):
    out = run_python(FORKED_RUNS, timeout=90)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "parent\n40\n"


FORK_AFTER_USE = r"""
import asyncio, os
from tavik_core import ExecTool

tool = ExecTool(timeout=10)

async def run(command):
    return await tool.execute(command)

print(asyncio.run(run("echo parent")), end="", flush=True)
pid = os.fork()
if pid == 0:
    try:
        print(asyncio.run(run("echo child")), end="", flush=True)
    finally:
        os._exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0
print(asyncio.run(run("echo again")), end="")
"""


def test_fork_after_use(run_python):
    out = run_python(FORK_AFTER_USE)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["parent", "child", "again"]


SIGCHLD_IGNORED = r"""
import asyncio, signal
from tavik_core import ExecTool

# With SIGCHLD ignored the system reaps children itself and their exit status
# is lost: the wait fails, and the command is not read as a success.
signal.signal(signal.SIGCHLD, signal.SIG_IGN)

async def main():
    tool = ExecTool(timeout=10)
    for command in ("echo hi", "sleep 0.2; echo out; exit 3", "echo err >&2; exit 3", "true"):
        print(repr(await tool.execute(command)))
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    print(repr(await tool.execute("sleep 0.1; echo out; exit 3")))

asyncio.run(main())
"""

WAITPID_ELSEWHERE = r"""
import asyncio, os, threading, time
from tavik_core import ExecTool

# Another thread waits for any child and takes each as it ends: a command
# whose child it took answers with the failed wait; none reads as a success.
stop = threading.Event()
def reap_all():
    while not stop.is_set():
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            time.sleep(0.001)

LOST = "Error executing command: No child processes (os error 10)"

async def main():
    tool = ExecTool(timeout=10)
    thread = threading.Thread(target=reap_all, daemon=True)
    thread.start()
    try:
        # Which side reaps first is a race: run until the thread has taken
        # one, within a bound.
        answers = []
        while len(answers) < 40 and LOST not in answers:
            answers.append(await tool.execute("sleep 0.05; echo out; exit 3"))
    finally:
        stop.set()
        thread.join(5)
    for a in answers:
        print(repr(a))

asyncio.run(main())
"""

LOST_WAIT = "'Error executing command: No child processes (os error 10)'"
EXIT_3 = "'out\\n\\n\\nExit code: 3'"


def test_lost_exit_status_is_an_error_with_sigchld_ignored(run_python):
    out = run_python(SIGCHLD_IGNORED)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [LOST_WAIT] * 4 + [EXIT_3]


def test_lost_exit_status_is_an_error_when_reaped_elsewhere(run_python):
    out = run_python(WAITPID_ELSEWHERE)
    assert out.returncode == 0, out.stderr
    answers = out.stdout.splitlines()
    assert set(answers) <= {LOST_WAIT, EXIT_3}
    assert LOST_WAIT in answers


EXIT_MID_FLIGHT = r"""
import asyncio, os, sys, threading
from tavik_core import ExecTool, ListDirTool, ReadFileTool, ToolRegistry

def loop_in_thread():
    async def forever():
        r = ToolRegistry()
        r.register(ExecTool())
        while True:
            await r.execute("exec", {"command": "sleep 0.05"})
    asyncio.run(forever())

threading.Thread(target=loop_in_thread, daemon=True).start()

async def main():
    pending = [ExecTool().execute("sleep 3") for _ in range(4)]
    pending += [ReadFileTool().execute(sys.argv[0]) for _ in range(20)]
    pending += [ListDirTool().execute("/") for _ in range(20)]
    await asyncio.sleep(0.2)
    # return with everything still in flight: the loop closes, the work goes on

asyncio.run(main())
print("exiting")
"""


def test_interpreter_exits_with_tools_in_flight(run_python):
    out = run_python(EXIT_MID_FLIGHT, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\n"
    assert out.stderr == ""
