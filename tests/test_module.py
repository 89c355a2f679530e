"""Module import, registration order and interpreter rules."""
import importlib.util
import pathlib
import re
import sys

import pytest

import tavik_core

ROOT = pathlib.Path(__file__).resolve().parent.parent

CLASSES = [
    "InboundMessage", "OutboundMessage", "MessageBus", "ToolRegistry", "ReadFileTool", "WriteFileTool",
    "EditFileTool", "ListDirTool", "ExecTool", "WebSearchTool", "WebFetchTool", "Session", "SessionManager",
    "MemoryStore", "SkillsLoader", "ContextBuilder", "HeartbeatService", "CronService", "CronJob",
    "CronSchedule", "CronPayload", "CronJobState",
]
FUNCTIONS = [
    "route_text", "get_context_length", "get_fallback_model", "get_tier_default_model", "get_model_cost",
    "get_tier_alternatives", "configure_providers", "reset_providers", "get_router_metrics",
    "reset_router_metrics", "get_router_metrics_count", "record_escalation",
]
# Classes whose components this build does not have yet. A component that
# lands takes its names out of this list; a registration hook that is missing
# or misspelt then fails the test below.
NOT_YET_BUILT = [
]


def test_written_table_is_the_modules_table():
    # The lists above are the registration table as the module defines it.
    table = (ROOT / "src" / "module_table.hpp").read_text()
    body = table[table.index("#define TAVIK_CLASSES(X)"):table.index("namespace tavik")]
    assert re.findall(r"X\((\w+)\)", body) == CLASSES
    assert len(CLASSES) == 22 and len(FUNCTIONS) == 12


def test_all_lists_registered_names_in_table_order():
    names = tavik_core.__all__
    assert set(NOT_YET_BUILT) <= set(CLASSES)
    expected = [n for n in CLASSES + FUNCTIONS if n not in NOT_YET_BUILT]
    assert names == expected
    assert names[:2] == ["InboundMessage", "OutboundMessage"]
    for n in names:
        assert getattr(tavik_core, n) is not None


def test_reimport_returns_the_cached_module():
    before = list(tavik_core.__all__)
    del sys.modules["tavik_core"]
    try:
        import tavik_core as again
    finally:
        sys.modules["tavik_core"] = tavik_core
    assert again is tavik_core
    assert again.__all__ == before


def test_import_starts_no_thread(run_python):
    # How long the import takes is a figure: bench/module.py.
    r = run_python("""
        import threading
        import tavik_core
        import os
        tasks = len(os.listdir('/proc/self/task'))
        print(threading.active_count(), tasks)
    """)
    assert r.returncode == 0, r.stderr
    py_threads, os_threads = r.stdout.split()
    assert py_threads == "1" and os_threads == "1"


@pytest.mark.skipif(importlib.util.find_spec("_xxsubinterpreters") is None,
                    reason="this Python has no _xxsubinterpreters")
@pytest.mark.parametrize("isolated", [True, False])
def test_sub_interpreter_is_refused(run_python, isolated):
    r = run_python(f"""
        import tavik_core
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated={isolated})
        try:
            interpreters.run_string(interp, "import tavik_core")
        except Exception as e:
            print("refused:", type(e).__name__, e)
        else:
            print("imported")
        m = tavik_core.InboundMessage("c", "s", "i", "x")
        print(m.session_key)
    """)
    assert r.returncode == 0, r.stderr
    assert "refused:" in r.stdout and "ImportError" in r.stdout, r.stdout
    assert r.stdout.strip().endswith("c:i")


def test_module_docstring_and_panic_type_are_lazy():
    assert "tavik" in tavik_core.__doc__
    assert not any("Panic" in n for n in dir(tavik_core))
