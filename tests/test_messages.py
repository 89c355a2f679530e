"""InboundMessage / OutboundMessage: construction, attributes, metadata, repr."""
import time
import weakref

import pytest

from tavik_core import InboundMessage, OutboundMessage


def inbound(**kw):
    args = dict(channel="telegram", sender_id="u1", chat_id="c1", content="hello")
    args.update(kw)
    return InboundMessage(**args)


def test_inbound_fields_and_defaults():
    before = time.time()
    m = inbound()
    after = time.time()
    assert (m.channel, m.sender_id, m.chat_id, m.content) == ("telegram", "u1", "c1", "hello")
    assert before - 0.01 <= m.timestamp <= after + 0.01
    assert m.media == [] and m.metadata == {}
    assert inbound(timestamp=None).timestamp >= before


@pytest.mark.parametrize("given, stored", [(5, 5.0), (-1.5, -1.5), (True, 1.0), (0, 0.0), (1e300, 1e300)])
def test_timestamp_is_a_real_number(given, stored):
    m = inbound(timestamp=given)
    assert m.timestamp == stored and type(m.timestamp) is float


def test_outbound_fields_and_reply_to():
    o = OutboundMessage("slack", "c9", "answer")
    assert o.reply_to is None and o.media == [] and o.metadata == {}
    o.reply_to = "m1"
    assert o.reply_to == "m1"
    o.reply_to = None
    assert o.reply_to is None
    assert OutboundMessage("a", "b", "c", "r").reply_to == "r"


def test_positional_and_keyword_construction_agree():
    a = InboundMessage("x", "y", "z", "w", 1.0, ("p", "q"), {"k": 1})
    b = InboundMessage(content="w", chat_id="z", sender_id="y", channel="x", timestamp=1.0,
                       media=["p", "q"], metadata={"k": 1})
    for f in ("channel", "sender_id", "chat_id", "content", "timestamp", "media", "metadata"):
        assert getattr(a, f) == getattr(b, f)
    assert a != b  # identity comparison only


def test_getters_return_new_objects():
    m = inbound(media=["a.png"], metadata={"k": [1, 2]})
    first, second = m.media, m.media
    assert first == second and first is not second
    first.append("b.png")
    assert m.media == ["a.png"]
    d = m.metadata
    d["new"] = 1
    assert m.metadata.keys() == {"k"}
    assert m.metadata is not m.metadata


def test_metadata_values_are_the_given_objects():
    value = [1, 2]
    m = inbound(metadata={"k": value, "n": None})
    assert m.metadata["k"] is value
    value.append(3)
    assert m.metadata["k"] == [1, 2, 3]
    o = OutboundMessage("a", "b", "c", metadata={"obj": m})
    assert o.metadata["obj"] is m


def test_metadata_accepts_dict_subclass_and_replaces_whole():
    class D(dict):
        pass

    m = inbound(metadata=D(a=1, b=2))
    assert m.metadata == {"a": 1, "b": 2}
    m.metadata = {"c": 3}
    assert m.metadata == {"c": 3}


def test_metadata_with_non_str_key_fails_without_prefix_and_keeps_old():
    with pytest.raises(TypeError) as e:
        inbound(metadata={1: "x"})
    assert not str(e.value).startswith("argument")
    assert "int" in str(e.value)
    m = inbound(metadata={"keep": 1})
    with pytest.raises(TypeError) as e:
        m.metadata = {"ok": 1, 2: "bad"}
    assert not str(e.value).startswith("argument")
    assert m.metadata == {"keep": 1}


@pytest.mark.parametrize(
    "kwargs, prefix",
    [
        (dict(channel=1), "argument 'channel': "),
        (dict(sender_id=None), "argument 'sender_id': "),
        (dict(content=b"x"), "argument 'content': "),
        (dict(timestamp="now"), "argument 'timestamp': "),
        (dict(media="a.png"), "argument 'media': "),
        (dict(media=["a", 1]), "argument 'media': "),
        (dict(media={"a"}), "argument 'media': "),
        (dict(metadata=[("a", 1)]), "argument 'metadata': "),
    ],
)
def test_constructor_conversion_errors(kwargs, prefix):
    with pytest.raises(TypeError) as e:
        inbound(**kwargs)
    assert str(e.value).startswith(prefix)


def test_conversion_error_texts():
    with pytest.raises(TypeError, match=r"^argument 'channel': 'int' object cannot be converted to 'str'$"):
        inbound(channel=1)
    with pytest.raises(TypeError, match=r"^argument 'media': Can't extract `str` to `Vec`$"):
        inbound(media="abc")
    with pytest.raises(TypeError, match=r"^argument 'media': 'set' object cannot be converted to 'Sequence'$"):
        inbound(media={"a"})
    with pytest.raises(TypeError, match=r"^argument 'metadata': 'list' object cannot be converted to 'dict'$"):
        inbound(metadata=[])
    with pytest.raises(TypeError, match=r"^argument 'reply_to': 'int' object cannot be converted to 'str'$"):
        OutboundMessage("a", "b", "c", reply_to=3)


