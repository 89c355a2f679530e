"""ContextBuilder: the system prompt and the message lists sent to a model."""
import base64
import datetime
import os
import re
import subprocess
import sys

import pytest

from tavik_core import ContextBuilder, MemoryStore, SkillsLoader

from conftest import CAP_ONE_COPY, COPY_SIZE, ENDLESS_FILE, OWN_MAPPINGS, run_limited_python, sparse_file

SEPARATOR = "\n\n---\n\n"
BOOTSTRAP = ["AGENTS.md", "SOUL.md", "USER.md", "TOOLS.md", "IDENTITY.md"]
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
SKILLS_INTRO = (
    "# Skills\n\nThe following skills extend your capabilities. To use a skill, read its SKILL.md file using the "
    "read_file tool.\nSkills with available=\"false\" need dependencies installed first - you can try installing "
    "them with apt/brew.\n\n")


def identity(time_text, path):
    return (
        "# tavik \U0001F408\n\nYou are tavik, a helpful AI assistant. You have access to tools that allow you to:\n"
        "- Read, write, and edit files\n- Execute shell commands\n- Search the web and fetch web pages\n"
        "- Send messages to users on chat channels\n- Spawn subagents for complex background tasks\n\n"
        f"## Current Time\n{time_text}\n\n## Workspace\nYour workspace is at: {path}\n"
        f"- Memory files: {path}/memory/MEMORY.md\n- Daily notes: {path}/memory/YYYY-MM-DD.md\n"
        f"- Custom skills: {path}/skills/{{skill-name}}/SKILL.md\n\n"
        "IMPORTANT: When responding to direct questions or conversations, reply directly with your text response.\n"
        "Only use the 'message' tool when you need to send a message to a specific chat channel (like WhatsApp).\n"
        "For normal conversation, just respond with text - do not call the message tool.\n\n"
        "Always be helpful, accurate, and concise. When using tools, explain what you're doing.\n"
        f"When remembering something, write to {path}/memory/MEMORY.md")


def time_text(moment):
    return moment.strftime("%Y-%m-%d %H:%M") + f" ({WEEKDAYS[moment.weekday()]})"


def prompt_parts(builder):
    """The prompt split into its parts, with the time text checked against the
    local clock read around the call and taken out of the identity part."""
    before = datetime.datetime.now()
    prompt = builder.build_system_prompt()
    after = datetime.datetime.now()
    m = re.search(r"## Current Time\n(.*)\n", prompt)
    assert m and m.group(1) in {time_text(before), time_text(after)}
    return prompt.split(SEPARATOR), m.group(1)


@pytest.fixture
def ws(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


def skill(ws, name, text):
    d = ws / "skills" / name
    d.mkdir(parents=True)
    (d / "SKILL.md").write_text(text)


# ---------------------------------------------------------------- construction


def test_constructor_makes_the_memory_folder_and_keeps_the_path_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    b = ContextBuilder("a/b/ws")
    assert (tmp_path / "a" / "b" / "ws" / "memory").is_dir()
    assert b.workspace == "a/b/ws"
    assert ContextBuilder(tmp_path / "p").workspace == str(tmp_path / "p")   # os.PathLike
    with pytest.raises(AttributeError):
        b.workspace = "x"


def test_constructor_errors(tmp_path):
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError, match=r"^Failed to create memory directory: .* \(os error 20\)$"):
        ContextBuilder(tmp_path / "file")
    with pytest.raises(TypeError, match="^argument 'workspace': "):
        ContextBuilder(5)
    with pytest.raises(TypeError):
        ContextBuilder()


