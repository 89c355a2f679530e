"""The package's type information: shipped beside the module, true to the built
module (mypy's stubtest), and good enough that the examples type-check under
mypy --strict and that a wrong use of the module is caught."""
import ast
import asyncio
import json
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


def test_build_folder_holds_the_package(run_python):
    # A build folder has the installed layout, so PYTHONPATH=<build folder>
    # imports the package without installing it (`make dev`).
    import sysconfig

    built = sorted(ROOT.glob("build/*/tavik_core/__init__" + sysconfig.get_config_var("EXT_SUFFIX")))
    if not built:
        pytest.skip("no build folder (the module was installed from elsewhere)")
    folder = built[0].parent
    assert (folder / "__init__.pyi").read_text() == STUB.read_text()
    assert (folder / "py.typed").exists()
    r = run_python("import tavik_core; print(tavik_core.__file__)", path=[folder.parent])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(built[0])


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
    """{name: writable} for the attributes a stub class declares or inherits:
    a plain annotated name is read-write, a property only with a setter."""
    props = {}
    classes = stub_classes()
    for base in cls_node.bases:
        props.update(stub_properties(classes[base.id]))
    for item in cls_node.body:
        if isinstance(item, ast.AnnAssign):
            props[item.target.id] = True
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
    "heartbeat_answer_is_text": (
        """
        async def on_beat(prompt: str) -> None: ...
        def f(path: str) -> None:
            tavik_core.HeartbeatService(path, on_heartbeat=on_beat)
        """,
        ['Argument "on_heartbeat" to "HeartbeatService" has incompatible type']),
    "queues_keep_their_kind": (
        """
        async def f(bus: tavik_core.MessageBus) -> None:
            await bus.publish_inbound(tavik_core.OutboundMessage("c", "i", "x"))
        """,
        ['Argument 1 to "publish_inbound" of "MessageBus" has incompatible type "OutboundMessage"']),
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
    # Kinds and tiers are closed sets: a wrong one would be stored or answered
    # as nothing, silently.
    "schedule_kind": (
        """
        tavik_core.CronSchedule("EVERY", every_ms=1000)
        """,
        ['Argument 1 to "CronSchedule" has incompatible type "Literal[\'EVERY\']"']),
    "schedule_kind_set": (
        """
        def f(s: tavik_core.CronSchedule) -> None:
            s.kind = "daily"
        """,
        ['Incompatible types in assignment (expression has type "Literal[\'daily\']"']),
    "tier_names": (
        """
        tavik_core.get_fallback_model("simple")
        """,
        ['Argument 1 to "get_fallback_model" has incompatible type "Literal[\'simple\']"']),
    "route_answer": (
        """
        import json
        answer: tavik_core._RouteAnswer = json.loads(tavik_core.route_text("hi", 0))
        reveal_type(answer["tier"])
        reveal_type(answer["scores"]["code"])
        """,
        ["Literal['SIMPLE'", "'REASONING']", '"float"']),   # mypy writes a union of literals as either
}

# Getters return copies: a change through one would be lost, so it is refused.
LOST_CHANGES = {   # name: (the object's type, the change, mypy's error)
    "message_metadata": ("InboundMessage", 'x.metadata["k"] = 1',
                         'Unsupported target for indexed assignment ("Mapping[str, Any]")'),
    "message_media": ("OutboundMessage", 'x.media.append("photo.png")', '"Sequence[str]" has no attribute "append"'),
    "session_messages": ("Session", 'x.messages.append({"role": "user", "content": "hi"})',
                         '"Sequence[Mapping[str, Any]]" has no attribute "append"'),
    "session_message": ("Session", 'x.messages[0]["content"] = "changed"',
                        'Unsupported target for indexed assignment ("Mapping[str, Any]")'),
    "session_metadata": ("Session", 'x.metadata["k"] = 1',
                         'Unsupported target for indexed assignment ("Mapping[str, Any]")'),
    "tool_parameters": ("ExecTool", 'x.parameters["required"] = []',
                        'Unsupported target for indexed assignment ("Mapping[str, Any]")'),
}
USES.update({f"{name}_copy": (f"def f(x: tavik_core.{cls}) -> None:\n    {change}\n", [error])
             for name, (cls, change, error) in LOST_CHANGES.items()})

