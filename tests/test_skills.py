"""SkillsLoader: SKILL.md discovery, front matter, requirements, summary and context text."""
import json
import os

import pytest

from tavik_core import SkillsLoader

from conftest import (CAP_ONE_COPY, COPY_SIZE, ENDLESS_FILE, OWN_MAPPINGS, ROOM_FOR_ONE_COPY, run_limited_python,
                      sparse_file)


@pytest.fixture
def ws(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


def skill(root, name, text, folder="skills"):
    d = root / folder / name if folder else root / name
    d.mkdir(parents=True, exist_ok=True)
    data = text if isinstance(text, bytes) else text.encode()
    (d / "SKILL.md").write_bytes(data)
    return d / "SKILL.md"


def meta_line(**settings):
    return "metadata: " + json.dumps({"tavik": settings})


def test_nothing_to_find(ws, tmp_path):
    for builtin in (None, "", str(tmp_path / "missing")):
        loader = SkillsLoader(ws, builtin)
        assert loader.list_skills() == [] and loader.list_skills(False) == []
        assert loader.get_always_skills() == []
        assert loader.build_skills_summary() == ""
        assert loader.load_skills_for_context(["a", "b"]) == ""
        assert loader.load_skill("a") is None and loader.get_skill_metadata("a") is None


def test_what_counts_as_a_skill(ws):
    path = skill(ws, "real", "# Real")
    (ws / "skills" / "empty").mkdir()
    (ws / "skills" / "plain.md").write_text("x")
    (ws / "skills" / "linked").symlink_to(ws / "skills" / "real")
    entries = SkillsLoader(str(ws)).list_skills()
    assert sorted(e["name"] for e in entries) == ["linked", "real"]
    real = next(e for e in entries if e["name"] == "real")
    assert list(real) == ["name", "path", "source"]
    assert real == {"name": "real", "path": str(path), "source": "workspace"}


def test_relative_workspace_gives_relative_paths(ws, monkeypatch):
    skill(ws, "a", "x")
    monkeypatch.chdir(ws.parent)
    assert SkillsLoader("ws").list_skills()[0]["path"] == "ws/skills/a/SKILL.md"


def test_workspace_hides_builtin(ws, tmp_path, monkeypatch):
    builtin = tmp_path / "builtin"
    skill(builtin, "shared", "builtin copy", folder="")
    skill(builtin, "Shared", "other case", folder="")
    skill(builtin, "only-builtin", "b", folder="")
    skill(ws, "shared", "workspace copy")
    loader = SkillsLoader(ws, builtin_skills_dir=builtin)
    entries = {(e["name"], e["source"]) for e in loader.list_skills()}
    assert entries == {("shared", "workspace"), ("Shared", "builtin"), ("only-builtin", "builtin")}
    assert loader.load_skill("shared") == "workspace copy"
    assert loader.load_skill("only-builtin") == "b"
    # an unavailable workspace copy hides nothing, but judges the builtin one too
    monkeypatch.delenv("NEEDED_VAR", raising=False)
    skill(ws, "shared", "---\n" + meta_line(**{"requires.env": "NEEDED_VAR"}) + "\n---\nbody")
    assert {e["name"] for e in loader.list_skills()} == {"Shared", "only-builtin"}
    assert ("shared", "workspace") in {(e["name"], e["source"]) for e in loader.list_skills(filter_unavailable=False)}


def test_front_matter_values(ws):
    skill(ws, "s", "---\n"
                   "name: s\n"
                   "description:   \"two  words\"  \n"
                   "single: 'x'\n"
                   "mixed: '\"inner\"'\n"
                   "url: http://a:b/c\n"
                   "no colon line\n"
                   "dup: 1\n"
                   "dup: 2\n"
                   " : empty key\r\n"
                   "---\nbody\n")
    assert SkillsLoader(ws).get_skill_metadata("s") == {
        "name": "s", "description": "two  words", "single": "x", "mixed": '"inner"',
        "url": "http://a:b/c", "dup": "2", "": "empty key",
    }


def test_long_front_matter_keeps_last_values(ws):
    lines = [f"k{i}: v{i}" for i in range(40)] + ["k3: again", "k39: again", "k40: new", "k0: last"]
    skill(ws, "s", "---\n" + "\n".join(lines) + "\n---\n")
    expected = {f"k{i}": f"v{i}" for i in range(40)} | {"k3": "again", "k39": "again", "k40": "new", "k0": "last"}
    assert SkillsLoader(ws).get_skill_metadata("s") == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("---\r\nname: x\r\n---\r\nbody", None),          # CRLF opening line: no front matter
        ("---\n---\nname: x\n", None),                    # the line feed belongs to the opening line
        ("---\n---\nname: x\n---\n", {"name": "x"}),      # ... unless a later line closes it
        ("---\n\n---\n", {}),
        ("---\nname: x\n----\nbody", {"name": "x"}),      # any line starting with --- closes
        ("---\nname: x\n---", {"name": "x"}),             # closing line at the very end
        ("--", None),
        ("# no front matter", None),
        ("---\nname: x\n", None),                         # never closed
    ],
)
def test_front_matter_edges(ws, text, expected):
    skill(ws, "s", text)
    assert SkillsLoader(ws).get_skill_metadata("s") == expected


