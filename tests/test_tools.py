"""The common tool surface and the file and folder tools (read_file, write_file, edit_file, list_dir)."""
import asyncio
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import pytest

from tavik_core import EditFileTool, ExecTool, ListDirTool, ReadFileTool, WriteFileTool

from conftest import ENDLESS_FILE, MEMORY_BANDS, OWN_MAPPINGS, run_limited_python, sparse_file

S = {"type": "string"}


def prop(description):
    return {"description": description, "type": "string"}


# class, name, description, docstring text, execute signature, properties, required
TOOLS = [
    (ReadFileTool, "read_file", "Read the contents of a file at the given path.", "Tool to read file contents.",
     "($self, path)", {"path": prop("The file path to read")}, ["path"]),
    (WriteFileTool, "write_file", "Write content to a file at the given path. Creates parent directories if needed.",
     "Tool to write content to a file.", "($self, path, content)",
     {"content": prop("The content to write"), "path": prop("The file path to write to")}, ["path", "content"]),
    (EditFileTool, "edit_file",
     "Edit a file by replacing old_text with new_text. The old_text must exist exactly in the file.",
     "Tool to edit a file by replacing text.", "($self, path, old_text, new_text)",
     {"new_text": prop("The text to replace with"), "old_text": prop("The exact text to find and replace"),
      "path": prop("The file path to edit")}, ["path", "old_text", "new_text"]),
    (ListDirTool, "list_dir", "List the contents of a directory.", "Tool to list directory contents.",
     "($self, path)", {"path": prop("The directory path to list")}, ["path"]),
    (ExecTool, "exec", "Execute a shell command and return its output. Use with caution.",
     "Tool to execute shell commands.", "($self, command, working_dir=None)",
     {"command": prop("The shell command to execute"),
      "working_dir": prop("Optional working directory for the command")}, ["command"]),
]


@pytest.mark.parametrize("cls,name,description,doc,execute_sig,properties,required", TOOLS,
                         ids=[t[1] for t in TOOLS])
def test_common_surface(cls, name, description, doc, execute_sig, properties, required):
    tool = cls()
    assert tool.name == name
    assert tool.description == description
    expected = {"type": "object", "properties": properties, "required": required}
    first, second = tool.parameters, tool.parameters
    assert first == expected and second == expected and first is not second
    assert list(first["properties"]) == sorted(properties)  # keys ascend
    for p in first["properties"].values():
        assert list(p) == ["description", "type"]
    first["properties"].clear()
    assert tool.parameters == expected
    schema = tool.to_schema_py()
    assert list(schema) == ["type", "function"] and schema["type"] == "function"
    assert list(schema["function"]) == ["name", "description", "parameters"]
    assert schema["function"]["name"] == name and schema["function"]["description"] == description
    assert schema["function"]["parameters"] == expected
    for attr in ("name", "description", "parameters"):
        with pytest.raises(AttributeError):
            setattr(tool, attr, "x")
    assert cls.__doc__ == doc
    assert cls.execute.__text_signature__ == execute_sig
    assert cls.to_schema_py.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        tool.anything = 1


def test_constructor_signatures():
    for cls in (ReadFileTool, WriteFileTool, EditFileTool, ListDirTool):
        assert cls.__text_signature__ == "()"
        with pytest.raises(TypeError):
            cls(1)
    assert ExecTool.__text_signature__ == "(timeout=60, working_dir=None)"


def test_json_loads_is_looked_up_at_each_build(monkeypatch):
    tool = ReadFileTool()
    seen = []

    def fake_loads(text):
        seen.append(text)
        return {"fake": True}

    monkeypatch.setattr(json, "loads", fake_loads)
    assert tool.parameters == {"fake": True}
    assert tool.to_schema_py()["function"]["parameters"] == {"fake": True}
    assert json.JSONDecoder().decode(seen[0])["required"] == ["path"]
    assert " " not in seen[0].replace("The file path to read", "")  # compact text

    class Boom(Exception):
        pass

    def failing(text):
        raise Boom("no")

    monkeypatch.setattr(json, "loads", failing)
    with pytest.raises(Boom):
        tool.parameters
    with pytest.raises(Boom):
        tool.to_schema_py()


@pytest.fixture
def home(tmp_path, monkeypatch):
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


async def read(path):
    return await ReadFileTool().execute(path)


async def write(path, content):
    return await WriteFileTool().execute(path, content)


async def edit(path, old, new):
    return await EditFileTool().execute(path, old, new)


