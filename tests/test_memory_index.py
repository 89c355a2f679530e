"""MemoryStore index and search: windows, the index file's layout, the strict
reader and its errors, scores and their order, the cache of the parsed index."""
import hashlib
import json
import os
import re
import time

import numpy as np
import pytest

from tavik_core import MemoryStore
from test_memory import no_keys, ws  # noqa: F401 (fixtures: no key variables, the workspace)


@pytest.fixture
def store(ws):
    return MemoryStore(ws)


def local_vector(text):
    """The local vector, computed step by step in single precision."""
    d = hashlib.sha256(text.encode()).digest()
    v = np.array([np.float32(d[i % 32]) / np.float32(127.5) - np.float32(1.0) for i in range(64)], dtype=np.float32)
    total = np.float32(0.0)
    for x in v:
        total = np.float32(total + x * x)
    return v / max(np.sqrt(total), np.float32(1e-6))


def dot32(a, b):
    """Sum of products from the first value on, in single precision."""
    total = np.float32(0.0)
    for x, y in zip(np.asarray(a, np.float32), np.asarray(b, np.float32)):
        total = np.float32(total + x * y)
    return total


def index_path(ws):
    return ws / "memory" / ".index.json"


def read_index(ws):
    return json.loads(index_path(ws).read_text())


def write_index(ws, entries):
    index_path(ws).write_text(json.dumps(entries))


def entry(text, vector, path="memory/x.md", **extra):
    e = {"id": "i", "path": path, "start_line": 0, "end_line": 0, "text": text,
         "vector": [float(x) for x in vector]}
    e.update(extra)
    return e


# ---------------------------------------------------------------- building


def test_no_memory_folder_leaves_everything_untouched(store, ws):
    os.rmdir(ws / "memory")
    assert store.build_index() == 0
    assert not (ws / "memory").exists()


def test_empty_notes_give_an_empty_index(store, ws):
    (ws / "memory" / "MEMORY.md").write_text("")
    assert store.build_index() == 0
    assert index_path(ws).read_text() == "[]"


