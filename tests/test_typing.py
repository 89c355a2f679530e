"""The package's type information: shipped beside the module, true to the built
module (mypy's stubtest), and good enough that the examples type-check under
mypy --strict and that a wrong use of the module is caught."""
import ast
import pathlib
import re
import subprocess
import sys

import pytest

import tavik_core
from test_module import CLASSES, FUNCTIONS, NOT_YET_BUILT

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "tavik_core" / "__init__.pyi"
BUILT_CLASSES = [n for n in CLASSES if n not in NOT_YET_BUILT]


def stub_tree():
    return ast.parse(STUB.read_text(), str(STUB))


def stub_classes():
    return {node.name: node for node in stub_tree().body if isinstance(node, ast.ClassDef)}


def run_mypy(*args, cwd, timeout=240):
    return subprocess.run([sys.executable, "-m", "mypy", *args], capture_output=True, text=True, cwd=cwd,
                          timeout=timeout)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy_cache")


def test_package_ships_its_type_information():
    installed = pathlib.Path(tavik_core.__file__)
    assert installed.name.startswith("__init__.") and installed.parent.name == "tavik_core"
    assert tavik_core.__spec__.submodule_search_locations, "tavik_core is not imported as a package"
    assert (installed.parent / "__init__.pyi").read_text() == STUB.read_text(), "installed stub is stale"
    assert (installed.parent / "py.typed").exists()


def test_stub_names_the_whole_registration_table():
    tree = stub_tree()
    (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(all_node.value) == CLASSES + FUNCTIONS
    classes = stub_classes()
    functions = {n.name for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert set(CLASSES) <= set(classes) and set(FUNCTIONS) <= functions
    for name in CLASSES:   # no class of the module can be subclassed
        assert any(isinstance(d, ast.Name) and d.id == "final" for d in classes[name].decorator_list), name


@pytest.mark.timeout(300)
def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    # Names whose components are not built yet are allowed to be missing at
    # runtime; the list shrinks with NOT_YET_BUILT.
    allow = [rf"tavik_core\.{name}(\..*)?" for name in NOT_YET_BUILT]
    if NOT_YET_BUILT:
        allow.append(r"tavik_core\.__all__")
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(line + "\n" for line in allow))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "tavik_core", "--allowlist", str(allowlist)],
                       capture_output=True, text=True, cwd=tmp_path, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr


def sample_objects(tmp_path):
    """One object of each class, made the simplest way."""
    t = tavik_core
    ws = tmp_path / "ws"
    ws.mkdir()
    makers = {
        "InboundMessage": lambda: t.InboundMessage("c", "s", "i", "x"),
        "OutboundMessage": lambda: t.OutboundMessage("c", "i", "x"),
        "MessageBus": lambda: t.MessageBus(),
        "ToolRegistry": lambda: t.ToolRegistry(),
        "ReadFileTool": lambda: t.ReadFileTool(),
        "WriteFileTool": lambda: t.WriteFileTool(),
        "EditFileTool": lambda: t.EditFileTool(),
        "ListDirTool": lambda: t.ListDirTool(),
        "ExecTool": lambda: t.ExecTool(),
        "WebSearchTool": lambda: t.WebSearchTool(api_key="k"),
        "WebFetchTool": lambda: t.WebFetchTool(),
        "Session": lambda: t.Session("k"),
        "SessionManager": lambda: t.SessionManager(str(ws)),
        "MemoryStore": lambda: t.MemoryStore(str(ws)),
        "SkillsLoader": lambda: t.SkillsLoader(str(ws)),
        "ContextBuilder": lambda: t.ContextBuilder(str(ws)),
        "HeartbeatService": lambda: t.HeartbeatService(str(ws)),
        "CronService": lambda: t.CronService(str(ws / "jobs.json")),
        "CronJob": lambda: t.CronJob("id", "name"),
        "CronSchedule": lambda: t.CronSchedule("every", every_ms=1000),
        "CronPayload": lambda: t.CronPayload(),
        "CronJobState": lambda: t.CronJobState(),
    }
    assert set(makers) == set(CLASSES)
    return makers


def stub_properties(cls_node):
    """{name: has a setter} for the properties a stub class declares or inherits."""
    props = {}
    classes = stub_classes()
    for base in cls_node.bases:
        props.update(stub_properties(classes[base.id]))
    for item in cls_node.body:
        if not isinstance(item, ast.FunctionDef):
            continue
        for d in item.decorator_list:
            if isinstance(d, ast.Name) and d.id == "property":
                props.setdefault(item.name, False)
            elif isinstance(d, ast.Attribute) and d.attr == "setter":
                props[item.name] = True
    return props