# ... and what it accepts: changes made the way that keeps them.
ACCEPTED = """
    import json
    def f(m: tavik_core.InboundMessage, s: tavik_core.Session, j: tavik_core.CronJob) -> None:
        m.metadata = {**m.metadata, "k": 1}
        m.media = [*m.media, "photo.png"]
        s.metadata = dict(s.metadata, k=1)
        s.add_message("user", "hi")
        schedule = j.schedule
        schedule.kind = "every"
        reveal_type(schedule.kind)
        answer: tavik_core._RouteAnswer = json.loads(tavik_core.route_text("hi", 0))
        tavik_core.get_fallback_model(answer["tier"])
"""


@pytest.mark.timeout(300)
def test_stub_types_reach_a_users_type_checker(tmp_path, mypy_cache):
    import textwrap

    for key, (code, _) in USES.items():
        (tmp_path / f"use_{key}.py").write_text("import tavik_core\n" + textwrap.dedent(code))
    (tmp_path / "use_accepted.py").write_text("import tavik_core\n" + textwrap.dedent(ACCEPTED))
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
    accepted = [ln for ln in r.stdout.splitlines() if ln.startswith("use_accepted.py:")]
    assert len(accepted) == 1 and re.search(r'note: Revealed type is "(builtins\.)?str"$', accepted[0]), accepted


@pytest.mark.timeout(300)
def test_examples_type_check_strictly(mypy_cache):
    r = run_mypy("--strict", "--cache-dir", str(mypy_cache), "examples", cwd=ROOT)
    assert r.returncode == 0, r.stdout + r.stderr


# --- What the module answers matches what the stub says it answers ------------
# stubtest compares signatures only; these calls check every return annotation
# and every property type against real values.

def annotation_check(value, node, classes, path="value"):
    """Asserts that `value` fits the stub annotation `node`."""
    if isinstance(node, ast.Constant) and node.value is None:
        assert value is None, f"{path}: {value!r} is not None"
    elif isinstance(node, ast.BinOp):   # X | Y
        errors = []
        for side in (node.left, node.right):
            try:
                return annotation_check(value, side, classes, path)
            except AssertionError as e:
                errors.append(str(e))
        raise AssertionError(" and ".join(errors))
    elif isinstance(node, ast.Name):
        name = node.id
        builtin = {"str": str, "int": int, "float": float, "bool": bool}
        if name == "Any" or name == "object":
            return
        if name in TYPE_ALIASES:
            return annotation_check(value, TYPE_ALIASES[name], classes, path)
        if name in builtin:
            # a Python bool is an int, but an int where the stub says bool is a fault
            ok = isinstance(value, builtin[name]) and (name == "bool" or not isinstance(value, bool))
            assert ok or (name == "float" and type(value) is int), f"{path}: {value!r} is not {name}"
        elif name in ("Self",):
            return
        elif name in TYPE_VARS:
            annotation_check(value, TYPE_VARS[name], classes, path)
        elif name in classes and name.startswith("_"):   # a TypedDict of the stub
            fields = {f.target.id: f.annotation for f in classes[name].body if isinstance(f, ast.AnnAssign)}
            assert isinstance(value, dict) and list(value) == list(fields), f"{path}: {value!r} has not the keys {list(fields)}"
            for key, ann in fields.items():
                annotation_check(value[key], ann, classes, f"{path}[{key!r}]")
        else:
            assert type(value) is getattr(tavik_core, name), f"{path}: {value!r} is not {name}"
    elif isinstance(node, ast.Subscript):
        outer = ast.unparse(node.value)
        args = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
        if outer in ("list", "Sequence"):   # a getter's copy is a list, typed read-only
            assert isinstance(value, list), f"{path}: {value!r} is not a list"
            for i, item in enumerate(value):
                annotation_check(item, args[0], classes, f"{path}[{i}]")
        elif outer in ("dict", "Mapping"):
            assert isinstance(value, dict), f"{path}: {value!r} is not a dict"
            for k, v in value.items():
                annotation_check(k, args[0], classes, f"{path} key")
                annotation_check(v, args[1], classes, f"{path}[{k!r}]")
        elif outer == "Literal":
            assert value in [a.value for a in args], f"{path}: {value!r} not in {ast.unparse(node)}"
        else:
            raise AssertionError(f"{path}: no check for {ast.unparse(node)}")
    else:
        raise AssertionError(f"{path}: no check for {ast.unparse(node)}")