def test_one_small_file(store, ws):
    (ws / "memory" / "MEMORY.md").write_text("hello")
    assert store.build_index() == 1
    [e] = read_index(ws)
    assert list(e) == ["id", "path", "start_line", "end_line", "text", "vector"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", e["id"])
    assert (e["path"], e["start_line"], e["end_line"], e["text"]) == ("memory/MEMORY.md", 0, 0, "hello")
    assert np.array_equal(np.array(e["vector"], np.float32), local_vector("hello"))


def test_layout_byte_for_byte(store, ws):
    """Two-space indent, keys in field order, one vector value per line, no
    line feed at the end; values in their shortest single-precision text."""
    (ws / "memory" / "MEMORY.md").write_text('a "quoted"\\ line\n\tand ü')
    (ws / "memory" / "notes.md").write_text("second")
    assert store.build_index() == 2
    text = index_path(ws).read_text()
    ids = re.findall(r'"id": "([^"]+)"', text)
    by_text = {e["text"]: e for e in read_index(ws)}

    def block(i, path, note):
        values = ",\n".join("      " + shortest(x) for x in local_vector(note))
        return (f'  {{\n    "id": "{ids[i]}",\n    "path": "{path}",\n    "start_line": 0,\n    "end_line": 0,\n'
                f'    "text": {json.dumps(note, ensure_ascii=False)},\n    "vector": [\n{values}\n    ]\n  }}')

    order = [e["text"] for e in read_index(ws)]  # folder listing order
    paths = {t: by_text[t]["path"] for t in order}
    expected = "[\n" + ",\n".join(block(i, paths[t], t) for i, t in enumerate(order)) + "\n]"
    assert text == expected
    assert '"text": "a \\"quoted\\"\\\\ line\\n\\tand ü"' in text


def shortest(x):
    """Shortest text that reads back as the same single-precision value."""
    x = np.float32(x)
    for digits in range(1, 10):
        s = np.format_float_scientific(x, precision=digits - 1, unique=False, trim="-")
        if np.float32(float(s)) == x:
            break
    mantissa, exp = s.split("e")
    sign = "-" if mantissa.startswith("-") else ""
    ds = mantissa.lstrip("-").replace(".", "")
    kk = int(exp) + 1
    if 0 < kk <= 13:
        return sign + (ds + "0" * (kk - len(ds)) + ".0" if kk >= len(ds) else ds[:kk] + "." + ds[kk:])
    if -6 < kk <= 0:
        return sign + "0." + "0" * -kk + ds
    return sign + ds[0] + ("." + ds[1:] if len(ds) > 1 else "") + "e" + str(kk - 1)


@pytest.mark.parametrize("length, windows", [
    (1, [(0, 1)]),
    (800, [(0, 800)]),
    (801, [(0, 800), (700, 801)]),
    (1500, [(0, 800), (700, 1500)]),
    (1501, [(0, 800), (700, 1500), (1400, 1501)]),
    (2900, [(0, 800), (700, 1500), (1400, 2200), (2100, 2900)]),
])
def test_ascii_windows(store, ws, length, windows):
    text = "".join(chr(ord("a") + i % 26) + ("\n" if i % 50 == 49 else "") for i in range(length))[:length]
    (ws / "memory" / "MEMORY.md").write_text(text)
    assert store.build_index() == len(windows)
    assert [e["text"] for e in read_index(ws)] == [text[a:b] for a, b in windows]


@pytest.mark.parametrize("char", ["é", "€", "😀"])
def test_windows_never_split_a_character(store, ws, char):
    """Windows of multi-byte text end on character boundaries, keep to 800
    bytes, overlap by about 100 bytes and cover every byte."""
    text = "".join(char + str(i % 10) for i in range(1200))
    data = text.encode()
    (ws / "memory" / "MEMORY.md").write_text(text)
    store.build_index()
    windows = [e["text"].encode() for e in read_index(ws)]
    pos = 0
    for i, w in enumerate(windows):
        assert 0 < len(w) <= 800 and data.find(w, max(0, pos - 110)) >= 0
        start = data.find(w, max(0, pos - 110))
        if i:
            assert 97 <= pos - start <= 103  # the overlap, moved to character boundaries
        else:
            assert start == 0
        pos = start + len(w)
        assert len(w) >= 797 or pos == len(data)
    assert pos == len(data)


def test_which_files_are_indexed(store, ws):
    mem = ws / "memory"
    (mem / "a.md").write_text("a")
    (mem / ".md").write_text("dot")
    (mem / "notes.MD").write_text("upper")
    (mem / "x.md").mkdir()
    (mem / "sub").mkdir()
    (mem / "sub" / "deep.md").write_text("deep")
    (mem / "bad.md").write_bytes(b"\xff")
    (mem / "link.md").symlink_to(mem / "a.md")
    (mem / "dangling.md").symlink_to(mem / "missing")
    (mem / "fifo.md").symlink_to("/dev/zero")
    os.mkfifo(mem / "pipe.md")
    (mem / "empty.md").write_text("")
    assert store.build_index() == 3
    assert sorted(e["path"] for e in read_index(ws)) == ["memory/.md", "memory/a.md", "memory/link.md"]
    assert store.build_index() == 3  # the index itself is never indexed


def test_rebuild_gives_new_ids_and_leaves_no_temporary_files(store, ws):
    (ws / "memory" / "MEMORY.md").write_text("same")
    store.build_index()
    first = read_index(ws)
    store.build_index()
    second = read_index(ws)
    assert first[0]["id"] != second[0]["id"]
    assert [e["text"] for e in first] == [e["text"] for e in second]
    assert sorted(os.listdir(ws / "memory")) == [".index.json", "MEMORY.md"]


@pytest.mark.parametrize("make, message", [
    (lambda p: p.mkdir(), "Failed to create index file: Is a directory (os error 21)"),
])
def test_build_index_failure_keeps_what_was_there(store, ws, make, message):
    (ws / "memory" / "MEMORY.md").write_text("notes")
    make(index_path(ws))
    with pytest.raises(IOError) as err:
        store.build_index()
    assert str(err.value) == message
    assert sorted(os.listdir(ws / "memory")) == [".index.json", "MEMORY.md"]


# ---------------------------------------------------------------- search


def test_search_before_any_index(store):
    assert store.search("anything") == []


def test_search_finds_the_note_equal_to_the_query(store, ws):
    mem = ws / "memory"
    notes = {"MEMORY.md": "the user likes tea", "2025-01-01.md": "meeting on monday", "b.md": "buy milk"}
    for name, text in notes.items():
        (mem / name).write_text(text)
    store.build_index()
    hits = store.search("buy milk", max_results=10, min_score=-1.0)
    assert [list(h) for h in hits] == [["path", "snippet", "score"]] * 3
    assert hits[0]["snippet"] == "buy milk" and hits[0]["path"] == "memory/b.md"
    assert abs(hits[0]["score"] - 1.0) < 1e-6
    q = local_vector("buy milk")
    for h in hits:
        assert h["score"] == float(dot32(q, local_vector(h["snippet"])))


def test_scores_order_and_filters(store, ws):
    """Scores are single-precision dot products; the order is stable, best
    first; a vector of another length scores 0.0."""
    q = local_vector("query")
    vectors = {
        "half": q * np.float32(0.5), "same": q, "minus": -q, "short": q[:10], "empty": [],
        "tie1": q * np.float32(0.25), "tie2": q * np.float32(0.25), "other": local_vector("other"),
    }
    write_index(ws, [entry(t, v) for t, v in vectors.items()])
    scores = {t: float(dot32(q, v)) if len(v) == 64 else 0.0 for t, v in vectors.items()}

    def expect(min_score, max_results):
        kept = [(t, s) for t, s in scores.items() if np.float32(s) >= np.float32(min_score)]
        kept.sort(key=lambda ts: -ts[1])  # Python's sort is stable too
        return [{"path": "memory/x.md", "snippet": t, "score": s} for t, s in kept[:max_results]]

    for min_score in (0.0, -2.0, 0.2, 1, 0.25 - 1e-9, float("-inf")):
        for max_results in (0, 1, 3, 5, 100):
            assert store.search("query", max_results, min_score) == expect(min_score, max_results)
    assert store.search("query", min_score=float("nan")) == []
    assert store.search("query", min_score=float("inf")) == []
    default = store.search("query", max_results=100)
    assert "minus" not in [h["snippet"] for h in default]
    zero = [h["snippet"] for h in default if h["score"] == 0.0]
    assert zero == ["short", "empty"] and [h["snippet"] for h in default][-2:] == zero


@pytest.mark.parametrize("count", [2, 20, 21, 500])
def test_equal_scores_keep_index_order(store, ws, count):
    q = local_vector("q")
    rng = np.random.default_rng(count)
    levels = [q, q * np.float32(0.5), np.zeros(64, np.float32)]
    picks = rng.integers(0, 3, count)
    write_index(ws, [entry(f"e{i}", levels[p]) for i, p in enumerate(picks)])
    got = [h["snippet"] for h in store.search("q", max_results=count, min_score=-1)]
    expected = [f"e{i}" for p in range(3) for i in range(count) if picks[i] == p]
    assert got == expected


@pytest.mark.parametrize("max_results", [1, 7, 64, 65, 400])
@pytest.mark.parametrize("min_score", [0.0, float("-inf")])
def test_best_few_of_many_ties(store, ws, max_results, min_score):
    """The first results of the stable order when many entries tie, fewer
    asked for than tie at a level, more than there are, or none passing."""
    q = local_vector("q")
    rng = np.random.default_rng(max_results)
    levels = [q, q * np.float32(0.5), np.zeros(64, np.float32), -np.zeros(64, np.float32), -q]
    vectors = [levels[p] if p < len(levels) else rng.standard_normal(64).astype(np.float32)
               for p in rng.integers(0, len(levels) + 2, 300)]
    write_index(ws, [entry(f"e{i}", v) for i, v in enumerate(vectors)])
    scores = [dot32(q, v) for v in vectors]
    kept = sorted((i for i in range(len(vectors)) if scores[i] >= np.float32(min_score)), key=lambda i: -scores[i])
    got = store.search("q", max_results=max_results, min_score=min_score)
    assert [(h["snippet"], h["score"]) for h in got] == [(f"e{i}", float(scores[i])) for i in kept[:max_results]]


def test_negative_zero_and_zero_keep_their_order(store, ws):
    q = local_vector("q")
    zero_plus = np.zeros(64, np.float32)
    zero_minus = -np.zeros(64, np.float32)
    write_index(ws, [entry("minus", zero_minus), entry("plus", zero_plus), entry("minus2", zero_minus)])
    assert [h["snippet"] for h in store.search("q")] == ["minus", "plus", "minus2"]


def test_huge_values_score_infinite_and_rank_first(store, ws):
    q = local_vector("q")
    write_index(ws, [entry("small", q * np.float32(0.1)), entry("huge", q * np.float32(3e38)),
                     entry("minus", q * np.float32(-3e38))])
    hits = store.search("q", min_score=float("-inf"))
    assert [h["snippet"] for h in hits][0] == "huge" and hits[0]["score"] > 3e38


def test_array_form_and_unknown_keys(store, ws):
    q = local_vector("q")
    text = json.dumps([
        ["id", "memory/a.md", 1, 2, "as array", [float(x) for x in q]],
        {"extra": {"nested": [1, {"x": None}]}, **entry("as object", q, path="memory/b.md"), "more": "x"},
        entry("ints", [1] * 64),
    ])
    index_path(ws).write_text(text)
    hits = store.search("q", max_results=3, min_score=-5)
    assert [(h["snippet"], h["path"]) for h in hits][:2] == [("as array", "memory/a.md"), ("as object", "memory/b.md")]
    assert hits[2]["score"] == float(dot32(q, np.ones(64)))


def test_numbers_widen_to_single_precision(store, ws):
    """Integers, big integers, exponents and values past the single-precision
    range are read as a double and then narrowed."""
    q = local_vector("q")
    raw = ["1", "-2", "18446744073709551615", "-9223372036854775808", "1E-50", "0.1", "-0.0", "16777217",
           "0.30000001192092896", "1e-46", "123456789012345678901234567890"]
    vec = (raw * 6)[:64]
    vec[0] = "3.4028235e38"
    text = ('[{"id":"i","path":"p","start_line":0,"end_line":0,"text":"t","vector":[' + ",".join(vec) + "]}]")
    index_path(ws).write_text(text)
    [hit] = store.search("q", min_score=float("-inf"))
    values = np.array([np.float32(float(x)) for x in vec], np.float32)
    expected = dot32(q, values)
    assert hit["score"] == float(expected) or (np.isnan(expected) and np.isnan(hit["score"]))


# ---------------------------------------------------------------- reader errors

GOOD = {"id": "a", "path": "p", "start_line": 0, "end_line": 0, "text": "t", "vector": [1.0]}


def pretty(items):
    return json.dumps(items, indent=2)


def without(key):
    return {k: v for k, v in GOOD.items() if k != key}


@pytest.mark.parametrize("text, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("not json", "expected ident at line 1 column 2"),
    ("x", "expected value at line 1 column 1"),
    ("{}", "invalid type: map, expected a sequence at line 1 column 0"),
    ('"x"', 'invalid type: string "x", expected a sequence at line 1 column 3'),
    ("[1]", "invalid type: integer `1`, expected struct IndexEntry at line 1 column 2"),
    ("[null]", "invalid type: null, expected struct IndexEntry at line 1 column 5"),
    ('[ "a\\nb"]', 'invalid type: string "a\\nb", expected struct IndexEntry at line 1 column 8'),
    ("[true]", "invalid type: boolean `true`, expected struct IndexEntry at line 1 column 5"),
    ("[-1.5]", "invalid type: floating point `-1.5`, expected struct IndexEntry at line 1 column 5"),
    ("[]  x", "trailing characters at line 1 column 5"),
    ("[", "EOF while parsing a list at line 1 column 1"),
    ("[{}", "missing field `id` at line 1 column 3"),
    ("[{},]", "missing field `id` at line 1 column 3"),
    (pretty([without("vector")]), "missing field `vector` at line 8 column 3"),
    (pretty([GOOD, without("text")]), "missing field `text` at line 20 column 3"),
    ('[{"id":"a","id":"b"}]', "duplicate field `id` at line 1 column 15"),
    ('[{"vector":[],"vector" : []}]', "duplicate field `vector` at line 1 column 23"),
    ('[["a","p",0,0]]', "invalid length 4, expected struct IndexEntry with 6 elements at line 1 column 14"),
    ('[[]]', "invalid length 0, expected struct IndexEntry with 6 elements at line 1 column 3"),
    ('[["a","p",0,0,"t",[],7]]', "trailing characters at line 1 column 22"),
    ('[{"id":1}]', "invalid type: integer `1`, expected a string at line 1 column 8"),
    ('[{"path":null}]', "invalid type: null, expected a string at line 1 column 13"),
    ('[{"start_line":-1}]', "invalid value: integer `-1`, expected u64 at line 1 column 17"),
    ('[{"end_line":1.0}]', "invalid type: floating point `1.0`, expected u64 at line 1 column 16"),
    ('[{"start_line":-0}]', "missing field `id` at line 1 column 18"),  # "-0" is the integer 0
    ('[{"end_line":-0.0}]', "invalid type: floating point `-0.0`, expected u64 at line 1 column 17"),
    ('[{"end_line":-0e0}]', "invalid type: floating point `-0.0`, expected u64 at line 1 column 17"),
    ('[{"end_line":"0"}]', 'invalid type: string "0", expected u64 at line 1 column 16'),
    ('[{"start_line":18446744073709551616}]',
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"),
    ('[{"vector":[1,null]}]', "invalid type: null, expected f32 at line 1 column 18"),
    ('[{"vector":[1,"2"]}]', 'invalid type: string "2", expected f32 at line 1 column 17'),
    ('[{"vector":{}}]', "invalid type: map, expected a sequence at line 1 column 11"),
    ('[{"vector":[1,]}]', "trailing comma at line 1 column 15"),
    ('[{"vector":[1e999]}]', "number out of range at line 1 column 17"),
    ('[{"text":"a\x01"}]', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"),
    ('[{"id" "a"}]', "expected `:` at line 1 column 8"),
    ('[{"text":"\\q"}]', "invalid escape at line 1 column 12"),
    ('[{"text":"\\u12"}]', "invalid escape at line 1 column 15"),
    ('[{"text":"abc', "EOF while parsing a string at line 1 column 13"),
    ('[{1:2}]', "key must be a string at line 1 column 3"),
])
def test_reader_errors(store, ws, text, message):
    index_path(ws).write_text(text)
    with pytest.raises(ValueError) as err:
        store.search("q")
    assert str(err.value) == "Failed to parse index: " + message


def test_read_errors(store, ws):
    index_path(ws).write_bytes(b'[{"text": "\xff"}]')
    with pytest.raises(IOError) as err:
        store.search("q")
    assert str(err.value) == "Failed to read index file: stream did not contain valid UTF-8"
    index_path(ws).unlink()
    index_path(ws).mkdir()
    with pytest.raises(IOError) as err:
        store.search("q")
    assert str(err.value) == "Failed to read index file: Is a directory (os error 21)"


@pytest.mark.parametrize("special", ["fifo", "zero"])
def test_special_index_files_are_refused_without_blocking(store, ws, special):
    if special == "fifo":
        os.mkfifo(index_path(ws))
    else:
        index_path(ws).symlink_to("/dev/zero")
    with pytest.raises(IOError) as err:
        store.search("q")
    assert str(err.value) == "Failed to read index file: Invalid argument (os error 22)"


# ---------------------------------------------------------------- cache


def test_changed_index_is_read_again(store, ws):
    q = local_vector("q")
    write_index(ws, [entry("first", q)])
    assert store.search("q")[0]["snippet"] == "first"
    assert store.search("q")[0]["snippet"] == "first"
    # Same size, rewritten in place (same inode), modification time moved on.
    st = os.stat(index_path(ws))
    with open(index_path(ws), "r+") as f:
        f.write(json.dumps([entry("other", q)]))
    os.utime(index_path(ws), ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    assert store.search("q")[0]["snippet"] == "other"
    # A file broken after a good read is refused, not served from memory.
    index_path(ws).write_text('[{"id":')
    with pytest.raises(ValueError):
        store.search("q")
    # A rebuild replaces the file.
    (ws / "memory" / "MEMORY.md").write_text("q")
    store.build_index()
    assert [h["snippet"] for h in store.search("q")] == ["q"]
    index_path(ws).unlink()
    assert store.search("q") == []


def test_index_rewritten_with_its_old_times_is_read_again(store, ws):
    """A rewrite in place that keeps the size and puts the old modification
    time back (as `cp -p` or `rsync --inplace` leave it) is still a new file."""
    q = local_vector("q")
    write_index(ws, [entry("first", q)])
    assert store.search("q")[0]["snippet"] == "first"
    old = os.stat(index_path(ws))
    # On a file system with coarse time stamps the change time moves only
    # with the clock's tick: rewrite until it has moved.
    for _ in range(1000):
        with open(index_path(ws), "r+") as f:
            f.write(json.dumps([entry("other", q)]))
        os.utime(index_path(ws), ns=(old.st_atime_ns, old.st_mtime_ns))
        new = os.stat(index_path(ws))
        if new.st_ctime_ns != old.st_ctime_ns:
            break
        time.sleep(0.001)
    assert (new.st_ino, new.st_size, new.st_mtime_ns) == (old.st_ino, old.st_size, old.st_mtime_ns)
    assert MemoryStore(ws).search("q")[0]["snippet"] == "other"
    assert store.search("q")[0]["snippet"] == "other"


def stamp(path):
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns


# Rewrites the index in place once from a process of its own, whole and in
# one write, after a pause of `pause` seconds.
REWRITER = r"""
import os, sys, time
path, text, pause = sys.argv[1], sys.argv[2], float(sys.argv[3])
data = open(text, "rb").read()
fd = os.open(path, os.O_WRONLY)
print("ready", flush=True)
time.sleep(pause)
os.pwrite(fd, data, 0)
os.close(fd)
"""


def test_index_rewritten_while_a_search_reads_it_is_read_as_it_is_afterwards(store, ws):
    """A writer stamps the file's times when its write starts: a search that
    reads while the write is under way sees the stamp of the finished file
    but part of the old text. Once the writer is done, the next search
    answers from the file as it is."""
    import random
    import subprocess
    import sys

    q = local_vector("q")
    texts = {}
    for name in ("a", "b"):
        texts[name] = ws / "memory" / f"{name}.json"
        texts[name].write_text(json.dumps([entry(name * 800, q)] * 3000))
    index_path(ws).write_bytes(texts["a"].read_bytes())
    rng = random.Random(7)
    for trial in range(40):
        now = "ab"[(trial + 1) % 2]
        writer = subprocess.Popen([sys.executable, "-c", REWRITER, str(index_path(ws)), str(texts[now]),
                                   str(rng.uniform(0, 0.01))], stdout=subprocess.PIPE, text=True)
        assert writer.stdout.readline() == "ready\n"
        while writer.poll() is None:
            try:
                store.search("q")
            except ValueError:
                pass
        writer.wait(30)
        got = {h["snippet"] for h in store.search("q", max_results=5000)}
        assert got == {now * 800}, trial


def test_index_changed_through_a_shared_mapping_is_read_as_it_is(store, ws):
    """A second change to a page of a shared mapping that is still to be
    written back leaves the file's times alone."""
    import mmap

    q = local_vector("q")
    write_index(ws, [entry("AAA", q)])
    text = index_path(ws).read_bytes()
    at = text.index(b"AAA")
    with open(index_path(ws), "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        m[at:at + 3] = b"XXX"  # the first change to the page stamps the file
        assert store.search("q")[0]["snippet"] == "XXX"
        before = stamp(index_path(ws))
        m[at:at + 3] = b"BBB"
        assert stamp(index_path(ws)) == before
        assert store.search("q")[0]["snippet"] == "BBB"


def test_two_stores_on_one_workspace_share_the_files(ws):
    a, b = MemoryStore(ws), MemoryStore(ws)
    a.write_long_term("shared")
    assert b.read_long_term() == "shared"
    a.build_index()
    assert b.search("shared")[0]["snippet"] == "shared"


def test_vector_values_read_exactly(store, ws):
    """Decimal texts of every kind read as the double nearest to them, then
    narrowed: each entry's score equals the one computed from Python's reading."""
    rng = np.random.default_rng(5)
    q = local_vector("q")
    texts = []
    for i in range(300):
        kind = i % 6
        x = rng.standard_normal(64) * 10.0 ** rng.integers(-8, 8, 64)
        if kind == 0:
            row = [repr(float(np.float32(v))) for v in x]
        elif kind == 1:
            row = [repr(float(v)) for v in x]
        elif kind == 2:
            row = [f"{v:.25e}" for v in x]
        elif kind == 3:
            row = [f"{v:.17f}" for v in x]
        elif kind == 4:
            row = [str(int(v * 1e6)) for v in x]
        else:
            row = [np.format_float_positional(np.float32(v), unique=True, trim="0") for v in x]
        texts.append(row)
    index_path(ws).write_text("[" + ",".join(
        '{"id":"i","path":"p","start_line":0,"end_line":0,"text":"%d","vector":[%s]}' % (i, ",".join(row))
        for i, row in enumerate(texts)) + "]")
    hits = store.search("q", max_results=1000, min_score=float("-inf"))
    got = {int(h["snippet"]): h["score"] for h in hits}
    for i, row in enumerate(texts):
        expected = dot32(q, [np.float32(float(v)) for v in row])
        assert got[i] == float(expected), i


def test_vectors_of_mixed_lengths(store, ws):
    """Entries of several lengths, interleaved: each scores against the query
    only when its length matches."""
    q = local_vector("q")
    rng = np.random.default_rng(3)
    vectors = [rng.standard_normal([64, 3, 64, 0, 65][i % 5]).astype(np.float32) for i in range(53)]
    write_index(ws, [entry(str(i), v) for i, v in enumerate(vectors)])
    hits = store.search("q", max_results=100, min_score=float("-inf"))
    got = {int(h["snippet"]): h["score"] for h in hits}
    assert got == {i: float(dot32(q, v)) if len(v) == 64 else 0.0 for i, v in enumerate(vectors)}


def write_large_index(ws, seed):
    """An index of 33,000 entries of 64 random values, large enough to be
    scored on several threads; entry i's text is str(i). Returns the vectors."""
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((33_000, 64)).astype(np.float32)
    index_path(ws).write_text("[" + ",".join(
        '{"id":"i","path":"p","start_line":0,"end_line":0,"text":"%d","vector":[%s]}' % (i, ",".join(map(repr, row)))
        for i, row in enumerate(vectors.tolist())) + "]")
    return vectors


def test_large_index_scores_every_entry(store, ws):
    """An index large enough to be scored on several threads gives every
    entry its own single-precision sum."""
    vectors = write_large_index(ws, seed=9)
    q = local_vector("q")
    expected = np.zeros(len(vectors), np.float32)
    for i in range(64):  # value by value, one rounding per product and per sum
        expected = (expected + (q[i] * vectors[:, i]).astype(np.float32)).astype(np.float32)
    hits = store.search("q", max_results=len(vectors), min_score=float("-inf"))
    got = np.zeros(len(vectors), np.float32)
    got[[int(h["snippet"]) for h in hits]] = [h["score"] for h in hits]
    assert len(hits) == len(vectors) and np.array_equal(got, expected)
    order = np.argsort(-expected, kind="stable")[:50]
    assert [h["snippet"] for h in hits[:50]] == [str(i) for i in order]


def test_scoring_threads_cost_nothing_between_searches(store, ws, run_python):
    """The helpers that score a large index beside a search sleep once
    searches come farther apart than one takes: between them the process
    spends no processor time (a fresh interpreter, whose only threads are
    its own)."""
    write_large_index(ws, seed=11)
    done = run_python(f"""
        import time
        from tavik_core import MemoryStore
        m = MemoryStore({str(ws)!r})
        idle = []
        for _ in range(10):
            m.search("q")
            c0 = time.process_time()
            time.sleep(0.05)
            idle.append(time.process_time() - c0)
        print(max(idle[2:]) * 1000)
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 2.0  # ms of processor time in 50 ms without a search


def test_scoring_threads_across_fork(store, ws, run_python):
    """The threads that score a large index beside the search: kept for the
    next searches without adding more, started afresh in a forked child (the
    parent's are not there), kept by the parent, and no obstacle to the
    interpreter's exit (a fresh interpreter: the suite's own process runs
    threads)."""
    vectors = write_large_index(ws, seed=10)
    done = run_python(f"""
        import os, time, warnings
        from tavik_core import MemoryStore
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a threaded process is the point

        def scoring_threads():
            names = [open(f"/proc/self/task/{{t}}/comm").read().strip() for t in os.listdir("/proc/self/task")]
            return names.count("tavik-score")

        def hits():
            return [(h["snippet"], h["score"]) for h in m.search("q", 33_000, float("-inf"))]

        cpus = len(os.sched_getaffinity(0))
        m = MemoryStore({str(ws)!r})
        first = hits()
        assert all(hits() == first for _ in range(20))
        started = scoring_threads()
        assert (started > 0) == (cpus > 1) and started < cpus, (started, cpus)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                ok = scoring_threads() == 0 and all(hits() == first for _ in range(5))
                code = 0 if ok and (scoring_threads() > 0) == (cpus > 1) and scoring_threads() < cpus else 1
            finally:
                os._exit(code)
        deadline = time.monotonic() + 30
        while True:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got:
                break
            assert time.monotonic() < deadline, "the child did not finish"
            time.sleep(0.01)
        assert os.waitstatus_to_exitcode(status) == 0
        assert hits() == first and 0 < scoring_threads() <= started or cpus == 1
        print(" ".join(snippet for snippet, _ in first[:20]))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    expected = np.zeros(len(vectors), np.float32)
    q = local_vector("q")
    for i in range(64):
        expected = (expected + (q[i] * vectors[:, i]).astype(np.float32)).astype(np.float32)
    assert done.stdout.split() == [str(i) for i in np.argsort(-expected, kind="stable")[:20]]