async def listing(path):
    return await ListDirTool().execute(path)


# ----------------------------------------------------------------- read_file

async def test_read_answers(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "text").write_bytes("h\u00e9llo\r\nz\x00".encode())
    (tmp_path / "latin").write_bytes(b"caf\xe9")
    assert await read(str(tmp_path / "empty")) == ""
    assert await read(str(tmp_path / "text")) == "h\u00e9llo\r\nz\x00"
    assert await read(str(tmp_path / "latin")) == "Error reading file: stream did not contain valid UTF-8"
    missing = str(tmp_path / "missing")
    assert await read(missing) == "Error: File not found: " + missing
    assert await read(missing + "/below") == "Error: File not found: " + missing + "/below"
    assert await read(str(tmp_path / "text") + "/below") == "Error: File not found: " + str(tmp_path / "text") + "/below"
    assert await read(str(tmp_path)) == "Error reading file: Is a directory (os error 21)"
    assert await read("a\x00b") == "Error reading file: Invalid argument (os error 22)"


async def test_read_special_files_do_not_block(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "zero").symlink_to("/dev/zero")
    for p in (fifo, tmp_path / "zero"):
        answer = await asyncio.wait_for(read(str(p)), 10)
        assert answer == "Error reading file: Invalid argument (os error 22)"
        answer = await asyncio.wait_for(edit(str(p), "a", "b"), 10)
        assert answer == "Error reading file: Invalid argument (os error 22)"
    answer = await asyncio.wait_for(write(str(fifo), "x"), 10)
    assert answer == "Error writing file: Invalid argument (os error 22)"