def test_non_type_errors_pass_unprefixed():
    with pytest.raises(OverflowError) as e:
        inbound(timestamp=10**400)
    assert not str(e.value).startswith("argument")
    with pytest.raises(UnicodeEncodeError):
        inbound(content="bad \ud800")
    with pytest.raises(UnicodeEncodeError):
        inbound(metadata={"\udc80": 1})


@pytest.mark.parametrize(
    "attr, value, prefix",
    [
        ("channel", None, "argument 'channel': "),
        ("content", 3, "argument 'content': "),
        ("timestamp", None, "argument 'timestamp': "),
        ("media", None, "argument 'media': "),
        ("media", "x", "argument 'media': "),
        ("metadata", None, "argument 'value': "),
    ],
)
def test_setter_errors_keep_the_old_value(attr, value, prefix):
    m = inbound(media=["keep"], metadata={"k": 1})
    old = getattr(m, attr)
    with pytest.raises(TypeError) as e:
        setattr(m, attr, value)
    assert str(e.value).startswith(prefix)
    assert getattr(m, attr) == old


def test_setters_replace_values():
    m = inbound()
    m.channel, m.sender_id, m.chat_id, m.content = "a", "b", "c", "d"
    m.timestamp = 7
    m.media = ("x", "y")
    assert (m.channel, m.sender_id, m.chat_id, m.content, m.timestamp, m.media) == ("a", "b", "c", "d", 7.0,
                                                                                   ["x", "y"])


@pytest.mark.parametrize("cls, attr", [(InboundMessage, "channel"), (InboundMessage, "metadata"),
                                       (OutboundMessage, "reply_to"), (OutboundMessage, "media")])
def test_delete_attribute_is_refused(cls, attr):
    m = inbound() if cls is InboundMessage else OutboundMessage("a", "b", "c")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(m, attr)


def test_session_key_follows_fields_and_is_read_only():
    m = inbound(channel="a:b", chat_id="c")
    assert m.session_key == "a:b:c"
    m.chat_id = "z"
    assert m.session_key == "a:b:z"
    with pytest.raises(AttributeError):
        m.session_key = "x"
    assert InboundMessage.session_key.__doc__ == "Unique key for session identification."


@pytest.mark.parametrize(
    "content, shown",
    [
        ("plain", '"plain"'),
        ("line\nfeed\ttab\rcr", r'"line\nfeed\ttab\rcr"'),
        ('say "hi" \\ it\'s', r'"say \"hi\" \\ it' + "'" + 's"'),
        ("nul\x00", r'"nul\0"'),
        ("é中😀", '"é中😀"'),
        ("e\u0301", r'"e\u{301}"'),
        ("\u200b", r'"\u{200b}"'),
        ("\u00a0", r'"\u{a0}"'),
        ("\x7f", r'"\u{7f}"'),
        ("\x1b", r'"\u{1b}"'),
        ("\u2028\u2029", r'"\u{2028}\u{2029}"'),
        ("\u3000", r'"\u{3000}"'),
        ("❤\ufe0f", r'"❤\u{fe0f}"'),
        ("👨\u200d👩", r'"👨\u{200d}👩"'),
        ("\ue000", r'"\u{e000}"'),
        ("\U000e0001", r'"\u{e0001}"'),
        ("\U000e0020", r'"\u{e0020}"'),
        ("\u0378", r'"\u{378}"'),
        # letters new in Unicode 16.0 and 17.0 are printable; still-unassigned code points are not
        ("\u1c89\U00016d40", '"\u1c89\U00016d40"'),
        ("\U0001fbfa", '"\U0001fbfa"'),
        ("\U0002ffff", r'"\u{2ffff}"'),
    ],
)
def test_repr_quoting(content, shown):
    assert repr(inbound(content=content)) == (
        f'InboundMessage(channel="telegram", sender_id="u1", chat_id="c1", content={shown})')


def test_repr_leaves_out_other_fields():
    m = inbound(timestamp=3, media=["m"], metadata={"k": 1})
    assert repr(m) == 'InboundMessage(channel="telegram", sender_id="u1", chat_id="c1", content="hello")'
    o = OutboundMessage("ch", "id", "text", reply_to="r", media=["m"], metadata={"k": 1})
    assert repr(o) == 'OutboundMessage(channel="ch", chat_id="id", content="text")'
    assert str(o) == repr(o)


def test_class_texts():
    assert InboundMessage.__doc__ == "Message received from a chat channel."
    assert InboundMessage.__text_signature__ == (
        "(channel, sender_id, chat_id, content, timestamp=None, media=None, metadata=None)")
    assert OutboundMessage.__doc__ == "Message to send to a chat channel."
    assert OutboundMessage.__text_signature__ == (
        "(channel, chat_id, content, reply_to=None, media=None, metadata=None)")
    for cls in (InboundMessage, OutboundMessage):
        assert cls.__module__ == "builtins"
        assert cls.__qualname__ == cls.__name__


@pytest.mark.parametrize("cls", [InboundMessage, OutboundMessage])
def test_class_shape(cls):
    m = cls("a", "b", "c", "d") if cls is InboundMessage else cls("a", "b", "c")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        weakref.ref(m)
    with pytest.raises(AttributeError):
        m.extra = 1
    assert not hasattr(m, "__dict__")
    assert hash(m) == hash(m) and m == m
