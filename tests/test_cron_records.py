"""CronSchedule, CronPayload, CronJobState and CronJob: construction, copies, attributes, reprs."""
import enum
import inspect

import pytest

from tavik_core import CronJob, CronJobState, CronPayload, CronSchedule

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def fields(obj, names):
    return {n: getattr(obj, n) for n in names}


SCHEDULE_FIELDS = ["kind", "at_ms", "every_ms", "expr", "tz"]
PAYLOAD_FIELDS = ["kind", "message", "deliver", "channel", "to"]
STATE_FIELDS = ["next_run_at_ms", "last_run_at_ms", "last_status", "last_error"]
JOB_FIELDS = ["id", "name", "enabled", "created_at_ms", "updated_at_ms", "delete_after_run"]


def test_job_defaults():
    j = CronJob("j1", "name")
    assert fields(j, JOB_FIELDS) == {"id": "j1", "name": "name", "enabled": True, "created_at_ms": 0,
                                     "updated_at_ms": 0, "delete_after_run": False}
    assert fields(j.schedule, SCHEDULE_FIELDS) == {"kind": "every", "at_ms": None, "every_ms": None,
                                                   "expr": None, "tz": None}
    assert fields(j.payload, PAYLOAD_FIELDS) == {"kind": "agent_turn", "message": "", "deliver": False,
                                                 "channel": None, "to": None}
    assert fields(j.state, STATE_FIELDS) == dict.fromkeys(STATE_FIELDS)
    # None for a record gives the same defaults.
    k = CronJob("j1", "name", schedule=None, payload=None, state=None)
    assert fields(k.schedule, SCHEDULE_FIELDS) == fields(j.schedule, SCHEDULE_FIELDS)
    assert fields(k.payload, PAYLOAD_FIELDS) == fields(j.payload, PAYLOAD_FIELDS)


def test_every_field_given_positionally_and_by_keyword():
    s = CronSchedule("cron", -5, -1000, "0 * * * * *", "Europe/Oslo")
    p = CronPayload("other", "hi", True, "telegram", "42")
    st = CronJobState(I64_MAX, I64_MIN, "whatever", "")
    j = CronJob("i", "n", False, s, p, st, -1, 7, True)
    assert fields(j.schedule, SCHEDULE_FIELDS) == {"kind": "cron", "at_ms": -5, "every_ms": -1000,
                                                   "expr": "0 * * * * *", "tz": "Europe/Oslo"}
    assert fields(j.payload, PAYLOAD_FIELDS) == {"kind": "other", "message": "hi", "deliver": True,
                                                 "channel": "telegram", "to": "42"}
    assert fields(j.state, STATE_FIELDS) == {"next_run_at_ms": I64_MAX, "last_run_at_ms": I64_MIN,
                                             "last_status": "whatever", "last_error": ""}
    assert fields(j, JOB_FIELDS) == {"id": "i", "name": "n", "enabled": False, "created_at_ms": -1,
                                     "updated_at_ms": 7, "delete_after_run": True}
    k = CronJob(delete_after_run=True, updated_at_ms=7, created_at_ms=-1, state=st, payload=p, schedule=s,
                enabled=False, name="n", id="i")
    assert fields(k, JOB_FIELDS) == fields(j, JOB_FIELDS)


class Str(str):
    pass


class Num(enum.IntEnum):
    ONE = 1


def test_subclasses_and_index_objects_are_accepted():
    s = CronSchedule(Str("at"), at_ms=Num.ONE)
    assert s.kind == "at" and type(s.kind) is str
    assert s.at_ms == 1 and type(s.at_ms) is int


