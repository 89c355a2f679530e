"""ToolRegistry: registration, queries, definitions, the parameter dict conversion and execution by name."""
import asyncio
import gc

import numpy as np
import pytest

import tavik_core
from tavik_core import EditFileTool, ExecTool, ListDirTool, ReadFileTool, ToolRegistry, WriteFileTool

ALL_TOOLS = [ReadFileTool, WriteFileTool, EditFileTool, ListDirTool, ExecTool]
WEB_TOOLS = [getattr(tavik_core, n) for n in ("WebFetchTool", "WebSearchTool") if hasattr(tavik_core, n)]


def test_class_texts():
    assert ToolRegistry.__doc__ == "Registry for agent tools.\n\nAllows dynamic registration and execution of tools."
    assert ToolRegistry.__text_signature__ == "()"
    docs = {
        "register": ("($self, tool)", "Register any tool (generic method for Python compatibility)."),
        "register_read_file": ("($self, tool)", "Register a ReadFileTool."),
        "register_write_file": ("($self, tool)", "Register a WriteFileTool."),
        "register_edit_file": ("($self, tool)", "Register an EditFileTool."),
        "register_list_dir": ("($self, tool)", "Register a ListDirTool."),
        "register_exec": ("($self, tool)", "Register an ExecTool."),
        "unregister": ("($self, name)", "Unregister a tool by name."),
        "has": ("($self, name)", "Check if a tool is registered."),
        "tool_names": ("($self)", "Get list of registered tool names."),
        "get_definitions": ("($self)", "Get all tool definitions in OpenAI format."),
        "execute": ("($self, name, params)", "Execute a tool by name with given parameters."),
    }
    for name, (sig, doc) in docs.items():
        method = getattr(ToolRegistry, name)
        assert method.__text_signature__ == sig
        assert method.__doc__ == doc
    with pytest.raises(TypeError):
        type("Sub", (ToolRegistry,), {})


async def test_new_registry():
    r = ToolRegistry()
    assert len(r) == 0 and not r
    assert r.tool_names() == [] and r.get_definitions() == []
    assert repr(r) == str(r) == "ToolRegistry(tools=0)"
    assert await r.execute("read_file", {}) == "Error: Tool 'read_file' not found"
    with pytest.raises(TypeError):
        iter(r)


def test_register_and_query():
    r = ToolRegistry()
    for cls in ALL_TOOLS:
        assert r.register(cls()) is None
    assert len(r) == 5 and repr(r) == "ToolRegistry(tools=5)"
    names = r.tool_names()
    assert sorted(names) == ["edit_file", "exec", "list_dir", "read_file", "write_file"]
    defs = r.get_definitions()
    assert [d["function"]["name"] for d in defs] == names
    by_name = {d["function"]["name"]: d for d in defs}
    for cls in ALL_TOOLS:
        assert by_name[cls().name] == cls().to_schema_py()
    r.register(ReadFileTool())
    assert len(r) == 5
    assert r.has("exec") and "exec" in r and "web_search" not in r
    assert r.unregister("exec") is None
    assert not r.has("exec") and len(r) == 4
    assert r.unregister("exec") is None and r.unregister("nothing") is None


@pytest.mark.parametrize("thing", [None, "read_file", 5, object(), ToolRegistry] + [c() for c in WEB_TOOLS])
def test_register_ignores_other_objects(thing):
    r = ToolRegistry()
    assert r.register(thing) is None
    assert len(r) == 0


def test_typed_registration():
    r = ToolRegistry()
    r.register_read_file(ReadFileTool())
    r.register_write_file(WriteFileTool())
    r.register_edit_file(EditFileTool())
    r.register_list_dir(ListDirTool())
    r.register_exec(ExecTool())
    assert len(r) == 5
    with pytest.raises(TypeError) as e:
        r.register_list_dir(ReadFileTool())
    assert str(e.value) == "argument 'tool': 'ReadFileTool' object cannot be converted to 'ListDirTool'"
    with pytest.raises(TypeError) as e:
        r.register_exec(None)
    assert str(e.value) == "argument 'tool': 'NoneType' object cannot be converted to 'ExecTool'"