def test_class_and_method_docs():
    assert ContextBuilder.__text_signature__ == "(workspace)"
    assert ContextBuilder.__doc__ == (
        "Builds the context (system prompt + messages) for the agent.\n\n"
        "Assembles bootstrap files, memory, skills, and conversation history\ninto a coherent prompt for the LLM.")
    assert ContextBuilder.__module__ == "builtins"
    sigs = {
        "build_system_prompt": "($self, skill_names=None)",
        "build_messages": "($self, history, current_message, skill_names=None, media=None)",
        "add_tool_result": "($self, messages, tool_call_id, tool_name, result)",
        "add_assistant_message": "($self, messages, content, tool_calls=None)",
    }
    docs = {
        "build_system_prompt": "Build the system prompt from bootstrap files, memory, and skills.",
        "build_messages": "Build the complete message list for an LLM call.",
        "add_tool_result": "Add a tool result to the message list.",
        "add_assistant_message": "Add an assistant message to the message list.",
    }
    for name, sig in sigs.items():
        assert getattr(ContextBuilder, name).__text_signature__ == sig
        assert getattr(ContextBuilder, name).__doc__ == docs[name]
    assert ContextBuilder.workspace.__doc__ == "Get the workspace path."
    with pytest.raises(TypeError):
        class Sub(ContextBuilder):
            pass


# ---------------------------------------------------------------- system prompt


def test_bare_workspace_gives_the_identity_alone(ws):
    parts, now = prompt_parts(ContextBuilder(ws))
    assert parts == [identity(now, os.path.realpath(ws))]


def test_identity_shows_the_canonical_path(ws, tmp_path, monkeypatch):
    link = tmp_path / "link"
    link.symlink_to(ws)
    monkeypatch.chdir(tmp_path)
    for given in ("link", "./link/", "ws/../ws"):
        b = ContextBuilder(given)
        parts, now = prompt_parts(b)
        assert b.workspace == given
        assert parts == [identity(now, str(ws))]


