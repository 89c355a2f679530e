"""Session: the in-memory conversation record and its Python values."""
import math
import re

import pytest

from tavik_core import Session, SessionManager

STAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}$")


def test_fresh_session_defaults():
    s = Session("chat:1")
    assert s.key == "chat:1"
    assert s.messages == [] and s.metadata == {}
    assert STAMP.match(s.created_at) and len(s.created_at) == 26
    assert s.created_at == s.updated_at


def test_constructor_messages_and_stamps():
    s = Session(
        "k",
        messages=[
            {"role": "user", "content": "hi"},
            {"role": "assistant", "content": "yo", "timestamp": "any text", "tool_call_id": "c1",
             "meta": {"b": 1, "a": [1, None]}},
        ],
        created_at="c",
        metadata={"topic": "x"},
    )
    first, second = s.messages
    assert first == {"role": "user", "content": "hi", "timestamp": first["timestamp"]}
    assert STAMP.match(first["timestamp"]) and first["timestamp"] == s.updated_at
    assert s.created_at == "c"
    assert list(second) == ["role", "content", "timestamp", "tool_call_id", "meta"]
    assert second["timestamp"] == "any text"
    assert list(second["meta"]) == ["a", "b"]  # nested objects come back with sorted keys
    assert s.metadata == {"topic": "x"}


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"key": 1}, TypeError, "argument 'key': 'int' object cannot be converted to 'str'"),
        ({"messages": ()}, TypeError, "argument 'messages': 'tuple' object cannot be converted to 'list'"),
        ({"messages": [1]}, TypeError, "'int' object cannot be converted to 'dict'"),
        ({"messages": [{"content": "x"}]}, KeyError, "missing 'role'"),
        ({"messages": [{"role": "x"}]}, KeyError, "missing 'content'"),
        ({"messages": [{"role": 1, "content": "x"}]}, TypeError, "'int' object cannot be converted to 'str'"),
        ({"messages": [{"role": "r", "content": "x", "timestamp": None}]}, TypeError,
         "'NoneType' object cannot be converted to 'str'"),
        ({"messages": [{"role": "r", "content": "x", 3: "y"}]}, TypeError,
         "'int' object cannot be converted to 'str'"),
        # A message that would read back as a metadata line could never be saved.
        ({"messages": [{"role": "r", "content": "x"}, {"role": "r", "content": "x", "_type": "metadata"}]},
         ValueError, 'Failed to serialize message: a message field "_type" equal to "metadata" '
                     'would read back as a metadata line'),
        ({"created_at": 5}, TypeError, "argument 'created_at': 'int' object cannot be converted to 'str'"),
        ({"metadata": [("a", 1)]}, TypeError, "argument 'metadata': 'list' object cannot be converted to 'dict'"),
        ({"metadata": {"a": {1: 2}}}, TypeError, "'int' object cannot be converted to 'str'"),
    ],
)
def test_constructor_errors(kwargs, error, text):
    kwargs.setdefault("key", "k")
    with pytest.raises(error) as e:
        Session(**kwargs)
    assert e.value.args[0] == text


def test_add_message_values_and_stamps():
    s = Session("k", updated_at="old")
    s.add_message("user", "h\u00e9llo \U0001f600", flag=True, n=2, f=0.5, t=(1, 2), none=None,
                  nested={"z": [1, {"y": 2, "x": 1}], "a": -3})
    m = s.messages[0]
    assert m["flag"] is True and m["n"] == 2 and m["f"] == 0.5 and m["t"] == "(1, 2)" and m["none"] is None
    assert m["content"] == "h\u00e9llo \U0001f600"
    assert m["nested"] == {"a": -3, "z": [1, {"x": 1, "y": 2}]}
    assert list(m["nested"]["z"][1]) == ["x", "y"]
    assert STAMP.match(m["timestamp"]) and s.updated_at == m["timestamp"]
    # a "timestamp" keyword gives the message its stamp, as in the constructor
    s.add_message(role="tool", content="x", timestamp="given")
    assert s.messages[1]["timestamp"] == "given" and set(s.messages[1]) == {"role", "content", "timestamp"}


@pytest.mark.parametrize(
    "value, expected",
    [
        (float("nan"), None),
        (float("inf"), None),
        (2**63, float(2**63)),
        (2**64 + 1, float(2**64 + 1)),
        (10**400, str(10**400)),
        (-(2**63), -(2**63)),
        (2**64 - 1, float(2**64 - 1)),
        ({"c": 1, "b": 2, "a": 3}, {"a": 3, "b": 2, "c": 1}),
        (frozenset(), "frozenset()"),
        (b"x", "b'x'"),
        (-(2**63) - 1, float(-(2**63) - 1)),
        (-0.0, -0.0),
        (1e16, 1e16),
        (1.5e-7, 1.5e-7),
        (True, True),
        ("\x00\x1f\"\\/\u2028\U0001f600", "\x00\x1f\"\\/\u2028\U0001f600"),
        ([[], {}, [{}], ""], [[], {}, [{}], ""]),
        ({"b": {"y": [None, False], "x": "1"}, "a\n": 1}, {"a\n": 1, "b": {"x": "1", "y": [None, False]}}),
    ],
)
@pytest.mark.parametrize("where", ["metadata", "message", "message-reloaded"])
def test_value_conversion(value, expected, where, tmp_path, monkeypatch):
    # Metadata values and message fields come back alike, also from a file.
    if where == "metadata":
        got = Session("k", metadata={"v": value}).metadata["v"]
    else:
        s = Session("k")
        s.add_message("u", "c", v=value)
        if where == "message-reloaded":
            monkeypatch.setenv("HOME", str(tmp_path))
            SessionManager(".").save(s)
            s = SessionManager(".").get_or_create("k")
        got = s.messages[0]["v"]
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, float):
        assert math.copysign(1, got) == math.copysign(1, expected)

    def keys(v):
        if isinstance(v, dict):
            return [list(v), *[keys(x) for x in v.values()]]
        if isinstance(v, list):
            return [keys(x) for x in v]
        return None

    assert keys(got) == keys(expected)  # objects in sorted key order, at every level