TYPE_ALIASES = {   # _Name = <annotation> in the stub
    node.targets[0].id: node.value
    for node in stub_tree().body
    if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name) and node.targets[0].id.startswith("_")
    and isinstance(node.value, (ast.Subscript, ast.BinOp))
}

TYPE_VARS = {   # name = TypeVar("name", bound=...) in the stub
    node.targets[0].id: next(k.value for k in node.value.keywords if k.arg == "bound")
    for node in stub_tree().body
    if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call) and ast.unparse(node.value.func) == "TypeVar"
}


def stub_returns(cls_node, classes):
    """{member: type of its value} of a stub class, inherited ones included."""
    out = {}
    for base in cls_node.bases:
        out.update(stub_returns(classes[base.id], classes))
    for item in cls_node.body:
        if isinstance(item, ast.AnnAssign):
            out[item.target.id] = item.annotation
        if isinstance(item, ast.FunctionDef) and item.returns is not None:
            if not any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list):
                out[item.name] = item.returns
    return out


def calls_by_class(ws):
    """The calls made on each sample object, in order: (method, args); made only
    for the class asked for, whose component may be the only one built."""
    t = tavik_core
    return {
        "InboundMessage": lambda: [], "OutboundMessage": lambda: [],
        "MessageBus": lambda: [("publish_inbound", (t.InboundMessage("c", "s", "i", "x"),)), ("consume_inbound", ()),
                       ("publish_outbound", (t.OutboundMessage("c", "i", "x"),)), ("consume_outbound", ()),
                       ("stop", ())],
        "ToolRegistry": lambda: [("register", (t.ReadFileTool(),)), ("register_exec", (t.ExecTool(),)),
                                 ("register_read_file", (t.ReadFileTool(),)),
                                 ("register_write_file", (t.WriteFileTool(),)),
                                 ("register_edit_file", (t.EditFileTool(),)),
                                 ("register_list_dir", (t.ListDirTool(),)),
                         ("has", ("exec",)), ("tool_names", ()), ("get_definitions", ()),
                         ("execute", ("read_file", {"path": str(ws / "AGENTS.md")})), ("unregister", ("exec",))],
        "ReadFileTool": lambda: [("to_schema_py", ()), ("execute", (str(ws / "AGENTS.md"),))],
        "WriteFileTool": lambda: [("to_schema_py", ()), ("execute", (str(ws / "out.txt"), "x"))],
        "EditFileTool": lambda: [("to_schema_py", ()), ("execute", (str(ws / "AGENTS.md"), "Be", "Stay"))],
        "ListDirTool": lambda: [("to_schema_py", ()), ("execute", (str(ws),))],
        "ExecTool": lambda: [("to_schema_py", ()), ("execute", ("echo hi",))],
        # both answer a refused connection as text
        "WebSearchTool": lambda: [("to_schema_py", ()), ("execute", ("query",))],
        "WebFetchTool": lambda: [("to_schema_py", ()), ("execute", ("http://127.0.0.1:9/",))],
        "Session": lambda: [("add_message", ("user", "hi")), ("get_history", ()), ("clear", ())],
        "SessionManager": lambda: [("get_or_create", ("c:1",)), ("save", (t.Session("c:1"),)),
                                   ("list_sessions", ()), ("delete", ("c:1",))],
        "MemoryStore": lambda: [("write_long_term", ("long",)), ("read_long_term", ()), ("append_today", ("note",)),
                        ("read_today", ()), ("get_today_file", ()), ("get_recent_memories", ()),
                        ("get_memory_context", ()), ("list_memory_files", ()), ("build_index", ()),
                        ("search", ("note", 5, -1.0))],
        "SkillsLoader": lambda: [("list_skills", ()), ("load_skill", ("tidy",)), ("load_skills_for_context", (["tidy"],)),
                         ("build_skills_summary", ()), ("get_always_skills", ()), ("get_skill_metadata", ("tidy",))],
        "ContextBuilder": lambda: [("build_system_prompt", ()), ("build_messages", ([], "hi")),
                           ("add_tool_result", ([], "call_1", "exec", "ok")),
                           ("add_assistant_message", ([], None, []))],
        "HeartbeatService": lambda: [("set_callback", (None,)), ("trigger_now", ()), ("start", ()), ("stop", ())],
        "CronService": lambda: [("status", ()), ("set_callback", (None,)),
                        ("add_job", ("j", t.CronSchedule("every", every_ms=60000), "m")),
                        ("list_jobs", (True,)), ("enable_job", ("no-such-id",)), ("run_job", ("no-such-id",)),
                        ("remove_job", ("no-such-id",)), ("start", ()), ("stop", ())],
        "CronJob": lambda: [], "CronSchedule": lambda: [], "CronPayload": lambda: [], "CronJobState": lambda: [],
    }