@pytest.mark.parametrize("name", BUILT_CLASSES)
def test_stub_properties_are_read_only_where_the_module_is(name, tmp_path, monkeypatch):
    # stubtest does not compare setters: a property the stub lets users assign
    # must be assignable, and one the module refuses must have no setter.
    monkeypatch.setenv("HOME", str(tmp_path))
    obj = sample_objects(tmp_path)[name]()
    cls = type(obj)
    runtime = {k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"}
    declared = stub_properties(stub_classes()[name])
    assert set(declared) == runtime
    for attr, has_setter in declared.items():
        try:
            setattr(obj, attr, getattr(obj, attr))
            writable = True
        except AttributeError as e:
            assert "not writable" in str(e) or "readonly" in str(e), e
            writable = False
        assert writable == has_setter, f"{name}.{attr}"


# What a user's type checker makes of the module: each snippet either passes
# with the revealed types shown, or fails with the error shown.
USES = {
    "bus_futures": (
        """
        async def f(bus: tavik_core.MessageBus) -> None:
            reveal_type(bus.consume_inbound())
            m = await bus.consume_inbound()
            reveal_type(m.session_key)
        """,
        ['"Future[tavik_core.InboundMessage]"', '"str"']),
    "tool_results_are_text": (
        """
        async def f(r: tavik_core.ToolRegistry) -> None:
            n: int = await r.execute("read_file", {"path": "x"})
        """,
        ['Incompatible types in assignment (expression has type "str", variable has type "int")']),
    "read_only_attribute": (
        """
        def f(s: tavik_core.Session) -> None:
            s.key = "other"
        """,
        ['Property "key" defined in "Session" is read-only']),
    "record_copies": (
        """
        def f(j: tavik_core.CronJob) -> None:
            reveal_type(j.schedule.every_ms)
            reveal_type(j.state.last_status)
        """,
        ['"int | None"', '"str | None"']),
    "cron_callback_shape": (
        """
        def on_job(job: tavik_core.CronJob) -> None: ...
        def f(path: str) -> None:
            tavik_core.CronService(path, on_job=on_job)
        """,
        ['Argument "on_job" to "CronService" has incompatible type']),
    "status_keys": (
        """
        def f(c: tavik_core.CronService) -> None:
            reveal_type(c.status()["next_wake_at_ms"])
        """,
        ['"int | None"']),
    "no_subclassing": (
        """
        class Mine(tavik_core.SkillsLoader): ...
        """,
        ['Cannot inherit from final class "SkillsLoader"']),
    "same_list_back": (
        """
        def f(b: tavik_core.ContextBuilder, msgs: list[dict[str, str]]) -> None:
            reveal_type(b.add_tool_result(msgs, "id", "exec", "ok"))
        """,
        ['"list[dict[str, str]]"']),
    "router_text": (
        """
        reveal_type(tavik_core.route_text("hi", 0))
        reveal_type(tavik_core.get_model_cost("m"))
        tavik_core.configure_providers("openai")
        """,
        ['"str"', '"float"']),
}


@pytest.mark.timeout(300)
def test_stub_types_reach_a_users_type_checker(tmp_path, mypy_cache):
    import textwrap

    for key, (code, _) in USES.items():
        (tmp_path / f"use_{key}.py").write_text("import tavik_core\n" + textwrap.dedent(code))
    r = run_mypy("--strict", "--cache-dir", str(mypy_cache), "--no-error-summary", "--hide-error-context",
                 *sorted(p.name for p in tmp_path.glob("use_*.py")), cwd=tmp_path)
    assert "error: Cannot find implementation or library stub" not in r.stdout, r.stdout
    for key, (_, expected) in USES.items():
        lines = [ln for ln in r.stdout.splitlines() if ln.startswith(f"use_{key}.py:")]
        # mypy versions differ in how much of a type's module they show
        text = re.sub(r"\b(builtins|_asyncio|asyncio\.futures)\.", "", "\n".join(lines))
        for piece in expected:
            assert piece in text, f"{key}: {piece!r} not in\n{text}"
    # a str is a Sequence[str]: the one call the stub cannot refuse
    assert not any(ln.startswith("use_router_text.py:") and "error" in ln for ln in r.stdout.splitlines())


@pytest.mark.timeout(300)
def test_examples_type_check_strictly(mypy_cache):
    r = run_mypy("--strict", "--cache-dir", str(mypy_cache), "examples", cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr
