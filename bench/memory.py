"""MemoryStore.search over a large index beside Python baselines.

The index: 10,000 entries of 1,536-value vectors (the size of a common
embeddings model), in the index file's own layout, each value written with 9
significant digits (about one digit more than the shortest text needs).

(a) cold search: a new store each time, so the index file is read and parsed
    again; without a key the query's local vector (64 values) scores nothing,
    so this is the parse; figure also as MB/s
(b) warm search: the same store again, the file unchanged (the parsed index is
    reused); the query's 1,536 values come from a local embeddings service, so
    every entry is scored; the service's round trip is measured apart
(c) spaced warm search: an index of 40,000 entries of 64 values (the local
    embedding's length, so no service is asked), searched again and again
    5 ms apart, as an agent searches: the wall time of each search and the
    process's processor time per search, what helper threads spend between
    searches included

Beside each wall time stands the processor time per call of the whole process
(every thread of it, also between calls): speed bought with more threads
shows there.

Baselines in the same run: json.load + numpy (float32 matrix, dot products,
stable top-k), and orjson + numpy. The index is written once; every figure is
then measured with all CPUs and again pinned to one CPU, each in a fresh
interpreter (see bench/stats.py).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import stats
import tavik_core as t

try:
    import orjson
except ImportError:  # `make bench` installs it
    orjson = None

ENTRIES = 10_000
DIMS = 1536
COLD_ROUNDS = 9
JSON_ROUNDS = 3  # about 3 s each
ORJSON_ROUNDS = 5
WARM_ROUNDS = 41
WARM_UP = 5  # untimed rounds first: the caches fill over the first few
SPACED_ENTRIES = 40_000
SPACED_DIMS = 64
SPACED_GAP = 0.005
SPACED_ROUNDS = 21
SPACED_CALLS = 40  # searches a round
SETTLED = 2.1  # seconds: a parsed index is kept once its file is this old


def settle(path):
    """Waits until the index file is old enough for its parse to be kept."""
    st = os.stat(path)
    wait = max(st.st_mtime, st.st_ctime) + SETTLED - time.time()
    if wait > 0:
        time.sleep(wait)


def cpu_per_call(fn, rounds, calls, gap=0.0):
    """fn() called `calls` times a round, `gap` seconds apart: the wall time
    of each call, and for each round the processor time of the whole process
    per call (all its threads, what they spend between the calls included)."""
    walls, cpus = [], []
    for _ in range(rounds):
        c0 = time.process_time()
        for _ in range(calls):
            t0 = time.perf_counter()
            fn()
            walls.append(time.perf_counter() - t0)
            if gap:
                time.sleep(gap)
        cpus.append((time.process_time() - c0) / calls)
    return stats.Figure(walls), stats.Figure(cpus)


def write_index(path, rng, entries=ENTRIES, dims=DIMS):
    vectors = rng.standard_normal((entries, dims), dtype=np.float32) / np.float32(np.sqrt(dims))
    with open(path, "w") as f:
        f.write("[\n")
        for i, row in enumerate(vectors):
            values = ",\n      ".join(f"{x:.9g}" for x in row.tolist())
            f.write(f'  {{\n    "id": "{i:08x}-0000-4000-8000-000000000000",\n    "path": "memory/notes.md",\n'
                    f'    "start_line": 0,\n    "end_line": 0,\n    "text": "note number {i}",\n'
                    f'    "vector": [\n      {values}\n    ]\n  }}{"," if i + 1 < entries else ""}\n')
        f.write("]")


def numpy_search(entries_vectors, q, k=5):
    scores = entries_vectors @ q
    order = np.argsort(-scores, kind="stable")[:k]
    return order, scores[order]


# The stand-in service: one thread, raw sockets and a reply made once, so
# that its own time per request (an http.server handler costs about 0.3 ms)
# does not count as the search's.
SERVER = """
import json, socket, sys
body = json.dumps({"data": [{"embedding": json.load(open(sys.argv[1]))}]}).encode()
reply = (b"HTTP/1.1 200 OK\\r\\ncontent-type: application/json\\r\\ncontent-length: "
         + str(len(body)).encode() + b"\\r\\nconnection: close\\r\\n\\r\\n" + body)