@pytest.mark.parametrize("make, exc, text", [
    (lambda: CronSchedule(), TypeError, "missing"),
    (lambda: CronSchedule(None), TypeError, "argument 'kind': "),
    (lambda: CronSchedule(b"at"), TypeError, "argument 'kind': "),
    (lambda: CronSchedule("at", at_ms=1.0), TypeError, "argument 'at_ms': "),
    (lambda: CronSchedule("at", at_ms="1"), TypeError, "argument 'at_ms': "),
    (lambda: CronSchedule("at", at_ms=2**63), OverflowError, ""),
    (lambda: CronSchedule("every", every_ms=-(2**63) - 1), OverflowError, ""),
    (lambda: CronSchedule("cron", expr=5), TypeError, "argument 'expr': "),
    (lambda: CronSchedule("cron", tz=["UTC"]), TypeError, "argument 'tz': "),
    (lambda: CronPayload(deliver=1), TypeError, "argument 'deliver': "),
    (lambda: CronPayload(deliver=None), TypeError, "argument 'deliver': "),
    (lambda: CronPayload(message=None), TypeError, "argument 'message': "),
    (lambda: CronPayload(kind=None), TypeError, "argument 'kind': "),
    (lambda: CronJobState(last_status=1), TypeError, "argument 'last_status': "),
    (lambda: CronJobState(next_run_at_ms=0.5), TypeError, "argument 'next_run_at_ms': "),
    (lambda: CronJob("i"), TypeError, "missing"),
    (lambda: CronJob("i", None), TypeError, "argument 'name': "),
    (lambda: CronJob("i", "n", enabled=None), TypeError, "argument 'enabled': "),
    (lambda: CronJob("i", "n", enabled=0), TypeError, "argument 'enabled': "),
    (lambda: CronJob("i", "n", created_at_ms=None), TypeError, "argument 'created_at_ms': "),
    (lambda: CronJob("i", "n", updated_at_ms=None), TypeError, "argument 'updated_at_ms': "),
    (lambda: CronJob("i", "n", delete_after_run=None), TypeError, "argument 'delete_after_run': "),
    (lambda: CronJob("i", "n", schedule={"kind": "at"}), TypeError,
     "argument 'schedule': 'dict' object cannot be converted to 'CronSchedule'"),
    (lambda: CronJob("i", "n", payload=CronSchedule("at")), TypeError,
     "argument 'payload': 'CronSchedule' object cannot be converted to 'CronPayload'"),
    (lambda: CronJob("i", "n", state=CronPayload()), TypeError,
     "argument 'state': 'CronPayload' object cannot be converted to 'CronJobState'"),
    (lambda: CronJob("i", "n", surprise=1), TypeError, "surprise"),
])
def test_refused_arguments(make, exc, text):
    with pytest.raises(exc) as e:
        make()
    assert type(e.value) is exc
    assert text in str(e.value)


@pytest.mark.parametrize("make", [
    lambda: CronSchedule("\ud800"),
    lambda: CronPayload(message="a\udfffb"),
    lambda: CronJob("\ud800", "n"),
    lambda: CronJobState(last_error="\udc80"),
])
def test_text_without_utf8_form_raises_the_encoding_error(make):
    with pytest.raises(UnicodeEncodeError):
        make()


def test_records_are_copied_in_at_construction():
    s = CronSchedule("at", at_ms=1000)
    p = CronPayload(message="before")
    st = CronJobState(last_status="ok")
    j = CronJob("i", "n", schedule=s, payload=p, state=st)
    s.at_ms = 2000
    s.kind = "every"
    p.message = "after"
    st.last_status = "error"
    assert (j.schedule.kind, j.schedule.at_ms) == ("at", 1000)
    assert j.payload.message == "before"
    assert j.state.last_status == "ok"


def test_record_attributes_are_fresh_copies():
    j = CronJob("i", "n", schedule=CronSchedule("every", every_ms=5))
    first, second = j.schedule, j.schedule
    assert first is not second
    assert fields(first, SCHEDULE_FIELDS) == fields(second, SCHEDULE_FIELDS)
    first.every_ms = 99
    j.payload.message = "changed"
    j.state.next_run_at_ms = 1
    assert j.schedule.every_ms == 5
    assert j.payload.message == "" and j.state.next_run_at_ms is None
    assert type(first) is CronSchedule and type(j.payload) is CronPayload and type(j.state) is CronJobState


@pytest.mark.parametrize("attr", ["schedule", "payload", "state"])
def test_job_records_are_read_only(attr):
    j = CronJob("i", "n")
    with pytest.raises(AttributeError) as e:
        setattr(j, attr, getattr(j, attr))
    assert "can't delete" not in str(e.value)
    with pytest.raises(AttributeError):
        delattr(j, attr)


@pytest.mark.parametrize("obj, attr, value", [
    (CronSchedule("at"), "kind", "cron"),
    (CronSchedule("at"), "at_ms", -7),
    (CronSchedule("at", at_ms=1), "at_ms", None),
    (CronSchedule("at"), "every_ms", I64_MAX),
    (CronSchedule("at"), "expr", "@daily"),
    (CronSchedule("at", tz="UTC"), "tz", None),
    (CronPayload(), "kind", "x"),
    (CronPayload(), "message", "m"),
    (CronPayload(), "deliver", True),
    (CronPayload(channel="c"), "channel", None),
    (CronPayload(), "to", "t"),
    (CronJobState(), "next_run_at_ms", 5),
    (CronJobState(), "last_run_at_ms", I64_MIN),
    (CronJobState(), "last_status", "any text"),
    (CronJobState(last_error="e"), "last_error", None),
    (CronJob("i", "n"), "id", "j"),
    (CronJob("i", "n"), "name", ""),
    (CronJob("i", "n"), "enabled", False),
    (CronJob("i", "n"), "created_at_ms", 12),
    (CronJob("i", "n"), "updated_at_ms", -12),
    (CronJob("i", "n"), "delete_after_run", True),
])
def test_setters_replace_the_value(obj, attr, value):
    setattr(obj, attr, value)
    assert getattr(obj, attr) == value