def test_conversion_protocols():
    class Index:
        def __index__(self):
            return -7

    class Real:
        def __float__(self):
            return 1.5

    class Text(str):
        pass

    class Broken:
        def __str__(self):
            raise ValueError("no text")

    s = Session("k", metadata={"i": Index(), "r": Real(), "t": Text("x"), "b": False})
    assert s.metadata == {"i": -7, "r": 1.5, "t": "x", "b": False}
    assert type(s.metadata["b"]) is bool
    with pytest.raises(ValueError, match="no text"):
        s.add_message("u", "c", x=Broken())
    with pytest.raises(ValueError, match="Exceeds the limit"):  # str() of an int too long for text
        s.add_message("u", "c", x=10**5000)
    assert s.messages == []


def test_add_message_failure_changes_nothing():
    s = Session("k", updated_at="before")
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        s.add_message("u", "c", bad={1: "x"})
    assert s.messages == [] and s.updated_at == "before"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.add_message("a", "b", "c"), "Session.add_message() takes 2 positional arguments but 3 were given"),
        (lambda s: s.add_message("a"), "Session.add_message() missing 1 required positional argument: 'content'"),
        (lambda s: s.add_message("a", "b", role="c"), "Session.add_message() got multiple values for argument 'role'"),
        (lambda s: s.add_message(1, "b"), "argument 'role': 'int' object cannot be converted to 'str'"),
        (lambda s: s.add_message("a", content=None), "argument 'content': 'NoneType' object cannot be converted to 'str'"),
        (lambda s: s.get_history(max_messages="2"), None),
    ],
)
def test_method_argument_errors(call, text):
    s = Session("k")
    with pytest.raises(TypeError) as e:
        call(s)
    if text:
        assert str(e.value) == text
    assert s.messages == []


def test_get_history():
    s = Session("k", messages=[{"role": "user", "content": str(i)} for i in range(60)])
    history = s.get_history()
    assert len(history) == 50 and history[0] == {"role": "user", "content": "10"}
    assert history[-1] == {"role": "user", "content": "59"}
    assert s.get_history(max_messages=2) == [{"role": "user", "content": "58"}, {"role": "user", "content": "59"}]
    assert s.get_history(0) == [] and len(s.get_history(1000)) == 60
    with pytest.raises(OverflowError):
        s.get_history(-1)


def test_clear_keeps_metadata_and_created_at():
    s = Session("k", messages=[{"role": "u", "content": "c"}], created_at="c", updated_at="u", metadata={"a": 1})
    assert s.clear() is None
    assert s.messages == [] and s.metadata == {"a": 1} and s.created_at == "c"
    assert STAMP.match(s.updated_at)


def test_attributes_are_copies_and_key_is_read_only():
    s = Session("k", messages=[{"role": "u", "content": "c"}], metadata={"a": [1]})
    s.metadata["a"].append(2)
    s.messages[0]["role"] = "x"
    s.messages.clear()
    assert s.metadata == {"a": [1]} and s.messages[0]["role"] == "u"
    s.metadata = {"b": 2}
    assert s.metadata == {"b": 2}
    with pytest.raises(TypeError) as e:
        s.metadata = [("a", 1)]
    assert str(e.value) == "argument 'value': 'list' object cannot be converted to 'dict'"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.metadata
    for name in ("key", "messages", "created_at", "updated_at"):
        with pytest.raises(AttributeError):
            setattr(s, name, "x")
    assert s.key == "k" and s.metadata == {"b": 2}


def test_class_facts():
    assert Session.__text_signature__ == "(key, messages=None, created_at=None, updated_at=None, metadata=None)"
    assert Session.__doc__ == "A conversation session."
    assert Session.add_message.__text_signature__ == "($self, role, content, **kwargs)"
    assert Session.get_history.__doc__ == "Get message history for LLM context."
    assert Session.messages.__doc__ == "Get messages as Python list."
    assert Session.metadata.__doc__ == "Get metadata as Python dict."
    assert Session.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (Session,), {})


def test_reentrant_str_meets_the_borrow():
    s = Session("k")
    seen = []

    class Peek:
        def __str__(self):
            try:
                s.messages
            except RuntimeError as e:
                seen.append(str(e))
                raise
            return "x"

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.add_message("u", "c", peek=Peek())
    assert seen == ["Already mutably borrowed"]
    assert s.messages == []
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.metadata = {"p": Peek()}
    assert s.metadata == {}


def test_self_reference_raises_instead_of_crashing():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Session("k", metadata={"loop": loop})
    d = {}
    d["d"] = d
    s = Session("k")
    with pytest.raises(RecursionError):
        s.add_message("u", "c", d=d)
    # a finite deep value converts
    deep = 1
    for _ in range(200):
        deep = [deep]
    s.add_message("u", "c", deep=deep)
    v = s.messages[0]["deep"]
    for _ in range(200):
        v = v[0]
    assert v == 1


def test_float_values_stay_floats():
    s = Session("k", metadata={"a": 1.0, "b": -0.0, "c": 1e300})
    assert s.metadata == {"a": 1.0, "b": -0.0, "c": 1e300}
    assert math.copysign(1, s.metadata["b"]) == -1.0 and type(s.metadata["a"]) is float
