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


def write_index(path, rng):
    vectors = rng.standard_normal((ENTRIES, DIMS), dtype=np.float32) / np.float32(np.sqrt(DIMS))
    with open(path, "w") as f:
        f.write("[\n")
        for i, row in enumerate(vectors):
            values = ",\n      ".join(f"{x:.9g}" for x in row.tolist())
            f.write(f'  {{\n    "id": "{i:08x}-0000-4000-8000-000000000000",\n    "path": "memory/notes.md",\n'
                    f'    "start_line": 0,\n    "end_line": 0,\n    "text": "note number {i}",\n'
                    f'    "vector": [\n      {values}\n    ]\n  }}{"," if i + 1 < ENTRIES else ""}\n')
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


def measure(ws):
    """Every figure of this bench over the index in `ws`, in this interpreter."""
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
    out["numpy_warm"] = stats.timed(lambda: numpy_search(mat, qfull), WARM_ROUNDS, warmup=WARM_UP)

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
        out["warm"] = stats.timed(lambda: warm_store.search(query), WARM_ROUNDS, warmup=WARM_UP)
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
    return out


def main():
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as ws:
        store = t.MemoryStore(ws)
        path = os.path.join(store.memory_dir, ".index.json")
        t0 = time.perf_counter()
        write_index(path, rng)
        mb = os.path.getsize(path) / 1e6
        print(f"index: {ENTRIES} entries x {DIMS} values, {mb:.0f} MB (written in {time.perf_counter() - t0:.1f} s)")
        results = stats.modes(measure, ws)
    print(f"MemoryStore.search; {stats.LEGEND}")
    stats.mode_loads(results)
    print("(a) cold search: the index file read and parsed")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["cold"], "ms", 1e3, f"{mb / f['cold'].median:.0f} MB/s")
        for key, name in (("json", "json.load + numpy"), ("orjson", "orjson + numpy")):
            if key in f:
                stats.line(f"{mode:<14}{name}", f[key], "ms", 1e3,
                           f"{mb / f[key].median:.0f} MB/s; tavik_core speed {stats.speedup(f['cold'], f[key]):.1f}x this")
    print("(b) warm search, every entry scored and ranked")
    for mode, f in results:
        stats.line(f"{mode:<14}tavik_core", f["warm"], "ms", 1e3,
                   f"speed {stats.speedup(f['warm'], f['numpy_warm']):.2f}x numpy; "
                   f"scoring and ranking {(f['warm'].median - f['http'].median) * 1e3:.2f} ms (medians)")
        stats.line(f"{mode:<14}of which the embeddings request", f["http"], "ms", 1e3)
        stats.line(f"{mode:<14}numpy dot + stable top-k", f["numpy_warm"], "ms", 1e3)


if __name__ == "__main__":
    main()