@pytest.mark.parametrize("call,text", [
    (lambda r: r.has(1), "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda r: 1 in r, "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda r: r.unregister(None), "argument 'name': 'NoneType' object cannot be converted to 'str'"),
    (lambda r: r.execute(1, {}), "argument 'name': 'int' object cannot be converted to 'str'"),
    (lambda r: r.execute("read_file", [("path", "x")]), "argument 'params': 'list' object cannot be converted to 'dict'"),
    (lambda r: r.execute("read_file", {1: "x"}), "'int' object cannot be converted to 'str'"),
    (lambda r: r.execute("read_file"), "ToolRegistry.execute() missing 1 required positional argument: 'params'"),
])
async def test_argument_errors(call, text):
    r = ToolRegistry()
    with pytest.raises(TypeError) as e:
        call(r)
    assert str(e.value) == text


async def test_unencodable_key_raises():
    with pytest.raises(UnicodeEncodeError):
        ToolRegistry().execute("read_file", {"\ud800": "x"})


async def test_exec_entry_is_a_copy(tmp_path):
    r = ToolRegistry()
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    r.register_exec(ExecTool(timeout=5, working_dir=str(first)))
    assert await r.execute("exec", {"command": "pwd"}) == f"{first}\n"
    tool = ExecTool(timeout=1, working_dir=str(second))
    r.register(tool)
    del tool
    gc.collect()
    assert await r.execute("exec", {"command": "pwd"}) == f"{second}\n"
    assert await r.execute("exec", {"command": "sleep 3"}) == "Error: Command timed out after 1 seconds"
    assert await r.execute("exec", {"command": "pwd", "working_dir": str(first)}) == f"{first}\n"


class Index:
    def __index__(self):
        return 42


class BigIndex:
    def __index__(self):
        return 2**80

    def __str__(self):
        return "big"


class Weird:
    def __str__(self):
        return "w\ud800x"


VALUES = [
    ("text", "text"),
    ("", ""),
    ("caf\u00e9", "caf\u00e9"),
    ("a\ud800b", "a\ufffdb"),
    (5, "5"),
    (-3, "-3"),
    (0, "0"),
    (2**63 - 1, "9223372036854775807"),
    (-2**63, "-9223372036854775808"),
    (2**63, "9223372036854775808"),
    (2**70, str(2**70)),
    (True, "true"),
    (False, "false"),
    (np.bool_(True), "true"),
    (np.bool_(False), "false"),
    (np.int64(7), "7"),
    (Index(), "42"),
    (BigIndex(), "big"),
    (None, "None"),
    (1.5, "1.5"),
    (1e16, "1e+16"),
    (float("nan"), "nan"),
    ([1, "a"], "[1, 'a']"),
    ({"k": 1}, "{'k': 1}"),
    (b"x", "b'x'"),
    (Weird(), "w\ufffdx"),
]


@pytest.mark.parametrize("value,text", VALUES, ids=[repr(v[1])[:20] for v in VALUES])
async def test_parameter_values(tmp_path, value, text):
    """A value arrives as the text that the file tool writes."""
    r = ToolRegistry()
    r.register(WriteFileTool())
    target = tmp_path / "out"
    answer = await r.execute("write_file", {"path": str(target), "content": value})
    assert answer == f"Successfully wrote {len(text.encode())} bytes to {target}"
    assert target.read_bytes().decode() == text


async def test_parameter_values_from_a_dict_subclass_and_str_errors(tmp_path):
    class D(dict):
        def items(self):
            raise AssertionError("the dict's own items are walked")

    r = ToolRegistry()
    r.register(WriteFileTool())
    target = tmp_path / "out"
    assert await r.execute("write_file", D(path=str(target), content=7)) == f"Successfully wrote 1 bytes to {target}"

    class Raises:
        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        r.execute("write_file", {"path": str(target), "content": Raises()})