@pytest.mark.parametrize(
    "text, body",
    [
        ("---\nname: x\n---\n\n  Body text \n\n", "Body text"),
        ("---\nname: x\n---", "---\nname: x\n---"),                   # no line feed after the closing line
        ("---\nname: x\n----\nbody\n", "---\nname: x\n----\nbody\n"),  # four dashes do not close it here
        ("---\r\nname: x\r\n---\r\nbody", "---\r\nname: x\r\n---\r\nbody"),
        ("  plain text \n", "  plain text \n"),                        # no front matter: untrimmed
    ],
)
def test_context_body(ws, text, body):
    skill(ws, "s", text)
    assert SkillsLoader(ws).load_skills_for_context(["s"]) == "### Skill: s\n\n" + body


def test_context_joins_parts_in_request_order(ws):
    skill(ws, "a", "A")
    skill(ws, "b", "---\nx: 1\n---\nB")
    loader = SkillsLoader(ws)
    assert loader.load_skills_for_context(["b", "missing", "a", "b"]) == (
        "### Skill: b\n\nB\n\n---\n\n### Skill: a\n\nA\n\n---\n\n### Skill: b\n\nB")
    assert loader.load_skills_for_context(("a",)) == "### Skill: a\n\nA"
    assert loader.load_skills_for_context([]) == ""
    with pytest.raises(TypeError) as e:
        loader.load_skills_for_context("a")
    assert str(e.value) == "argument 'skill_names': Can't extract `str` to `Vec`"


@pytest.mark.parametrize(
    "front, always",
    [
        (meta_line(always="true"), True),
        ('metadata: {"tavik": {"always": true}}', True),
        (meta_line(always="True"), False),
        ("always: true", True),
        ("always: true\n" + meta_line(always="false"), True),
        ("always: True", False),
        ('metadata: {"tavik": {"always": 1}}', False),
        ('metadata: {"always": "true"}', False),
    ],
)
def test_always_skills(ws, front, always):
    skill(ws, "s", "---\n" + front + "\n---\nbody")
    skill(ws, "plain", "no front matter")
    assert SkillsLoader(ws).get_always_skills() == (["s"] if always else [])