def test_removed_workspace_shows_the_path_as_given(ws, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    b = ContextBuilder("ws")
    (ws / "AGENTS.md").write_text("agents")
    assert len(b.build_system_prompt().split(SEPARATOR)) == 2
    subprocess.run(["rm", "-rf", str(ws)], check=True)
    parts, now = prompt_parts(b)
    assert parts == [identity(now, "ws")]


def test_undecodable_workspace_path_is_replaced_character_wise(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/w\xffs"
    b = ContextBuilder(raw)
    assert b.workspace == str(tmp_path) + "/w\ufffds"
    parts, _ = prompt_parts(b)
    assert f"Your workspace is at: {os.path.realpath(tmp_path)}/w\ufffds\n" in parts[0]


@pytest.mark.parametrize("files, expected", [
    ({"AGENTS.md": "a", "IDENTITY.md": "i"}, "## AGENTS.md\n\na\n\n## IDENTITY.md\n\ni"),
    # in table order whatever order they were made in; content untrimmed
    ({"IDENTITY.md": "i\n", "USER.md": "  u  ", "SOUL.md": "s", "TOOLS.md": "t", "AGENTS.md": "a"},
     "## AGENTS.md\n\na\n\n## SOUL.md\n\ns\n\n## USER.md\n\n  u  \n\n## TOOLS.md\n\nt\n\n## IDENTITY.md\n\ni\n"),
    ({"USER.md": ""}, "## USER.md\n\n"),
    ({"USER.md": "u", "TOOLS.md": "dir"}, "## USER.md\n\nu"),
    ({"TOOLS.md": b"\xff\xfe", "IDENTITY.md": "i"}, "## IDENTITY.md\n\ni"),
    ({"SOUL.md": "fifo", "USER.md": "u"}, "## USER.md\n\nu"),
    ({"SOUL.md": "devzero", "USER.md": "u"}, "## USER.md\n\nu"),
    ({"SOUL.md": "dangling", "AGENTS.md": "a"}, "## AGENTS.md\n\na"),
    ({"agents.md": "lower-case names are other files", "README.md": "r"}, None),
])
def test_bootstrap_files(ws, files, expected):
    for name, content in files.items():
        path = ws / name
        if content == "dir":
            path.mkdir()
        elif content == "fifo":
            os.mkfifo(path)       # must not wait for a writer
        elif content == "devzero":
            path.symlink_to("/dev/zero")
        elif content == "dangling":
            path.symlink_to(ws / "missing")
        elif isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
    parts, now = prompt_parts(ContextBuilder(ws))
    assert parts[0] == identity(now, str(ws))
    assert parts[1:] == ([expected] if expected is not None else [])


def test_bootstrap_files_without_end_or_too_large_are_skipped(ws, tmp_path):
    # Run in a child with capped memory, so that an unbounded read fails at once.
    (ws / "AGENTS.md").symlink_to(ENDLESS_FILE)
    (ws / "SOUL.md").symlink_to(sparse_file(tmp_path / "big"))
    (ws / "USER.md").write_text("u")
    done = run_limited_python(f"""
        from tavik_core import ContextBuilder
        print(ContextBuilder({str(ws)!r}).build_system_prompt().split({SEPARATOR!r})[1:])
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "['## USER.md\\n\\nu']\n"


def test_files_that_can_be_read_but_not_copied_are_left_out(ws, tmp_path):
    # A bootstrap file, the long-term notes and an image of COPY_SIZE in a
    # child with room for one copy: each is read whole, but the prompt or the
    # image's data URL made of it does not fit. Each is left out like an
    # unreadable file, and the rest of the prompt stays. The same calls over
    # small files first put the child's arena in place.
    small = tmp_path / "small"
    small.write_text("small")
    for root, target in ((tmp_path / "warm", small), (ws, sparse_file(tmp_path / "big", COPY_SIZE))):
        (root / "memory").mkdir(parents=True)
        (root / "AGENTS.md").symlink_to(target)
        (root / "USER.md").write_text("u")
        (root / "memory" / "MEMORY.md").symlink_to(target)
        (root / "big.png").symlink_to(target)
    done = run_limited_python(f"""
        from tavik_core import ContextBuilder
        def calls(ws):
            b = ContextBuilder(ws)
            prompt = b.build_system_prompt().split({SEPARATOR!r})[1:]
            return prompt, b.build_messages([], "hi", media=[ws + "/big.png"])[-1]
        calls({str(tmp_path / "warm")!r})
        {CAP_ONE_COPY}
        print(*calls({str(ws)!r}), sep="\\n")
    """, env=OWN_MAPPINGS)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "['## USER.md\\n\\nu']\n{'role': 'user', 'content': 'hi'}\n"
    assert done.stderr == ""


def test_bootstrap_files_are_read_at_every_call(ws):
    b = ContextBuilder(ws)
    assert len(b.build_system_prompt().split(SEPARATOR)) == 1
    (ws / "SOUL.md").write_text("kind")
    assert b.build_system_prompt().split(SEPARATOR)[1] == "## SOUL.md\n\nkind"
    (ws / "SOUL.md").unlink()
    assert len(b.build_system_prompt().split(SEPARATOR)) == 1


def test_memory_part(ws):
    b = ContextBuilder(ws)
    memory = ws / "memory"
    (memory / "MEMORY.md").write_text("likes tea")
    assert b.build_system_prompt().split(SEPARATOR)[1:] == ["# Memory\n\n## Long-term Memory\nlikes tea"]
    today = datetime.date.today().strftime("%Y-%m-%d")
    (memory / f"{today}.md").write_text(f"# {today}\n\nmet Bob")
    assert b.build_system_prompt().split(SEPARATOR)[1:] == [
        f"# Memory\n\n## Long-term Memory\nlikes tea\n\n## Today's Notes\n# {today}\n\nmet Bob"]
    (memory / "MEMORY.md").write_text("")
    assert b.build_system_prompt().split(SEPARATOR)[1:] == [f"# Memory\n\n## Today's Notes\n# {today}\n\nmet Bob"]


def test_notes_kept_through_a_separate_memory_store(ws):
    b = ContextBuilder(ws)
    store = MemoryStore(ws)
    store.write_long_term("prefers metric units")
    store.append_today("asked about the weather")
    memory = b.build_system_prompt().split(SEPARATOR)[1]
    assert memory == "# Memory\n\n" + store.get_memory_context()
    assert memory.startswith("# Memory\n\n## Long-term Memory\nprefers metric units\n\n## Today's Notes\n# ")
    assert memory.endswith("\n\nasked about the weather")


def test_all_parts_in_order(ws):
    (ws / "USER.md").write_text("user")
    (ws / "memory").mkdir()
    (ws / "memory" / "MEMORY.md").write_text("note")
    skill(ws, "always", "---\nname: always\ndescription: Always on\nalways: true\n---\n\n  Do the thing.  \n")
    skill(ws, "later", "---\ndescription: On demand\n---\nLater.")
    skill(ws, "gated", '---\nalways: true\nmetadata: {"tavik": {"requires.bins": "no-such-program-x"}}\n'
                       "---\nGated.")
    loader = SkillsLoader(ws)
    assert loader.get_always_skills() == ["always"]
    parts, now = prompt_parts(ContextBuilder(ws))
    assert parts == [
        identity(now, str(ws)),
        "## USER.md\n\nuser",
        "# Memory\n\n## Long-term Memory\nnote",
        "# Active Skills\n\n### Skill: always\n\nDo the thing.",
        SKILLS_INTRO + loader.build_skills_summary(),
    ]
    assert "<skills>" in parts[-1] and 'available="false"' in parts[-1]


def test_always_skill_that_gives_no_text_leaves_no_active_part(ws):
    skill(ws, "a", "---\nalways: true\n---\nbody")
    b = ContextBuilder(ws)
    assert "# Active Skills\n\n### Skill: a\n\nbody" in b.build_system_prompt().split(SEPARATOR)
    (ws / "skills" / "a" / "SKILL.md").chmod(0)
    if os.access(ws / "skills" / "a" / "SKILL.md", os.R_OK):
        pytest.skip("running as a user who reads any file")
    parts = b.build_system_prompt().split(SEPARATOR)
    assert not any(p.startswith("# Active Skills") for p in parts)


@pytest.mark.parametrize("names", [None, [], ["always"], ("x", "y"), ["no-such-skill"]])
def test_skill_names_do_not_change_the_prompt(ws, names):
    skill(ws, "always", "---\nalways: true\n---\nbody")
    b = ContextBuilder(ws)
    assert b.build_system_prompt(names) == b.build_system_prompt()
    assert b.build_system_prompt(skill_names=names) == b.build_system_prompt()


@pytest.mark.parametrize("value, message", [
    ("always", "argument 'skill_names': Can't extract `str` to `Vec`"),
    ([1], "argument 'skill_names': 'int' object cannot be converted to 'str'"),
    (5, "argument 'skill_names': 'int' object cannot be converted to 'Sequence'"),
])
def test_skill_names_errors(ws, value, message):
    b = ContextBuilder(ws)
    with pytest.raises(TypeError) as e:
        b.build_system_prompt(value)
    assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        b.build_messages([], "hi", value)
    assert str(e.value) == message


class FileOpens:
    """Counts the opens of some files through inotify. Close events are
    watched too: queued between two opens, they keep the kernel from merging
    the second open into the first."""

    IN_CLOSE_WRITE, IN_OPEN, IN_CLOSE_NOWRITE = 0x8, 0x20, 0x10
    IN_NONBLOCK, IN_CLOEXEC = os.O_NONBLOCK, os.O_CLOEXEC

    def __init__(self, paths):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self.fd < 0:
            pytest.skip("inotify is not available: " + os.strerror(ctypes.get_errno()))
        self.names = {}
        for path in paths:
            wd = libc.inotify_add_watch(self.fd, os.fsencode(path),
                                        self.IN_OPEN | self.IN_CLOSE_WRITE | self.IN_CLOSE_NOWRITE)
            assert wd >= 0, os.strerror(ctypes.get_errno())
            self.names[wd] = str(path)

    def take(self):
        """The opens since the last take, per path. The kernel queues an event
        before the open returns, so every open of a finished call is there."""
        import struct
        counts = dict.fromkeys(self.names.values(), 0)
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return counts
            pos = 0
            while pos < len(data):
                wd, mask, _cookie, size = struct.unpack_from("iIII", data, pos)
                pos += 16 + size
                if mask & self.IN_OPEN:
                    counts[self.names[wd]] += 1

    def close(self):
        os.close(self.fd)


def test_each_skill_file_is_opened_once_per_prompt(ws, monkeypatch):
    monkeypatch.delenv("NO_SUCH_VAR_X", raising=False)
    skill(ws, "always", "---\ndescription: Always on\nalways: true\n---\nDo the thing.")
    skill(ws, "meta", '---\nmetadata: {"tavik": {"always": "true"}}\n---\nMeta.')
    skill(ws, "gated", '---\nalways: true\nmetadata: {"tavik": {"requires.env": "NO_SUCH_VAR_X"}}\n---\nGated.')
    files = [ws / "skills" / name / "SKILL.md" for name in ("always", "meta", "gated")]
    b = ContextBuilder(ws)
    opens = FileOpens(files)
    try:
        prompt = b.build_system_prompt()
        assert opens.take() == {str(f): 1 for f in files}
        # Both skill parts come from that one look.
        loader = SkillsLoader(ws)
        active = loader.load_skills_for_context(loader.get_always_skills())
        assert sorted(loader.get_always_skills()) == ["always", "meta"]
        assert prompt.endswith(SEPARATOR.join(["# Active Skills\n\n" + active,
                                               SKILLS_INTRO + loader.build_skills_summary()]))
        assert "<requires>ENV: NO_SUCH_VAR_X</requires>" in prompt
        opens.take()
        # Every prompt looks again: a change shows on the next one.
        (ws / "skills" / "meta" / "SKILL.md").write_text("---\ndescription: now on demand\n---\nMeta.")
        opens.take()
        prompt = b.build_system_prompt()
        assert opens.take() == {str(f): 1 for f in files}
        assert "### Skill: meta" not in prompt and "<description>now on demand</description>" in prompt
    finally:
        opens.close()


# Each zone as a POSIX TZ text (no zone database needed): name and offset
# east of UTC in hours. Both sides of UTC, and far enough apart that the
# local date differs from the UTC date for part of every day.
ZONES = [("XST-14", 14), ("YST+12", -12), ("HST+9:30", -9.5), ("UTC0", 0)]

TIME_SCRIPT = r"""
import datetime, json, locale, os, sys, time
from tavik_core import ContextBuilder
try:
    locale.setlocale(locale.LC_ALL, "")
except locale.Error:
    pass
b = ContextBuilder(sys.argv[1])
out = []
for tz in json.loads(sys.argv[2]):
    os.environ["TZ"] = tz
    time.tzset()
    before = time.time()
    prompt = b.build_system_prompt()
    after = time.time()
    out.append([before, prompt.split("## Current Time\n")[1].split("\n")[0], after])
print(json.dumps({"rows": out, "local_weekday": time.strftime("%A", time.gmtime(0))}))
"""


def run_time_script(ws, zones, env=None):
    import json

    ran = subprocess.run([sys.executable, "-c", TIME_SCRIPT, str(ws), json.dumps(zones)], capture_output=True,
                         text=True, timeout=60, env={**os.environ, **(env or {})})
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout)


def expected_texts(before, after, hours):
    zone = datetime.timezone(datetime.timedelta(hours=hours))
    return {time_text(datetime.datetime.fromtimestamp(t, zone)) for t in (before, after)}


def test_local_time_on_either_side_of_utc(ws):
    # One process, TZ changed between calls: each prompt follows the zone in force.
    got = run_time_script(ws, [tz for tz, _ in ZONES])
    for (tz, hours), (before, text, after) in zip(ZONES, got["rows"]):
        assert text in expected_texts(before, after, hours), tz


@pytest.mark.parametrize("tz, hours", ZONES[:2])
def test_local_time_from_the_environment_at_start(ws, tz, hours):
    got = run_time_script(ws, [tz], env={"TZ": tz})
    before, text, after = got["rows"][0]
    assert text in expected_texts(before, after, hours)


@pytest.fixture(scope="session")
def german_locale(tmp_path_factory):
    """A compiled de_DE.UTF-8 locale in a private folder (LOCPATH), so that
    the test does not depend on the locales the machine has built."""
    folder = tmp_path_factory.mktemp("locales")
    try:
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                       capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        pass
    env = {"LOCPATH": str(folder), "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}
    check = subprocess.run([sys.executable, "-c", "import locale, time; locale.setlocale(locale.LC_ALL, '');"
                            "print(time.strftime('%A', time.gmtime(0)))"],
                           capture_output=True, text=True, env={**os.environ, **env}, timeout=30)
    if check.stdout.strip() != "Donnerstag":
        pytest.skip("no German locale can be built here (localedef and the locales data are needed)")
    return env


def test_weekday_is_english_in_a_foreign_locale(ws, german_locale):
    zones = [tz for tz, _ in ZONES]
    got = run_time_script(ws, zones, env=german_locale)
    assert got["local_weekday"] == "Donnerstag"   # the process really runs in German
    for (tz, hours), (before, text, after) in zip(ZONES, got["rows"]):
        assert text in expected_texts(before, after, hours), tz
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d \((%s)\)" % "|".join(WEEKDAYS), text)


def test_prompt_after_fork(ws, run_python):
    (ws / "SOUL.md").write_text("soul")
    done = run_python(f"""
        import os
        from tavik_core import ContextBuilder
        b = ContextBuilder({str(ws)!r})
        soul = lambda: b.build_system_prompt().split({SEPARATOR!r})[1] == "## SOUL.md\\n\\nsoul"
        assert soul()
        pid = os.fork()
        if pid == 0:
            code = 2
            try:
                code = 0 if soul() else 1
            finally:
                os._exit(code)
        _, st = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(st), "parent", soul())
    """)
    assert done.stdout.strip() == "child 0 parent True", done.stderr


# ---------------------------------------------------------------- message lists


def test_build_messages_without_media(ws):
    (ws / "AGENTS.md").write_text("rules")
    b = ContextBuilder(ws)
    history = [{"role": "user", "content": "earlier"}, {"role": "assistant", "content": "reply"}, "not a dict"]
    kept = list(history)
    msgs = b.build_messages(history, "now?")
    assert type(msgs) is list and len(msgs) == 5
    system, *middle, user = msgs
    assert list(system) == ["role", "content"] and system["role"] == "system"
    assert system["content"].split(SEPARATOR)[1] == "## AGENTS.md\n\nrules"
    assert all(a is b_ for a, b_ in zip(middle, history))
    assert history == kept and len(history) == 3 and msgs is not history
    assert user == {"role": "user", "content": "now?"} and list(user) == ["role", "content"]
    history[0]["content"] = "changed"
    assert msgs[1]["content"] == "changed"


def test_build_messages_empty_history_and_list_subclass(ws):
    class History(list):
        pass

    b = ContextBuilder(ws)
    for history in ([], History()):
        msgs = b.build_messages(history, "hi", media=[])
        assert [m["role"] for m in msgs] == ["system", "user"] and msgs[1]["content"] == "hi"
    assert b.build_messages(current_message="x", history=[], media=None)[1]["content"] == "x"


@pytest.mark.parametrize("call, message", [
    (lambda b: b.build_messages(({"role": "user"},), "x"), "argument 'history': 'tuple' object cannot be converted"),
    (lambda b: b.build_messages([], 5), "argument 'current_message': 'int' object cannot be converted to 'str'"),
    (lambda b: b.build_messages([], "x", None, "a.png"), "argument 'media': Can't extract `str` to `Vec`"),
    (lambda b: b.build_messages([], "x", media=[b"a.png"]), "argument 'media': 'bytes' object cannot be converted"),
    (lambda b: b.build_messages([], "x", None, None, 1), "takes from 2 to 4 positional arguments but 5 were given"),
    (lambda b: b.build_messages([]), "missing 1 required positional argument: 'current_message'"),
])
def test_build_messages_errors(ws, call, message):
    with pytest.raises(TypeError) as e:
        call(ContextBuilder(ws))
    assert message in str(e.value)


PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3


@pytest.mark.parametrize("name, mime", [
    ("shot.png", "image/png"),
    ("SHOT.PNG", "image/png"),
    ("photo.jpg", "image/jpeg"),
    ("photo.JPEG", "image/jpeg"),
    ("anim.gif", "image/gif"),
    ("pic.webp", "image/webp"),
    ("logo.svg", "image/svg+xml"),
    ("old.bmp", "image/bmp"),
    ("favicon.Ico", "image/x-icon"),
    ("archive.tar.png", "image/png"),
    ("notes.txt", None),
    ("png", None),                    # no dot: the whole path is the "extension"
    ("trailing.", None),
    ("data.png.bak", None),
    ("dotted.png/file", None),        # the last dot is in the folder's name
])
def test_media_types(ws, tmp_path, name, mime):
    path = tmp_path / "media" / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(PNG)
    msgs = ContextBuilder(ws).build_messages([], "look", media=[str(path)])
    content = msgs[1]["content"]
    if mime is None:
        assert content == "look"
    else:
        url = "data:" + mime + ";base64," + base64.b64encode(PNG).decode()
        assert content == [{"type": "image_url", "image_url": {"url": url}}, {"type": "text", "text": "look"}]
        assert list(content[0]) == ["type", "image_url"] and list(content[1]) == ["type", "text"]


def test_media_paths_that_are_skipped(ws, tmp_path):
    good = tmp_path / "ok.png"
    good.write_bytes(b"ok")
    (tmp_path / "folder.png").mkdir()
    os.mkfifo(tmp_path / "fifo.png")                      # never opened for long, never waited on
    (tmp_path / "zero.png").symlink_to("/dev/zero")        # a device behind a link: not a regular file
    (tmp_path / "dangling.png").symlink_to(tmp_path / "missing.png")
    (tmp_path / "link.png").symlink_to(good)               # a link to a regular file counts
    skipped = [tmp_path / n for n in ("missing.png", "folder.png", "fifo.png", "zero.png", "dangling.png")]
    b = ContextBuilder(ws)
    assert b.build_messages([], "hi", media=[str(p) for p in skipped])[1]["content"] == "hi"
    content = b.build_messages([], "hi", media=[str(p) for p in skipped] + [str(tmp_path / "link.png")])[1]["content"]
    assert [p["type"] for p in content] == ["image_url", "text"]
    assert content[0]["image_url"]["url"] == "data:image/png;base64,b2s="


def test_media_order_and_encoding(ws, tmp_path):
    files = {"a.png": b"", "b.txt": b"text", "c.jpg": b"\xff\xd8\xff", "d.gif": os.urandom(3 * 2**20 + 2)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    media = [str(tmp_path / n) for n in ("c.jpg", "b.txt", "a.png", "d.gif", "c.jpg")]
    content = ContextBuilder(ws).build_messages([], "see", media=media)[1]["content"]
    urls = [p["image_url"]["url"] for p in content[:-1]]
    assert content[-1] == {"type": "text", "text": "see"}
    assert urls[0] == urls[3] == "data:image/jpeg;base64,/9j/"
    assert urls[1] == "data:image/png;base64,"            # an empty image: nothing after the comma
    assert urls[2] == "data:image/gif;base64," + base64.b64encode(files["d.gif"]).decode()
    assert "\n" not in urls[2] and "\r" not in urls[2]


@pytest.mark.parametrize("size", [1, 2, 3, 4, 5, 3 * 2**20 - 1, 3 * 2**20, 3 * 2**20 + 1])
def test_base64_lengths(ws, tmp_path, size):
    data = os.urandom(size)
    (tmp_path / "x.bmp").write_bytes(data)
    content = ContextBuilder(ws).build_messages([], "", media=[str(tmp_path / "x.bmp")])[1]["content"]
    assert content[0]["image_url"]["url"] == "data:image/bmp;base64," + base64.b64encode(data).decode()


def test_add_tool_result(ws):
    b = ContextBuilder(ws)
    msgs = [{"role": "user", "content": "x"}]
    out = b.add_tool_result(msgs, "call_1", "read_file", "file text")
    assert out is msgs and len(msgs) == 2
    assert msgs[1] == {"role": "tool", "tool_call_id": "call_1", "name": "read_file", "content": "file text"}
    assert list(msgs[1]) == ["role", "tool_call_id", "name", "content"]
    assert b.add_tool_result(messages=msgs, tool_call_id="c2", tool_name="t", result="") is msgs

    class Messages(list):
        pass

    mine = Messages()
    assert b.add_tool_result(mine, "c3", "t", "r") is mine and b.add_assistant_message(mine, "ok") is mine
    assert [m["role"] for m in mine] == ["tool", "assistant"]


@pytest.mark.parametrize("content, tool_calls, expected_content", [
    (None, None, ""),
    ("done", None, "done"),
    ("", [], ""),
    (None, [{"id": "call_1", "type": "function"}], ""),
])
def test_add_assistant_message(ws, content, tool_calls, expected_content):
    b = ContextBuilder(ws)
    msgs = []
    args = (msgs, content) if tool_calls is None else (msgs, content, tool_calls)
    assert b.add_assistant_message(*args) is msgs
    (m,) = msgs
    assert m["role"] == "assistant" and m["content"] == expected_content
    if tool_calls is None:
        assert list(m) == ["role", "content"]
    else:
        assert list(m) == ["role", "content", "tool_calls"] and m["tool_calls"] is tool_calls


@pytest.mark.parametrize("call, message", [
    (lambda b, m: b.add_tool_result(tuple(m), "i", "n", "r"), "argument 'messages': "),
    (lambda b, m: b.add_tool_result(m, 1, "n", "r"), "argument 'tool_call_id': "),
    (lambda b, m: b.add_tool_result(m, "i", None, "r"), "argument 'tool_name': "),
    (lambda b, m: b.add_tool_result(m, "i", "n", b"r"), "argument 'result': "),
    (lambda b, m: b.add_assistant_message(m), "missing 1 required positional argument: 'content'"),
    (lambda b, m: b.add_assistant_message(m, 3), "argument 'content': "),
    (lambda b, m: b.add_assistant_message(m, "x", ({},)), "argument 'tool_calls': 'tuple' object cannot be converted"),
    (lambda b, m: b.add_assistant_message(m, "x", "calls"), "argument 'tool_calls': "),
])
def test_add_errors_leave_the_list_unchanged(ws, call, message):
    msgs = [{"role": "user", "content": "x"}]
    with pytest.raises(TypeError) as e:
        call(ContextBuilder(ws), msgs)
    assert message in str(e.value)
    assert msgs == [{"role": "user", "content": "x"}]


def test_a_conversation_round(ws, tmp_path):
    (tmp_path / "cat.png").write_bytes(PNG)
    b = ContextBuilder(ws)
    msgs = b.build_messages([], "what is this?", media=[str(tmp_path / "cat.png")])
    calls = [{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{}"}}]
    b.add_assistant_message(msgs, None, calls)
    b.add_tool_result(msgs, "c1", "read_file", "meow")
    b.add_assistant_message(msgs, "A cat.")
    assert [m["role"] for m in msgs] == ["system", "user", "assistant", "tool", "assistant"]
    again = b.build_messages(msgs[1:], "thanks")
    assert all(x is y for x, y in zip(again[1:-1], msgs[1:]))