def test_read_of_a_file_without_end_or_too_large_for_memory(tmp_path):
    # A pseudo-file reports no size and may never end: it is read up to a
    # bound. A file larger than memory fails as a read. Run in a child with
    # capped memory, so that an unbounded read fails at once.
    big = sparse_file(tmp_path / "big")
    done = run_limited_python(f"""
        import asyncio
        from tavik_core import ReadFileTool, EditFileTool
        async def main():
            for p in ({ENDLESS_FILE!r}, {str(big)!r}):
                print(await ReadFileTool().execute(p))
                print(await EditFileTool().execute(p, "a", "b"))
            print((await ReadFileTool().execute("/proc/self/status")).split(chr(9))[0])
        asyncio.run(main())
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["Error reading file: File too large (os error 27)"] * 2 + \
        ["Error reading file: out of memory"] * 2 + ["Name:"]


def test_answers_whose_text_does_not_fit_in_memory(tmp_path):
    # A file of 8 MiB and a listing of 8000 long names, by the room left in
    # the address space: too little to read the file or to list the folder,
    # room for that but not for the str of the answer, or room for both. The
    # first two answer the tool's error text, never MemoryError.
    (tmp_path / "small").write_text("x")
    big = tmp_path / "big.txt"
    big.write_text("0123456789abcdef" * (1 << 19))
    crowd = tmp_path / "crowd"
    crowd.mkdir()
    for i in range(8000):
        (crowd / f"{i:05d}{'n' * 230}").touch()
    done = run_limited_python(textwrap.dedent(f"""
        from tavik_core import ListDirTool, ReadFileTool, ToolRegistry
        registry = ToolRegistry()
        registry.register(ReadFileTool())
        CALLS = {{
            "read": (ReadFileTool().execute, {str(tmp_path / "small")!r}, {str(big)!r}),
            "registry": (lambda path: registry.execute("read_file", {{"path": path}}), {str(tmp_path / "small")!r},
                         {str(big)!r}),
            "list": (ListDirTool().execute, {str(tmp_path)!r}, {str(crowd)!r}),
        }}
        TOP = 24

        def whole(answer):
            return len(answer) == 8 << 20 or answer.count(chr(10)) == 7999
    """) + MEMORY_BANDS, env=OWN_MAPPINGS, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout)
    read_error, list_error = "Error reading file: out of memory", "Error listing directory: out of memory"
    for name, error in (("read", read_error), ("registry", read_error), ("list", list_error)):
        assert set(seen[name]) == {error, "content"}, (name, seen[name])
        assert seen[name][-1] == "content"


@pytest.fixture
def special_file(request, tmp_path):
    """The path of a file that is not a regular one, and a check that nothing
    was written to it. A FIFO with a reader is held open without being read:
    a write to it would fill the pipe and wait for good."""
    kind = request.param
    readers = []
    if kind in ("fifo", "fifo with idle reader", "link to fifo"):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        if kind == "fifo with idle reader":
            readers.append(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        path = str(fifo)
        if kind == "link to fifo":
            (tmp_path / "link").symlink_to(fifo)
            path = str(tmp_path / "link")
    else:
        path = kind

    def nothing_written():
        return all(os.read(fd, 1) == b"" for fd in readers)

    yield path, nothing_written
    for fd in readers:  # also frees a writer that was let through
        os.close(fd)


SPECIAL_FILES = ["fifo", "fifo with idle reader", "link to fifo", "/dev/null", "/dev/zero"]


@pytest.mark.parametrize("special_file", SPECIAL_FILES, indirect=True)
async def test_only_regular_files_are_written(special_file):
    """A FIFO or a device is refused at once, with the error a read of it
    gets, by the write and by the edit; nothing reaches it."""
    path, nothing_written = special_file
    content = "x" * (1 << 20)  # more than a pipe holds
    assert await asyncio.wait_for(read(path), 10) == "Error reading file: Invalid argument (os error 22)"
    assert await asyncio.wait_for(write(path, content), 10) == "Error writing file: Invalid argument (os error 22)"
    assert await asyncio.wait_for(edit(path, "", content), 10) == \
        "Error reading file: Invalid argument (os error 22)"
    assert nothing_written()


def test_writes_to_idle_fifos_leave_the_file_tools_free(run_python, tmp_path):
    """600 writes at once to FIFOs whose readers never read (more than the
    blocking pool has threads): each is refused, and a read issued meanwhile
    answers at once. Run in a child: a write that waited would hold its pool
    thread for good."""
    done = run_python(f"""
        import asyncio, json, os, resource
        from tavik_core import ReadFileTool, WriteFileTool
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
        d = {str(tmp_path)!r}
        with open(d + "/plain", "w") as f:
            f.write("plain")
        readers = []
        for i in range(600):
            os.mkfifo(f"{{d}}/f{{i}}")
            readers.append(os.open(f"{{d}}/f{{i}}", os.O_RDONLY | os.O_NONBLOCK))

        async def main():
            content = "x" * (1 << 17)  # more than a pipe holds
            writes = [asyncio.ensure_future(WriteFileTool().execute(f"{{d}}/f{{i}}", content)) for i in range(600)]
            await asyncio.sleep(0.1)
            read = await asyncio.wait_for(ReadFileTool().execute(d + "/plain"), 10)
            answers = await asyncio.wait_for(asyncio.gather(*writes), 10)
            return [read, sorted(set(answers)), sum(len(os.read(fd, 1)) for fd in readers)]

        try:
            print(json.dumps(asyncio.run(main())), flush=True)
        finally:
            for fd in readers:
                os.close(fd)
    """, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["plain", ["Error writing file: Invalid argument (os error 22)"], 0]


async def test_home_expansion_keeps_the_given_path(home):
    assert await read("~/notes.txt") == "Error: File not found: ~/notes.txt"
    assert await write("~/notes.txt", "n") == "Successfully wrote 1 bytes to ~/notes.txt"
    assert (home / "notes.txt").read_text() == "n"
    assert await read("~/notes.txt") == "n"
    assert await edit("~/notes.txt", "n", "m") == "Successfully edited ~/notes.txt"
    assert (home / "notes.txt").read_text() == "m"
    (home / "d").mkdir()
    assert await listing("~/d") == "Directory ~/d is empty"
    assert await listing("~/") == "\U0001F4C1 d\n\U0001F4C4 notes.txt"
    # Only "~/" expands.
    assert await read("~") == "Error: File not found: ~"
    assert await read("~\\notes.txt") == "Error: File not found: ~\\notes.txt"


async def test_relative_paths_use_the_current_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert await write("plain.txt", "p") == "Successfully wrote 1 bytes to plain.txt"
    assert (tmp_path / "plain.txt").read_text() == "p"


# ----------------------------------------------------------------- write_file

async def test_write_answers(tmp_path):
    target = tmp_path / "a" / "b" / "c.txt"
    assert await write(str(target), "h\u00e9llo") == f"Successfully wrote 6 bytes to {target}"
    assert target.read_bytes() == "h\u00e9llo".encode()
    assert await write(str(target), "x") == f"Successfully wrote 1 bytes to {target}"
    assert target.read_bytes() == b"x"
    assert await write(str(target), "") == f"Successfully wrote 0 bytes to {target}"
    assert target.read_bytes() == b""
    crlf = "a\r\nb\n"
    assert await write(str(target), crlf) == f"Successfully wrote 5 bytes to {target}"
    assert target.read_bytes() == crlf.encode()
    below = str(target) + "/d/e.txt"
    assert await write(below, "x") == "Error creating directories: Not a directory (os error 20)"
    below = str(target) + "/e.txt"
    assert await write(below, "x") == "Error creating directories: File exists (os error 17)"
    assert await write(str(tmp_path / "a"), "x") == "Error writing file: Is a directory (os error 21)"
    assert await write("a\x00b/c", "x") == "Error creating directories: Invalid argument (os error 22)"
    assert await write("a\x00b", "x") == "Error writing file: Invalid argument (os error 22)"


@pytest.mark.parametrize("path", ["/proc/nope/x.txt", "/proc/nope/a/b/x.txt", "/proc/self/nope/x.txt"])
async def test_write_where_no_folder_can_be_made_answers_at_once(path):
    # mkdir answers "not found" under /proc although the parent exists: the
    # walk up makes sure of the parent once, then takes that answer.
    answers = await asyncio.wait_for(asyncio.gather(*(write(path, "hi") for _ in range(8))), 10)
    assert answers == ["Error creating directories: No such file or directory (os error 2)"] * 8


# ----------------------------------------------------------------- edit_file

EDITS = [
    # content, old, new, answer (None: success), content after
    ("hello world", "world", "there", None, "hello there"),
    ("aaa", "aa", "b", None, "ba"),
    ("abab", "ab", "x", "Warning: old_text appears 2 times. Please provide more context to make it unique.", "abab"),
    ("h\u00e9llo", "", "x", "Warning: old_text appears 6 times. Please provide more context to make it unique.",
     "h\u00e9llo"),
    ("", "", "new", None, "new"),
    ("same", "same", "same", None, "same"),
    ("ab", "a", "aa", None, "aab"),
    ("line1\r\nline2", "line1\nline2", "x", "Error: old_text not found in file. Make sure it matches exactly.",
     "line1\r\nline2"),
    ("Case", "case", "x", "Error: old_text not found in file. Make sure it matches exactly.", "Case"),
]


@pytest.mark.parametrize("content,old,new,answer,after", EDITS)
async def test_edit_answers(tmp_path, content, old, new, answer, after):
    f = tmp_path / "f.txt"
    f.write_bytes(content.encode())
    path = str(f)
    assert await edit(path, old, new) == (answer or "Successfully edited " + path)
    assert f.read_bytes() == after.encode()


async def test_edit_failures(tmp_path):
    missing = str(tmp_path / "missing")
    assert await edit(missing, "a", "b") == "Error: File not found: " + missing
    (tmp_path / "latin").write_bytes(b"caf\xe9")
    assert await edit(str(tmp_path / "latin"), "a", "b") == "Error reading file: stream did not contain valid UTF-8"
    assert await edit(str(tmp_path), "a", "b") == "Error reading file: Is a directory (os error 21)"


# ----------------------------------------------------------------- list_dir

async def test_listing_order_and_icons(tmp_path):
    for name in ("b.txt", "a.txt", "\u00e9.txt", "Z", "_"):
        (tmp_path / name).write_text("")
    (tmp_path / "A").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "A")
    (tmp_path / ".hidden").mkdir()
    answer = await listing(str(tmp_path))
    assert answer == "\n".join([
        "\U0001F4C1 .hidden", "\U0001F4C1 A", "\U0001F4C4 Z", "\U0001F4C4 _", "\U0001F4C4 a.txt",
        "\U0001F4C4 b.txt", "\U0001F4C4 link", "\U0001F4C4 \u00e9.txt"])
    assert not answer.endswith("\n")


async def test_listing_answers(tmp_path):
    (tmp_path / "one").mkdir()
    (tmp_path / "one" / "only").write_text("")
    assert await listing(str(tmp_path / "one")) == "\U0001F4C4 only"
    (tmp_path / "empty").mkdir()
    assert await listing(str(tmp_path / "empty")) == f"Directory {tmp_path / 'empty'} is empty"
    f = str(tmp_path / "one" / "only")
    assert await listing(f) == "Error: Not a directory: " + f
    missing = str(tmp_path / "missing")
    assert await listing(missing) == "Error: Directory not found: " + missing
    assert await listing(f + "/below") == "Error: Directory not found: " + f + "/below"
    assert await listing("a\x00b") == "Error: Invalid argument (os error 22)"
    # A symlinked folder given as the path is listed through the link.
    (tmp_path / "to_one").symlink_to(tmp_path / "one")
    assert await listing(str(tmp_path / "to_one")) == "\U0001F4C4 only"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert await listing(str(fifo)) == "Error: Not a directory: " + str(fifo)


async def test_listing_names_that_are_not_utf8(tmp_path):
    base = os.fsencode(tmp_path / "raw")
    os.mkdir(base)
    os.mkdir(base + b"/\xff\xfe")
    open(base + b"/ok", "w").close()
    open(base + b"/caf\xe9", "w").close()
    assert await listing(str(tmp_path / "raw")) == "\U0001F4C4 caf\ufffd\n\U0001F4C4 ok\n\U0001F4C1 \ufffd\ufffd"


# ----------------------------------------------------------------- Python side

@pytest.mark.parametrize("call,text", [
    (lambda: ReadFileTool().execute(1), "argument 'path': 'int' object cannot be converted to 'str'"),
    (lambda: WriteFileTool().execute("p", None), "argument 'content': 'NoneType' object cannot be converted to 'str'"),
    (lambda: EditFileTool().execute(b"p", 1, 2), "argument 'path': 'bytes' object cannot be converted to 'str'"),
    (lambda: EditFileTool().execute("p", "o"), "EditFileTool.execute() missing 1 required positional argument: 'new_text'"),
    (lambda: ListDirTool().execute(path=None), "argument 'path': 'NoneType' object cannot be converted to 'str'"),
])
async def test_argument_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_execute_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        ReadFileTool().execute("x")


async def test_keyword_arguments_and_many_calls(tmp_path):
    paths = [tmp_path / f"f{i}" for i in range(50)]
    answers = await asyncio.gather(*(WriteFileTool().execute(content=str(i), path=str(p))
                                     for i, p in enumerate(paths)))
    assert answers == [f"Successfully wrote {len(str(i))} bytes to {p}" for i, p in enumerate(paths)]
    tool = ReadFileTool()
    assert await asyncio.gather(*(tool.execute(path=str(p)) for p in paths)) == [str(i) for i in range(50)]


async def test_cancel_then_drop(tmp_path, capfd):
    fifo_dir = tmp_path / "d"
    fifo_dir.mkdir()
    for i in range(20):
        fut = ReadFileTool().execute(str(fifo_dir / "nothing"))
        if i % 2:
            await asyncio.sleep(0)
        fut.cancel()
        del fut
    # The runtime still serves calls afterwards, and nothing was reported.
    assert await listing(str(fifo_dir)) == f"Directory {fifo_dir} is empty"
    await asyncio.sleep(0.05)
    assert capfd.readouterr().err == ""


PERMISSION_SCRIPT = r"""
import asyncio, os, sys
from tavik_core import ReadFileTool, WriteFileTool, EditFileTool, ListDirTool
if os.geteuid() == 0:
    # Everything is imported first: the interpreter's own files may not be
    # readable by the unprivileged user.
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
d = sys.argv[1]
async def main():
    print(await ReadFileTool().execute(d + "/secret"))
    print(await EditFileTool().execute(d + "/secret", "a", "b"))
    print(await WriteFileTool().execute(d + "/secret", "x"))
    print(await WriteFileTool().execute(d + "/locked/new/x.txt", "x"))
    print(await ListDirTool().execute(d + "/locked"))
asyncio.run(main())
"""


def test_permission_denied_answers():
    """Runs as an unprivileged user in a child process (root passes every permission check)."""
    d = tempfile.mkdtemp(prefix="tavik-perm-")
    locked = os.path.join(d, "locked")
    try:
        os.chmod(d, 0o755)
        secret = os.path.join(d, "secret")
        with open(secret, "w") as f:
            f.write("abc")
        os.chmod(secret, 0o000)
        os.mkdir(locked)
        os.chmod(locked, 0o000)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        out = subprocess.run([sys.executable, "-c", PERMISSION_SCRIPT, d], capture_output=True, text=True,
                             env=env, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == [
            "Error: Permission denied: " + secret,
            "Error reading file: Permission denied (os error 13)",
            "Error: Permission denied: " + secret,
            "Error creating directories: Permission denied (os error 13)",
            "Error: Permission denied: " + locked,
        ]
    finally:
        os.chmod(locked, 0o755)
        subprocess.run(["rm", "-rf", d])