@pytest.mark.parametrize("name", BUILT_CLASSES)
async def test_answers_fit_the_stub(name, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("TAVIK_WEB_SEARCH_URL", "http://127.0.0.1:9")   # a closed port: nothing leaves the host
    for key in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(key, raising=False)
    obj = sample_objects(tmp_path)[name]()
    ws = tmp_path / "ws"
    (ws / "AGENTS.md").write_text("Be brief.\n")
    (ws / "skills" / "tidy").mkdir(parents=True)
    (ws / "skills" / "tidy" / "SKILL.md").write_text("---\ndescription: Tidy up\nalways: true\n---\nTidy.\n")
    classes = stub_classes()
    returns = stub_returns(classes[name], classes)
    for prop in stub_properties(classes[name]):
        annotation_check(getattr(obj, prop), returns[prop], classes, f"{name}.{prop}")
    calls = calls_by_class(ws)[name]()
    methods = {m for m in returns if not m.startswith("_") and m not in stub_properties(classes[name])}
    assert {m for m, _ in calls} == methods, "every method of the class is called once"
    loops = []
    for method, args in calls:
        result = getattr(obj, method)(*args)
        ann = returns[method]
        if isinstance(ann, ast.Subscript) and ast.unparse(ann.value) == "asyncio.Future":
            assert isinstance(result, asyncio.Future), f"{name}.{method} answers {result!r}, not a future"
            if method == "start":   # a service loop: it ends after its current sleep, or when cancelled
                loops.append(result)
                continue
            result = await asyncio.wait_for(result, 30)
            ann = ann.slice
        annotation_check(result, ann, classes, f"{name}.{method}()")
    for loop in loops:
        loop.cancel()
        await asyncio.gather(loop, return_exceptions=True)


ROUTER_CALLS = {
    "route_text": ("Prove it step by step", 0), "get_context_length": ("openai/gpt-4o",),
    "get_fallback_model": ("SIMPLE",), "get_tier_default_model": ("SIMPLE",), "get_model_cost": ("openai/gpt-4o",),
    "get_tier_alternatives": ("MEDIUM",), "configure_providers": (["openai"],), "reset_providers": (),
    "get_router_metrics": (), "reset_router_metrics": (), "get_router_metrics_count": (), "record_escalation": (),
}


def test_router_answers_fit_the_stub(run_python):
    # In a fresh interpreter: the router's first use fetches its catalog (the
    # proxy is a closed port) and its metrics are process-wide.
    tree = stub_tree()
    returns = {n.name: ast.unparse(n.returns) for n in tree.body if isinstance(n, ast.FunctionDef)}
    assert set(ROUTER_CALLS) == set(FUNCTIONS)
    r = run_python(f"""
        import tavik_core
        for name, args in {ROUTER_CALLS!r}.items():
            print(name, type(getattr(tavik_core, name)(*args)).__name__)
        for prompt in ["hi", "Prove this theorem step by step", "def f(x): return x  # why?" * 50]:
            print("route_text", tavik_core.route_text(prompt, 0))
    """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    answered = dict(line.split() for line in lines[:len(ROUTER_CALLS)])
    assert answered == {n: returns[n].replace("None", "NoneType") for n in FUNCTIONS}
    # route_text's JSON decodes to the shape the stub documents
    classes = stub_classes()
    routes = [json.loads(line.split(" ", 1)[1]) for line in lines[len(ROUTER_CALLS):]]
    for d in routes:
        annotation_check(d, ast.Name("_RouteAnswer"), classes, "route_text()")