@pytest.mark.parametrize("obj, attr, value, exc", [
    (CronSchedule("at"), "kind", None, TypeError),
    (CronSchedule("at", at_ms=3), "at_ms", 1.5, TypeError),
    (CronSchedule("at", at_ms=3), "at_ms", 2**63, OverflowError),
    (CronPayload(message="keep"), "message", None, TypeError),
    (CronPayload(), "deliver", 1, TypeError),
    (CronJobState(last_status="keep"), "last_status", 3, TypeError),
    (CronJob("keep", "n"), "id", None, TypeError),
    (CronJob("i", "n"), "enabled", "yes", TypeError),
    (CronJob("i", "n", created_at_ms=3), "created_at_ms", None, TypeError),
])
def test_refused_values_keep_the_old_one(obj, attr, value, exc):
    before = getattr(obj, attr)
    with pytest.raises(exc) as e:
        setattr(obj, attr, value)
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{attr}': ")
    assert getattr(obj, attr) == before


@pytest.mark.parametrize("obj, attr", [
    (CronSchedule("at", at_ms=1), "at_ms"),
    (CronPayload(channel="c"), "channel"),
    (CronJobState(last_status="ok"), "last_status"),
    (CronJob("i", "keep"), "name"),
    (CronJob("i", "n"), "enabled"),
])
def test_deleting_an_attribute_is_refused(obj, attr):
    before = getattr(obj, attr)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)
    assert getattr(obj, attr) == before


@pytest.mark.parametrize("obj, shown", [
    (CronSchedule("every"), 'CronSchedule(kind="every")'),
    (CronSchedule("Something else"), 'CronSchedule(kind="Something else")'),
    (CronSchedule('a"b\\c\t\r\n\0'), 'CronSchedule(kind="a\\"b\\\\c\\t\\r\\n\\0")'),
    (CronSchedule("\u200b\u0301x"), 'CronSchedule(kind="\\u{200b}\\u{301}x")'),
    (CronJob("a\"b", "line\nfeed", enabled=False), 'CronJob(id="a\\"b", name="line\\nfeed", enabled=false)'),
    (CronJob("it's", "café 日本", True), 'CronJob(id="it\'s", name="café 日本", enabled=true)'),
])
def test_reprs(obj, shown):
    assert repr(obj) == shown


@pytest.mark.parametrize("cls", [CronPayload, CronJobState])
def test_records_without_repr_of_their_own(cls):
    r = repr(cls())
    assert r.startswith(f"<builtins.{cls.__name__} object at 0x")


@pytest.mark.parametrize("cls, sig, description", [
    (CronJob, "(id, name, enabled=True, schedule=None, payload=None, state=None, created_at_ms=0, "
              "updated_at_ms=0, delete_after_run=False)", "A scheduled job."),
    (CronSchedule, "(kind, at_ms=None, every_ms=None, expr=None, tz=None)", "Schedule definition for a cron job."),
    (CronPayload, '(kind="agent_turn", message="", deliver=False, channel=None, to=None)',
     "What to do when the job runs."),
    (CronJobState, "(next_run_at_ms=None, last_run_at_ms=None, last_status=None, last_error=None)",
     "Runtime state of a job."),
])
def test_class_texts(cls, sig, description):
    assert cls.__doc__ == description
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == sig


@pytest.mark.parametrize("make", [lambda: CronJob("i", "n"), lambda: CronSchedule("at"), CronPayload, CronJobState])
def test_class_shape(make):
    obj = make()
    cls = type(obj)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.undeclared = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    twin = make()
    assert obj == obj and obj != twin  # identity only
    assert hash(obj) == hash(obj)


@pytest.mark.parametrize("cls, required", [
    (CronJob, ("i", "n")), (CronSchedule, ("at",)), (CronPayload, ()), (CronJobState, ()),
])
def test_signature_defaults_are_what_construction_gives(cls, required):
    obj = cls(*required)
    checked = 0
    for name, p in inspect.signature(cls).parameters.items():
        if p.default is inspect.Parameter.empty or name in ("schedule", "payload", "state"):
            continue
        assert getattr(obj, name) == p.default and type(getattr(obj, name)) is type(p.default), name
        checked += 1
    assert checked == len(inspect.signature(cls).parameters) - len(required) - (3 if cls is CronJob else 0)
