"""Argument binding and conversion rules shared by every class and function."""
import pytest

import tavik_core
from tavik_core import InboundMessage, OutboundMessage


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: InboundMessage(),
         "InboundMessage.__new__() missing 4 required positional arguments: "
         "'channel', 'sender_id', 'chat_id', and 'content'"),
        (lambda: InboundMessage("a", "b"),
         "InboundMessage.__new__() missing 2 required positional arguments: 'chat_id' and 'content'"),
        (lambda: InboundMessage("a", "b", "c"),
         "InboundMessage.__new__() missing 1 required positional argument: 'content'"),
        (lambda: InboundMessage("a", "b", "c", "d", 1.0, [], {}, 8),
         "InboundMessage.__new__() takes from 4 to 7 positional arguments but 8 were given"),
        (lambda: OutboundMessage("a", "b", "c", None, None, None, None),
         "OutboundMessage.__new__() takes from 3 to 6 positional arguments but 7 were given"),
        (lambda: OutboundMessage("a", "b", "c", channel="x"),
         "OutboundMessage.__new__() got multiple values for argument 'channel'"),
        (lambda: OutboundMessage("a", "b", "c", reply="x"),
         "OutboundMessage.__new__() got an unexpected keyword argument 'reply'"),
        # positional surplus is reported before keyword problems, keywords before missing ones
        (lambda: OutboundMessage("a", "b", "c", 1, 2, 3, 4, bogus=1),
         "OutboundMessage.__new__() takes from 3 to 6 positional arguments but 7 were given"),
        (lambda: OutboundMessage(bogus=1),
         "OutboundMessage.__new__() got an unexpected keyword argument 'bogus'"),
        # a keyword that is not valid UTF-8 is still just an unknown keyword
        (lambda: OutboundMessage("a", "b", "c", **{"\udc80x": 1}),
         "OutboundMessage.__new__() got an unexpected keyword argument '?x'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_binding_comes_before_conversion():
    # a bad value and a missing argument: the missing one is reported
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'content'"):
        InboundMessage(1, "b", "c")


def test_conversion_runs_in_parameter_order():
    with pytest.raises(TypeError, match="^argument 'sender_id'"):
        InboundMessage("a", 2, "c", "d", timestamp="bad")


def test_type_error_prefix_keeps_the_cause():
    class Items:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise TypeError("boom") from KeyError("root")

    with pytest.raises(TypeError) as e:
        InboundMessage("a", "b", "c", "d", media=Items())
    assert str(e.value) == "argument 'media': boom"
    assert isinstance(e.value.__cause__, KeyError)
    assert e.value.__cause__.args == ("root",)


def test_other_errors_from_conversion_pass_unchanged():
    class Items:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise ValueError("not now")

    with pytest.raises(ValueError, match="^not now$"):
        InboundMessage("a", "b", "c", "d", media=Items())


class Real:
    def __float__(self):
        return 2.5


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("value, expected", [(Real(), 2.5), (Index(), 7.0), (False, 0.0), (3, 3.0)])
def test_float_conversion_accepts_real_numbers(value, expected):
    assert InboundMessage("a", "b", "c", "d", timestamp=value).timestamp == expected


def test_float_conversion_refuses_text_with_interpreters_message():
    with pytest.raises(TypeError) as e:
        InboundMessage("a", "b", "c", "d", timestamp="1.0")
    assert str(e.value) == "argument 'timestamp': must be real number, not str"


def test_str_subclass_and_sequence_kinds_are_accepted():
    class S(str):
        pass

    m = InboundMessage(S("a"), "b", "c", "d", media=(S("x"), "y"))
    assert m.channel == "a" and type(m.channel) is str
    assert m.media == ["x", "y"]
    assert InboundMessage("a", "b", "c", "d", media=range(0)).media == []


def test_unknown_attribute_and_read_only_errors_come_from_the_interpreter():
    m = InboundMessage("a", "b", "c", "d")
    with pytest.raises(AttributeError):
        m.nope = 1
    with pytest.raises(AttributeError):
        del m.session_key


@pytest.mark.skipif(not hasattr(tavik_core, "Session"), reason="sessions not built")
def test_reentrant_conversion_meets_the_shared_borrow_and_releases_it():
    """A method borrows its object before converting; Python code run by the
    conversion sees that borrow, and every borrow is given back afterwards."""
    s = tavik_core.Session("k")
    seen = []

    class Reenter:
        def __init__(self, action):
            self.action = action

        def __index__(self):
            try:
                self.action()
            except RuntimeError as e:
                seen.append(str(e))
                raise
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.get_history(Reenter(s.clear))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.get_history(max_messages=Reenter(lambda: setattr(s, "metadata", {})))
    assert seen == ["Already borrowed", "Already borrowed"]
    # shared borrows nest
    assert s.get_history(Reenter(lambda: s.get_history())) == []
    # nothing is left borrowed: exclusive and shared access both work again
    s.add_message("user", "hi")
    s.metadata = {"a": 1}
    assert [m["content"] for m in s.get_history()] == ["hi"] and s.metadata == {"a": 1}


@pytest.mark.skipif(not hasattr(tavik_core, "reset_providers"), reason="router not built")
def test_no_argument_function_is_refused_by_the_interpreter():
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        tavik_core.reset_providers(1)


@pytest.mark.skipif(not hasattr(tavik_core, "route_text"), reason="router not built")
def test_function_binding_texts():
    with pytest.raises(TypeError) as e:
        tavik_core.route_text("x")
    assert str(e.value) == "route_text() missing 1 required positional argument: '_max_tokens'"
    assert tavik_core.route_text.__text_signature__ == "(prompt, _max_tokens)"
    assert tavik_core.route_text.__module__ == "tavik_core"


@pytest.mark.skipif(not hasattr(tavik_core, "SkillsLoader"), reason="skills not built")
class TestBooleanArguments:
    """Booleans take True/False (and numpy's bool scalars) only, never 0/1 or None."""

    @pytest.fixture
    def loader(self, tmp_path, monkeypatch):
        monkeypatch.setenv("HOME", str(tmp_path))
        return tavik_core.SkillsLoader(str(tmp_path))

    @pytest.mark.parametrize("value", [True, False])
    def test_accepted(self, loader, value):
        assert loader.list_skills(filter_unavailable=value) == []

    @pytest.mark.parametrize("value, type_name", [(1, "int"), (0, "int"), (None, "NoneType"), ("yes", "str"),
                                                  (1.0, "float")])
    def test_refused(self, loader, value, type_name):
        with pytest.raises(TypeError) as e:
            loader.list_skills(value)
        assert str(e.value) == (
            f"argument 'filter_unavailable': '{type_name}' object cannot be converted to 'bool'")

    def test_numpy_bool(self, loader):
        np = pytest.importorskip("numpy")
        assert loader.list_skills(np.bool_(True)) == []
        with pytest.raises(TypeError):
            loader.list_skills(np.int64(1))


# ---------------------------------------------------------------- failures of native code
# tests/native/binding_probe.cpp is built with the binding layer into a small
# module of its own, to drive the paths that only failing native code reaches.

@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    import os
    import pathlib
    import shutil
    import subprocess
    import sys
    import sysconfig

    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    root = pathlib.Path(__file__).resolve().parent.parent
    out = tmp_path_factory.mktemp("binding_probe")
    target = out / ("binding_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    sources = ["tests/native/binding_probe.cpp", "src/py/core.cpp", "src/py/args.cpp", "src/py/class.cpp",
               "src/py/method.cpp"]
    cmd = [cxx, "-std=c++20", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror",
           "-I", str(root / "src"), "-I", sysconfig.get_paths()["include"], *[str(root / s) for s in sources],
           "-o", str(target)]
    built = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    assert built.returncode == 0, built.stderr[-4000:]
    sys.path.insert(0, str(out))
    try:
        import binding_probe
    finally:
        sys.path.remove(str(out))
    return binding_probe


@pytest.mark.timeout(300)
@pytest.mark.parametrize("exclusive", [False, True])
@pytest.mark.parametrize("data, text", [(b"bad state", "bad state"), (b"bad \xff byte", "bad \ufffd byte")])
def test_crash_raises_the_panic_exception_and_releases_the_borrow(probe, capfd, exclusive, data, text):
    p = probe.Probe()
    with pytest.raises(BaseException) as info:
        p.crash(data, exclusive)
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == text
    assert "crashed" in capfd.readouterr().err
    # the object is free again for exclusive and shared use
    p.text = "after"
    assert p.text == "after"


@pytest.mark.timeout(300)
def test_type_creation_failure_outside_import_is_a_crash(probe, capfd):
    import sys

    last = getattr(sys, "last_exc", None)
    with pytest.raises(BaseException) as info:
        probe.broken_type()
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "failed to create type object for Broken"
    assert "UnicodeDecodeError" in capfd.readouterr().err
    assert getattr(sys, "last_exc", None) is last  # the diagnostic does not set it


@pytest.mark.timeout(300)
def test_class_doc_refuses_nul(probe):
    assert probe.class_doc(b"(a=1)") == "C(a=1)\n--\n\n"
    with pytest.raises(ValueError, match="^class doc cannot contain nul bytes$"):
        probe.class_doc(b"(a\x00)")
