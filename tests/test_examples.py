"""The examples run to the end in a fresh interpreter and say what they should."""
import ast
import pathlib
import subprocess
import sys

import pytest

from conftest import python_env
from test_module import NOT_YET_BUILT

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name, home, timeout=90):
    return subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True,
                          cwd=home, env=python_env({"HOME": str(home)}), timeout=timeout)


def names_imported_from_module(path):
    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.module == "tavik_core":
            names |= {a.name for a in node.names}
        elif isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "tavik_core":
            names.add(node.attr)
    return names


def assert_in_order(text, pieces):
    at = 0
    for piece in pieces:
        found = text.find(piece, at)
        assert found >= 0, f"{piece!r} missing (or out of order) in:\n{text}"
        at = found + len(piece)


def test_quickstart(tmp_path):
    r = run_example("quickstart.py", tmp_path)
    assert r.returncode == 0, r.stderr
    assert_in_order(r.stdout, [
        "tavik_core exports ",
        "session key: telegram:chat-7",
        "channel got: echo: hi", "channel got: echo: what can you do?", "channel got: echo: bye",
        "- buy milk\n- call Alice\n",
        "reloaded: [{'role': 'user', 'content': 'Hello agent!'}, {'role': 'assistant', "
        "'content': 'Hi! How can I help?'}]",
        "skills: ['weather']",
        "fetched http://127.0.0.1:", "# Version 2",
        "fallback from MEDIUM:",
    ])
    assert not (tmp_path / ".tavik").exists(), "the demo wrote into the caller's home folder"


AGENT_LOOP = EXAMPLES / "agent_loop.py"
WAITING_FOR = sorted(names_imported_from_module(AGENT_LOOP) & set(NOT_YET_BUILT))


def test_agent_loop_uses_every_subsystem():
    used = names_imported_from_module(AGENT_LOOP)
    for group in [{"MessageBus", "InboundMessage", "OutboundMessage"}, {"ToolRegistry", "ExecTool"},
                  {"SessionManager", "ContextBuilder", "MemoryStore"}, {"CronService", "HeartbeatService"},
                  {"route_text"}]:
        assert group <= used, group - used


@pytest.mark.skipif(bool(WAITING_FOR), reason=f"not built yet: {', '.join(WAITING_FOR)}")
def test_agent_loop(tmp_path):
    r = run_example("agent_loop.py", tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    # one chat's replies come in the order its messages were sent
    listing = [ln for ln in out.splitlines() if ln.startswith("-> cli/alice: list_dir answered: ")]
    assert len(listing) == 1 and all(n in listing[0] for n in ["AGENTS.md", "notes.txt", "memory", "skills"])
    assert_in_order(out, [
        "-> cli/alice: Hello from ", "Memory, Active Skills, Skills and AGENTS.md",
        "-> cli/alice: list_dir answered: ",
        "-> cli/alice: remember answered: Noted.",
        "-> cli/alice: I remember: The user's name is Alice. / I like green tea",
    ])
    assert_in_order(out, ["-> cli/bob: read_file answered: Groceries: milk, bread",
                          "-> cli/bob: exec answered: 2+3=5"])
    # the cron job's message went through the bus to the chat its payload names
    assert "-> cli/bob: exec answered: backup done" in out
    assert "heartbeat answer: Done: Water the plants" in out
    assert "sessions: cli:alice (8 messages), cli:bob (6 messages), heartbeat:main (2 messages)" in out
    assert "cron job 'backup': last run ok, enabled True" in out
    assert "search found 1 hit(s)" in out
    assert "router: 8 routed prompts" in out
    assert "running=false), heartbeat running=False" in out
    assert_in_order(r.stderr, ["[cron] Added job 'backup' (", "[cron] Job 'backup' completed"])
    assert "[heartbeat] Completed task" in r.stderr
    assert "Error" not in r.stderr, r.stderr
    assert not (tmp_path / ".tavik").exists(), "the demo wrote into the caller's home folder"
