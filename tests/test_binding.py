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
# module of its own (make setup), to drive the paths that only failing native
# code reaches.

@pytest.fixture(scope="module")
def probe():
    from conftest import import_probe

    return import_probe("binding_probe")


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


# ---------------------------------------------------------------- declared forms
# The probe's Declared class and functions use parameter kinds, defaults and
# results that the module's own classes do not.

@pytest.fixture(scope="module")
def declared(probe):
    return probe.Declared


def test_declared_signatures_and_docs(probe, declared):
    assert declared.__text_signature__ == "(count=-2, label='x, y')"
    assert declared.defaults.__text_signature__ == "($self, i=-5, f=2.5, b=True, s='a, b', small=None, any=None)"
    assert declared.defaults.__doc__ == "Every default kind."
    assert declared.keywords.__text_signature__ == "($self, add=0, **kwargs)"
    assert declared.bump.__text_signature__ == "($self)"
    assert probe.scale.__text_signature__ == "(x, by=2.0)"
    assert declared.label.__doc__ == "The label."


def test_declared_defaults_of_every_kind(declared):
    d = declared()
    assert (d.count, d.label, repr(d)) == (-2, "x, y", "Declared(-2)")
    assert d.defaults() == (-5, 2.5, True, "a, b", None, None)
    marker = object()
    assert d.defaults(1, 0.5, False, "s", 255, marker) == (1, 0.5, False, "s", 255, marker)
    assert d.defaults(small=None, any=None, s="") == (-5, 2.5, True, "", None, None)


def test_declared_keywords_are_extra_in_call_order(declared):
    d = declared(0)
    assert d.keywords(z=1, a=2, add=3, m=None) == [("z", 1), ("a", 2), ("m", None)]
    assert d.count == 3
    assert d.keywords() == []
    with pytest.raises(TypeError, match=r"^Declared.keywords\(\) got multiple values for argument 'add'$"):
        d.keywords(1, add=2)
    with pytest.raises(TypeError, match=r"^Declared.keywords\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        d.keywords(1, 2)


@pytest.mark.parametrize("value, error, text", [
    (256, OverflowError, "out of range integral type conversion attempted"),
    (-1, OverflowError, "can't convert negative int to unsigned"),
    ("1", TypeError, "argument 'small': 'str' object cannot be interpreted as an integer"),
])
def test_narrow_integer_parameters_refuse_what_does_not_fit(declared, value, error, text):
    with pytest.raises(error) as e:
        declared().defaults(small=value)
    assert str(e.value) == text


def test_narrow_integer_constructor_parameter(declared):
    assert declared(2**31 - 1).count == 2**31 - 1
    with pytest.raises(OverflowError):
        declared(2**31)
    d = declared()
    with pytest.raises(OverflowError):
        d.count = -2**31 - 1
    with pytest.raises(TypeError, match="^argument 'count': "):
        d.count = "1"


@pytest.mark.parametrize("kind, error", [
    ("value", ValueError), ("type", TypeError), ("key", KeyError), ("io", OSError), ("timeout", TimeoutError),
    ("runtime", RuntimeError),
])
def test_result_errors_become_their_exceptions(declared, kind, error):
    with pytest.raises(error) as e:
        declared().fail_as(kind)
    assert type(e.value) is error
    assert declared().fail_as("none") == 7


def test_typed_length_and_contains(declared):
    d = declared(label="abc")
    assert len(d) == 3
    assert "bc" in d and "x" not in d
    with pytest.raises(TypeError, match="^argument 'part': 'int' object cannot be converted to 'str'$"):
        1 in d


@pytest.mark.parametrize("n", [0, 5, 2**63 - 1, 2**63, 2**64 - 1])
def test_length_beyond_the_index_range_is_an_overflow(probe, n):
    class Python:
        def __len__(self):
            return n

    if n < 2**63:
        assert len(probe.Sized(n)) == len(Python()) == n
    else:
        with pytest.raises(OverflowError) as ours:
            len(probe.Sized(n))
        with pytest.raises(OverflowError) as theirs:
            len(Python())
        assert str(ours.value) == str(theirs.value) == "cannot fit 'int' into an index-sized integer"


def test_constructor_result_error_and_property_setter(declared):
    with pytest.raises(ValueError, match="^refused: refuse$"):
        declared(label="refuse")
    d = declared()
    d.label = "new"
    assert d.label == "new!"
    with pytest.raises(TypeError, match="^argument 'text': "):
        d.label = 1
    with pytest.raises(AttributeError):
        del d.label


@pytest.mark.parametrize("values, error, text", [
    ("12", TypeError, "argument 'values': Can't extract `str` to `Vec`"),
    (5, TypeError, "argument 'values': 'int' object cannot be converted to 'Sequence'"),
    ([1, "2"], TypeError, "argument 'values': 'str' object cannot be interpreted as an integer"),
    ([2**64], OverflowError, "int too big to convert"),
])
def test_lists_of_other_kinds(probe, values, error, text):
    assert probe.total([1, 2, 3]) == 9.0 and probe.total((), 2) == 0.0 and probe.total(range(3), scale=0.5) == 1.5
    with pytest.raises(error) as e:
        probe.total(values)
    assert str(e.value) == text


def test_unborrowed_self_and_functions(probe, declared):
    d = declared(5)
    assert d.bump() == 6 and d.count == 6
    with pytest.raises(TypeError):
        declared.bump(object())
    assert probe.scale(3) == 6.0 and probe.scale(3, by=0.5) == 1.5
    assert probe.nothing() is None
    assert probe.json_round({"b": [1, 2.5, None, True], "a": "x"}) == {"a": "x", "b": [1, 2.5, None, True]}
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        probe.nothing(1)
    with pytest.raises(TypeError, match=r"^scale\(\) missing 1 required positional argument: 'x'$"):
        probe.scale()