async def test_str_that_changes_the_dict(tmp_path):
    params = {}

    class Mutating:
        def __str__(self):
            params.clear()
            params["late"] = "x"
            return "m"

    target = tmp_path / "out"
    params.update(path=str(target), content=Mutating(), other=1)
    r = ToolRegistry()
    r.register(WriteFileTool())
    assert await r.execute("write_file", params) == f"Successfully wrote 1 bytes to {target}"
    assert target.read_text() == "m"


async def test_execution_by_name(tmp_path):
    r = ToolRegistry()
    for cls in ALL_TOOLS:
        r.register(cls())
    for cls in WEB_TOOLS:
        r.register(cls())
    f = tmp_path / "f.txt"
    assert await r.execute("write_file", {"path": str(f), "content": "abc", "extra": 1}) == \
        f"Successfully wrote 3 bytes to {f}"
    assert await r.execute("read_file", {"path": str(f)}) == "abc"
    assert await r.execute("edit_file", {"path": str(f), "old_text": "b", "new_text": "B"}) == \
        f"Successfully edited {f}"
    assert await r.execute("list_dir", {"path": str(tmp_path)}) == "\U0001F4C4 f.txt"
    assert await r.execute("exec", {"command": "cat f.txt", "working_dir": str(tmp_path)}) == "aBc"
    for name, missing in [("read_file", "path"), ("write_file", "path"), ("edit_file", "path"),
                          ("list_dir", "path"), ("exec", "command")]:
        assert await r.execute(name, {}) == f"Error: Missing required parameter '{missing}'"
    assert await r.execute("edit_file", {"path": str(f)}) == "Error: Missing required parameter 'old_text'"
    assert await r.execute("edit_file", {"path": str(f), "old_text": "a"}) == \
        "Error: Missing required parameter 'new_text'"
    assert await r.execute("write_file", {"path": str(tmp_path / "n" / "x")}) == \
        "Error: Missing required parameter 'content'"
    assert not (tmp_path / "n").exists()
    for name in ("web_search", "web_fetch", "READ_FILE", "read_file ", ""):
        assert await r.execute(name, {}) == f"Error: Tool '{name}' not found"


async def test_lookup_happens_when_the_work_starts_and_the_lock_is_not_held(tmp_path):
    r = ToolRegistry()
    r.register(ExecTool())
    running = r.execute("exec", {"command": "sleep 0.5; echo done"})
    await asyncio.sleep(0.1)
    # A long-running tool does not hold the registry.
    r.unregister("exec")
    r.register(ReadFileTool())
    assert len(r) == 1
    assert await asyncio.wait_for(running, 10) == "done\n"
    assert await r.execute("exec", {"command": "true"}) == "Error: Tool 'exec' not found"


async def test_registry_dropped_while_calls_run():
    r = ToolRegistry()
    r.register(ExecTool())
    calls = [r.execute("exec", {"command": f"sleep 0.2; echo {i}"}) for i in range(4)]
    del r
    gc.collect()
    assert await asyncio.wait_for(asyncio.gather(*calls), 10) == [f"{i}\n" for i in range(4)]


async def test_concurrent_readers_and_writers():
    r = ToolRegistry()
    r.register(ReadFileTool())

    async def churn():
        for _ in range(200):
            r.register(ListDirTool())
            r.unregister("list_dir")
            await asyncio.sleep(0)

    answers = await asyncio.gather(churn(), *(r.execute("read_file", {}) for _ in range(50)))
    assert answers[1:] == ["Error: Missing required parameter 'path'"] * 50


async def test_cancelled_executions(tmp_path, capfd):
    r = ToolRegistry()
    for cls in ALL_TOOLS:
        r.register(cls())
    calls = [r.execute(name, params) for name, params in [
        ("exec", {"command": "sleep 2"}), ("read_file", {"path": str(tmp_path)}),
        ("list_dir", {"path": str(tmp_path)}), ("nothing", {})] * 5]
    await asyncio.sleep(0.05)
    for c in calls:
        c.cancel()
    del calls
    assert await r.execute("list_dir", {"path": str(tmp_path)}) == f"Directory {tmp_path} is empty"
    await asyncio.sleep(0.05)
    assert capfd.readouterr().err == ""