@pytest.fixture
def path_dir(tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for prog in ("tool-a", "tool-b"):
        (bin_dir / prog).write_text("#!/bin/sh\n")
    (bin_dir / "a-folder").mkdir()
    monkeypatch.setenv("PATH", f"{tmp_path / 'nowhere'}:{bin_dir}")
    return bin_dir


@pytest.mark.parametrize(
    "settings, missing",
    [
        ({"requires.bins": "tool-a, ,tool-b,"}, None),
        ({"requires.bins": "tool-a,tool-gone"}, "CLI: tool-gone"),
        ({"requires.bins": "a-folder"}, "CLI: a-folder"),
        ({"requires.bins": "tool-a.exe"}, "CLI: tool-a.exe"),
        ({"requires.env": "SET_EMPTY, SET_FULL"}, None),
        ({"requires.env": "UNSET_VAR,SET_FULL"}, "ENV: UNSET_VAR"),
        ({"requires.bins": "nope", "requires.env": "UNSET_VAR"}, "CLI: nope, ENV: UNSET_VAR"),
        ({"requires": {"bins": "nope"}}, None),  # nested settings are not read
        ({"requires.bins": 5}, None),            # numbers are left out
    ],
)
def test_requirements(ws, path_dir, monkeypatch, settings, missing):
    monkeypatch.setenv("SET_EMPTY", "")
    monkeypatch.setenv("SET_FULL", "1")
    monkeypatch.delenv("UNSET_VAR", raising=False)
    skill(ws, "s", "---\ndescription: d\n" + meta_line(**settings) + "\n---\n")
    loader = SkillsLoader(ws)
    assert [e["name"] for e in loader.list_skills()] == ([] if missing else ["s"])
    assert len(loader.list_skills(filter_unavailable=False)) == 1
    summary = loader.build_skills_summary()
    assert ('<skill available="false">' in summary) == bool(missing)
    if missing:
        assert f"    <requires>{missing}</requires>\n" in summary
    else:
        assert "<requires>" not in summary


def test_program_lookup_by_absolute_name_and_empty_path_piece(ws, path_dir, monkeypatch):
    skill(ws, "abs", "---\n" + meta_line(**{"requires.bins": str(path_dir / "tool-a")}) + "\n---\n")
    skill(ws, "cwd", "---\n" + meta_line(**{"requires.bins": "local-prog"}) + "\n---\n")
    (ws / "local-prog").write_text("")
    monkeypatch.chdir(ws)
    monkeypatch.setenv("PATH", "/nowhere:")
    assert sorted(e["name"] for e in SkillsLoader(ws).list_skills()) == ["abs", "cwd"]
    monkeypatch.delenv("PATH")
    assert [e["name"] for e in SkillsLoader(ws).list_skills()] == []


def test_multiline_metadata_is_not_read(ws, monkeypatch):
    monkeypatch.delenv("UNSET_VAR", raising=False)
    skill(ws, "s", '---\nmetadata: {"tavik": {\n  "requires.env": "UNSET_VAR"}}\n---\n')
    assert len(SkillsLoader(ws).list_skills()) == 1


def test_summary_text_and_escaping(ws, tmp_path):
    builtin = tmp_path / "b&b"
    skill(ws, "x<y", "---\ndescription: use <tags> & \"quotes\" ok\n---\n")
    skill(builtin, "plain", "no front matter", folder="")
    loader = SkillsLoader(ws, builtin)
    entries = loader.list_skills()
    parts = []
    for e in entries:
        desc = 'use &lt;tags&gt; &amp; "quotes" ok' if e["name"] == "x<y" else "plain"
        name = e["name"].replace("<", "&lt;")
        parts.append(f'  <skill available="true">\n    <name>{name}</name>\n    <description>{desc}</description>\n'
                     f'    <location>{e["path"]}</location>\n  </skill>')
    assert loader.build_skills_summary() == "<skills>\n" + "\n".join(parts) + "\n</skills>"
    assert "<location>" + str(builtin / "plain" / "SKILL.md") + "</location>" in loader.build_skills_summary()


def test_empty_description_stays_empty(ws):
    skill(ws, "s", "---\ndescription:\n---\n")
    assert "    <description></description>\n" in SkillsLoader(ws).build_skills_summary()


def test_file_that_is_not_utf8(ws):
    skill(ws, "bin", b"---\ndescription: \xff\n---\n")
    loader = SkillsLoader(ws)
    assert [e["name"] for e in loader.list_skills()] == ["bin"]
    assert loader.load_skill("bin") is None and loader.get_skill_metadata("bin") is None
    assert "<description>bin</description>" in loader.build_skills_summary()
    assert loader.load_skills_for_context(["bin"]) == ""


SPECIAL_FILES = {"fifo": os.mkfifo, "dev-zero-link": lambda p: p.symlink_to("/dev/zero"), "folder": os.mkdir,
                 "endless-link": lambda p: p.symlink_to(ENDLESS_FILE), "larger-than-memory": sparse_file,
                 "readable-but-no-room-to-copy": lambda p: sparse_file(p, COPY_SIZE)}


@pytest.mark.parametrize("kind", SPECIAL_FILES)
def test_special_file_as_skill_md(ws, tmp_path, kind):
    """A FIFO without a writer, a link to /dev/zero (a checkout can hold one)
    or a folder named SKILL.md, a file larger than memory or one that can be
    read but not copied once more: the skill counts like one whose file
    cannot be read, and every call answers at once (run in a child with
    capped memory: a blocking open or an endless read would hang it or
    exhaust it). The same calls over small files first put the child's
    arena in place; the file that can be read but not copied has room for
    one copy only from then on (CAP_ONE_COPY)."""
    for root, make in ((tmp_path / "warm", lambda p: p.write_text("small")), (ws, SPECIAL_FILES[kind])):
        skill(root, "good", "---\ndescription: fine\nalways: true\n---\nbody\n")
        for folder in (root / "skills" / "odd", root / "builtin" / "odd", root / "builtin" / "built"):
            folder.mkdir(parents=True)
            make(folder / "SKILL.md")
    done = run_limited_python(f"""
        import json
        from tavik_core import SkillsLoader
        def calls(ws):
            loader = SkillsLoader(ws, ws + "/builtin")
            return [
                sorted((e["name"], e["source"]) for e in loader.list_skills()),
                sorted(e["name"] for e in loader.list_skills(False)),
                [loader.load_skill(n) for n in ("odd", "built")], loader.get_skill_metadata("built"),
                loader.get_always_skills(), loader.load_skills_for_context(["odd", "good", "built"]),
                loader.build_skills_summary(),
            ]
        calls({str(tmp_path / "warm")!r})
        {CAP_ONE_COPY if kind == "readable-but-no-room-to-copy" else ""}
        print(json.dumps(calls({str(ws)!r})))
    """, env={"HOME": str(tmp_path / "home"), **OWN_MAPPINGS}, memory=ROOM_FOR_ONE_COPY)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""
    listed, unfiltered, text, front, always, context, summary = json.loads(done.stdout)
    assert listed == [["built", "builtin"], ["good", "workspace"], ["odd", "workspace"]]
    assert unfiltered == ["built", "good", "odd"]
    assert (text, front, always) == ([None, None], None, ["good"])
    assert context == "### Skill: good\n\nbody"
    for name in ("odd", "built"):
        assert f'<skill available="true">\n    <name>{name}</name>\n    <description>{name}</description>' in summary


@pytest.mark.parametrize("kind", ["fifo", "dev-zero-link"])
def test_special_file_as_skills_folder(ws, tmp_path, kind):
    """The workspace's "skills" and the built-in folder are special files:
    there is nothing to list, and every call answers at once."""
    SPECIAL_FILES[kind](ws / "skills")
    SPECIAL_FILES[kind](tmp_path / "builtin")
    done = run_limited_python(f"""
        import json
        from tavik_core import SkillsLoader
        loader = SkillsLoader({str(ws)!r}, {str(tmp_path / "builtin")!r})
        print(json.dumps([loader.list_skills(False), loader.build_skills_summary(), loader.load_skill("a"),
                          loader.get_always_skills(), loader.load_skills_for_context(["a"])]))
    """, env={"HOME": str(tmp_path / "home")})
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [[], "", None, [], ""]


def test_unreadable_names(ws):
    skill(ws, "s", "text")
    loader = SkillsLoader(ws)
    assert loader.load_skill("s\0") is None
    assert loader.get_skill_metadata("s\0x") is None
    assert loader.load_skills_for_context(["s\0"]) == ""
    assert loader.load_skill("") is None
    # the name is joined as given: an absolute name leaves the skills folder
    assert loader.load_skill(str(ws / "skills" / "s")) == "text"


def test_changes_show_on_the_next_call(ws):
    loader = SkillsLoader(ws)
    assert loader.list_skills() == []
    path = skill(ws, "s", "one")
    assert loader.load_skill("s") == "one"
    path.write_text("two")
    assert loader.load_skill("s") == "two"
    os.remove(path)
    assert loader.list_skills() == []


def test_arguments_and_class_facts(ws):
    with pytest.raises(TypeError) as e:
        SkillsLoader(ws).list_skills(1)
    assert str(e.value) == "argument 'filter_unavailable': 'int' object cannot be converted to 'bool'"
    with pytest.raises(TypeError, match="^argument 'builtin_skills_dir': "):
        SkillsLoader(ws, 3)
    with pytest.raises(TypeError, match="^argument 'name': "):
        SkillsLoader(ws).load_skill(None)
    assert SkillsLoader.__text_signature__ == "(workspace, builtin_skills_dir=None)"
    assert SkillsLoader.__doc__.startswith("Loader for agent skills.\n\nSkills are markdown files")
    assert SkillsLoader.get_always_skills.__doc__ == "Get skills marked as always=true that meet requirements."
