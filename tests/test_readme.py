"""Every Python sample in README.md runs, each in a fresh interpreter, and
shows what its comments say: a line that is a bare expression followed by a
comment holding a Python literal (`msg.session_key   # 'telegram:chat-1'`)
must evaluate to that literal; a literal with `...` in it is a sketch, not
checked.

The samples are written for a reader: they use top-level `await` and names an
application would have (`workspace`, `bus`, `agent`, ...). The prelude below
gives them those names; HOME is a fresh folder and the network is a closed
port, so nothing outside the test's folder is touched."""
import ast
import io
import pathlib
import re
import subprocess
import sys
import textwrap
import tokenize

import pytest

from conftest import python_env

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks():
    """(first line number, code) of each ```python block of the README."""
    blocks, code, start = [], None, 0
    for number, line in enumerate(README.read_text().splitlines(), 1):
        if code is None and line.strip() == "```python":
            code, start = [], number + 1
        elif code is not None and line.strip() == "```":
            blocks.append((start, textwrap.dedent("\n".join(code) + "\n")))   # a block may sit in a list item
            code = None
        elif code is not None:
            code.append(line)
    assert code is None, "a python block of README.md is not closed"
    return blocks


def literal_comments(code):
    """{last line of a statement: literal} for the comments that hold one."""
    out = {}
    for tok in tokenize.generate_tokens(io.StringIO(code).readline):
        if tok.type == tokenize.COMMENT:
            text = tok.string[1:].strip()
            try:
                value = ast.literal_eval(text)
            except (ValueError, SyntaxError):
                continue
            if "..." not in text:
                out[tok.start[0]] = value
    return out


def with_checks(code):
    """The sample with each `expression  # literal` line turned into a check."""
    tree = ast.parse(code)
    literals = literal_comments(code)
    body = []
    for stmt in tree.body:
        if isinstance(stmt, ast.Expr) and stmt.end_lineno in literals:
            shown = ast.unparse(stmt.value)
            check = ast.parse(f"__check__({shown!r}, {ast.unparse(stmt.value)}, {literals[stmt.end_lineno]!r})")
            stmt = ast.copy_location(check.body[0], stmt)
        body.append(stmt)
    tree.body = body
    return ast.unparse(ast.fix_missing_locations(tree))


PRELUDE = r'''
import ast, asyncio, json, os, sys
import tavik_core

os.chdir(os.environ["HOME"])
workspace = os.path.join(os.environ["HOME"], "workspace")
os.makedirs(workspace)

class Agent:                        # a stand-in for the application's agent
    async def answer(self, prompt):
        return "HEARTBEAT_OK"

agent = Agent()
bus = tavik_core.MessageBus()
session = tavik_core.Session("telegram:chat-1")
session.add_message("user", "hi")
call_id, result = "call_1", "Groceries: milk, bread"
tool_calls = [{"id": call_id, "type": "function",
               "function": {"name": "read_file", "arguments": json.dumps({"path": "notes.md"})}}]

def __check__(shown, got, expected):
    if got != expected:
        raise AssertionError(f"{shown} is {got!r}, the README says {expected!r}")

async def __main__(code):
    names = dict(globals())
    answer = eval(compile(code, "<README.md sample>", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT), names)
    if answer is not None:
        await answer
    for value in names.values():      # services the sample left running
        if isinstance(value, (tavik_core.CronService, tavik_core.HeartbeatService)):
            value.stop()

asyncio.run(__main__(sys.argv[1]))
print("sample ran")
'''

BLOCKS = python_blocks()


def test_readme_has_samples():
    assert len(BLOCKS) >= 8


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"line{line}" for line, _ in BLOCKS])
def test_readme_sample_runs(line, code, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = python_env({"HOME": str(home)})
    for key in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE", "BRAVE_API_KEY"):
        env.pop(key, None)   # the offline embedding; no key leaves the host
    r = subprocess.run([sys.executable, "-c", PRELUDE, with_checks(code)], capture_output=True, text=True,
                       env=env, timeout=60)
    assert r.returncode == 0 and r.stdout.endswith("sample ran\n"), (
        f"README.md sample at line {line} failed:\n{code}\n{r.stdout}{r.stderr}")


def test_checks_are_made_from_literal_comments():
    checked = with_checks("x = 1\nx + 1   # 2\nx   # one, not a literal\n[x]   # [1, ...]\n")
    assert "__check__('x + 1', x + 1, 2)" in checked
    assert re.search(r"^x$", checked, re.M) and re.search(r"^\[x\]$", checked, re.M)