s = socket.create_server(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    with c:
        data = b""
        while b"\\r\\n\\r\\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\\r\\n\\r\\n")
        length = 0
        for line in head.split(b"\\r\\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            chunk = c.recv(65536)
            if not chunk:
                break
            rest += chunk
        c.sendall(reply)
"""


def embeddings_service(tmp, vector):
    """A local embeddings service (a subprocess: search holds the interpreter
    lock while it asks) that answers every text with `vector`."""
    vec_path = os.path.join(tmp, "vector.json")
    with open(vec_path, "w") as f:
        json.dump([float(x) for x in vector], f)
    proc = subprocess.Popen([sys.executable, "-c", SERVER, vec_path], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def local_vector(text):
    """The local embedding of `text` (64 values), as the module makes it."""
    import hashlib

    d = hashlib.sha256(text.encode()).digest()
    v = np.array([np.float32(d[i % 32]) / np.float32(127.5) - np.float32(1.0) for i in range(64)], dtype=np.float32)
    return v / max(np.sqrt(np.float32((v * v).sum())), np.float32(1e-6))


def measure(ws, spaced_ws):
    """Every figure of this bench over the indexes in `ws` and `spaced_ws`,
    in this interpreter."""
    for key in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE", "http_proxy", "HTTP_PROXY"):
        os.environ.pop(key, None)
    rng = np.random.default_rng(8)
    path = os.path.join(t.MemoryStore(ws).memory_dir, ".index.json")
    query = "note number 42"
    qfull = rng.standard_normal(DIMS, dtype=np.float32) / np.float32(np.sqrt(DIMS))
    out = {}

    # (a) Without a key the query's local vector has 64 values, so the
    # entries are parsed but not scored: the parse alone.
    def cold():
        s = t.MemoryStore(ws)
        t0 = time.perf_counter()
        s.search(query)
        return time.perf_counter() - t0

    out["cold"] = stats.rounds(cold, COLD_ROUNDS)

    def json_numpy(loads):
        with open(path, "rb") as f:
            data = loads(f.read())
        mat = np.array([e["vector"] for e in data], dtype=np.float32)
        numpy_search(mat, qfull)

    out["json"] = stats.timed(lambda: json_numpy(json.loads), JSON_ROUNDS, warmup=0)
    if orjson:
        out["orjson"] = stats.timed(lambda: json_numpy(orjson.loads), ORJSON_ROUNDS, warmup=0)
    with open(path, "rb") as f:
        mat = np.array([e["vector"] for e in json.load(f)], dtype=np.float32)
    numpy_search(mat, qfull)
    out["numpy_warm"], out["numpy_warm_cpu"] = cpu_per_call(lambda: numpy_search(mat, qfull), WARM_ROUNDS, 1)

    # (b) A query of the index's length, from a local embeddings service:
    # every entry is scored. The service's round trip is measured apart,
    # on an empty index. numpy's answer to check ours against is taken
    # before the index is read: numpy's BLAS threads keep spinning on every
    # CPU for a while after a call, and would hold up the rounds below.
    order, top = numpy_search(mat, qfull)
    proc, port = embeddings_service(ws, qfull)
    try:
        os.environ["OPENAI_API_KEY"] = "bench"
        os.environ["OPENAI_API_BASE"] = f"http://127.0.0.1:{port}"
        os.environ["no_proxy"] = "127.0.0.1"
        warm_store = t.MemoryStore(ws)
        hits = warm_store.search(query)
        assert [h["snippet"] for h in hits] == [f"note number {i}" for i in order], "different order"
        assert np.allclose([h["score"] for h in hits], top, atol=1e-5), "different scores"
        for _ in range(WARM_UP):
            warm_store.search(query)
        out["warm"], out["warm_cpu"] = cpu_per_call(lambda: warm_store.search(query), WARM_ROUNDS, 1)
        with tempfile.TemporaryDirectory() as empty:
            empty_store = t.MemoryStore(empty)
            with open(os.path.join(empty_store.memory_dir, ".index.json"), "w") as f:
                f.write("[]")
            out["http"] = stats.timed(lambda: empty_store.search(query), WARM_ROUNDS, warmup=WARM_UP)
    finally:
        for key in ("OPENAI_API_KEY", "OPENAI_API_BASE"):
            os.environ.pop(key, None)
        proc.kill()
        proc.wait()

    # (c) Searches 5 ms apart over a smaller index, scored against the
    # query's local vector, beside numpy's dot products and top-k.
    spaced_store = t.MemoryStore(spaced_ws)
    spaced_path = os.path.join(spaced_store.memory_dir, ".index.json")
    with open(spaced_path, "rb") as f:
        small = np.array([e["vector"] for e in json.load(f)], dtype=np.float32)
    qlocal = local_vector("q")
    order, top = numpy_search(small, qlocal)
    settle(spaced_path)
    hits = spaced_store.search("q")
    assert [h["snippet"] for h in hits] == [f"note number {i}" for i in order], "different order"
    for _ in range(WARM_UP):
        spaced_store.search("q")
        numpy_search(small, qlocal)
    out["spaced"], out["spaced_cpu"] = cpu_per_call(lambda: spaced_store.search("q"), SPACED_ROUNDS, SPACED_CALLS,
                                                    SPACED_GAP)
    out["numpy_spaced"], out["numpy_spaced_cpu"] = cpu_per_call(lambda: numpy_search(small, qlocal), SPACED_ROUNDS,
                                                                SPACED_CALLS, SPACED_GAP)
    return out


def main():
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as ws, tempfile.TemporaryDirectory() as spaced_ws:
        store = t.MemoryStore(ws)
        path = os.path.join(store.memory_dir, ".index.json")
        t0 = time.perf_counter()
        write_index(path, rng)
        mb = os.path.getsize(path) / 1e6
        print(f"index: {ENTRIES} entries x {DIMS} values, {mb:.0f} MB (written in {time.perf_counter() - t0:.1f} s)")
        write_index(os.path.join(t.MemoryStore(spaced_ws).memory_dir, ".index.json"), rng, SPACED_ENTRIES, SPACED_DIMS)
        print(f"spaced index: {SPACED_ENTRIES} entries x {SPACED_DIMS} values")
        results = stats.modes(measure, ws, spaced_ws)
    print(f"MemoryStore.search; {stats.LEGEND}")
    stats.mode_loads(results)
    print("(a) cold search: the index file read and parsed")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["cold"], "ms", 1e3, f"{mb / f['cold'].median:.0f} MB/s")
        for key, name in (("json", "json.load + numpy"), ("orjson", "orjson + numpy")):
            if key in f:
                stats.line(f"{mode:<14}{name}", f[key], "ms", 1e3,
                           f"{mb / f[key].median:.0f} MB/s; tavik_core speed {stats.speedup(f['cold'], f[key]):.1f}x this")
    print("(b) warm search, every entry scored and ranked: wall time, then processor time per search")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["warm"], "ms", 1e3,
                   f"speed {stats.speedup(f['warm'], f['numpy_warm']):.2f}x numpy; "
                   f"scoring and ranking {(f['warm'].median - f['http'].median) * 1e3:.2f} ms (medians)")
        stats.line(f"{mode:<14}  processor time", f["warm_cpu"], "ms", 1e3)
        stats.line(f"{mode:<14}of which the embeddings request", f["http"], "ms", 1e3)
        stats.line(f"{mode:<14}numpy dot + stable top-k", f["numpy_warm"], "ms", 1e3)
        stats.line(f"{mode:<14}  processor time", f["numpy_warm_cpu"], "ms", 1e3)
    print(f"(c) spaced warm search, {SPACED_ENTRIES:,} x {SPACED_DIMS}, {SPACED_GAP * 1e3:.0f} ms apart: "
          "wall time, then processor time per search")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["spaced"], "ms", 1e3,
                   f"speed {stats.speedup(f['spaced'], f['numpy_spaced']):.2f}x numpy")
        stats.line(f"{mode:<14}  processor time", f["spaced_cpu"], "ms", 1e3)
        stats.line(f"{mode:<14}numpy dot + stable top-k", f["numpy_spaced"], "ms", 1e3)
        stats.line(f"{mode:<14}  processor time", f["numpy_spaced_cpu"], "ms", 1e3)
    (all_mode, every), (one_mode, one) = results
    print("targets, from the medians:")
    stats.verdict(f"(c) processor time with all CPUs <= 2x on one: "
                  f"{every['spaced_cpu'].median / one['spaced_cpu'].median:.2f}x",
                  every["spaced_cpu"].median <= 2 * one["spaced_cpu"].median)
    stats.verdict(f"(c) answer with all CPUs faster than on one: {stats.speedup(every['spaced'], one['spaced']):.2f}x",
                  every["spaced"].median < one["spaced"].median)
    stats.verdict(f"(b) {all_mode}: at or above numpy: {stats.speedup(every['warm'], every['numpy_warm']):.2f}x",
                  every["warm"].median <= every["numpy_warm"].median)
    stats.verdict(f"(b) {one_mode}: on par with numpy (within 10%): "
                  f"{stats.speedup(one['warm'], one['numpy_warm']):.2f}x",
                  one["warm"].median <= 1.1 * one["numpy_warm"].median)


if __name__ == "__main__":
    main()
