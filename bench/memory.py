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
stable top-k), and orjson + numpy. Each figure is the best of a few rounds.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import tavik_core as t

try:
    import orjson
except ImportError:  # `make bench` installs it
    orjson = None

ENTRIES = 10_000
DIMS = 1536
ROUNDS = 3
WARM_ROUNDS = 20


def best(fn, rounds=ROUNDS):
    return min(fn() for _ in range(rounds))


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


SERVER = """
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
body = json.dumps({"data": [{"embedding": json.load(open(sys.argv[1]))}]}).encode()
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
"""


def embeddings_service(tmp, vector):
    """A local embeddings service (a subprocess: search holds the interpreter
    lock while it asks) that answers every text with `vector`."""
    vec_path = os.path.join(tmp, "vector.json")
    with open(vec_path, "w") as f:
        json.dump([float(x) for x in vector], f)
    proc = subprocess.Popen([sys.executable, "-c", SERVER, vec_path], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def main():
    for key in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE", "http_proxy", "HTTP_PROXY"):
        os.environ.pop(key, None)
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as ws:
        store = t.MemoryStore(ws)
        path = os.path.join(store.memory_dir, ".index.json")
        t0 = time.perf_counter()
        write_index(path, rng)
        size = os.path.getsize(path)
        mb = size / 1e6
        print(f"index: {ENTRIES} entries x {DIMS} values, {mb:.0f} MB (written in {time.perf_counter() - t0:.1f} s)")
        query = "note number 42"

        # (a) Without a key the query's local vector has 64 values, so the
        # entries are parsed but not scored: the parse alone.
        def cold():
            s = t.MemoryStore(ws)
            t0 = time.perf_counter()
            s.search(query)
            return time.perf_counter() - t0

        cold_s = best(cold)

        def json_numpy():
            t0 = time.perf_counter()
            with open(path, "rb") as f:
                data = json.load(f)
            mat = np.array([e["vector"] for e in data], dtype=np.float32)
            numpy_search(mat, qfull)
            return time.perf_counter() - t0

        def orjson_numpy():
            t0 = time.perf_counter()
            with open(path, "rb") as f:
                data = orjson.loads(f.read())
            mat = np.array([e["vector"] for e in data], dtype=np.float32)
            numpy_search(mat, qfull)
            return time.perf_counter() - t0

        qfull = rng.standard_normal(DIMS, dtype=np.float32) / np.float32(np.sqrt(DIMS))
        json_s = best(json_numpy, 1)
        orjson_s = best(orjson_numpy) if orjson else float("nan")
        with open(path, "rb") as f:
            mat = np.array([e["vector"] for e in json.load(f)], dtype=np.float32)

        def numpy_warm():
            t0 = time.perf_counter()
            numpy_search(mat, qfull)
            return time.perf_counter() - t0

        numpy_warm_s = best(numpy_warm, WARM_ROUNDS)

        # (b) A query of the index's length, from a local embeddings service:
        # every entry is scored. The service's round trip is measured apart,
        # on an empty index.
        proc, port = embeddings_service(ws, qfull)
        try:
            os.environ["OPENAI_API_KEY"] = "bench"
            os.environ["OPENAI_API_BASE"] = f"http://127.0.0.1:{port}"
            os.environ["no_proxy"] = "127.0.0.1"
            warm_store = t.MemoryStore(ws)
            hits = warm_store.search(query)
            order, top = numpy_search(mat, qfull)
            assert [h["snippet"] for h in hits] == [f"note number {i}" for i in order], "different order"
            assert np.allclose([h["score"] for h in hits], top, atol=1e-5), "different scores"

            def warm():
                t0 = time.perf_counter()
                warm_store.search(query)
                return time.perf_counter() - t0

            warm_s = best(warm, WARM_ROUNDS)
            with tempfile.TemporaryDirectory() as empty:
                empty_store = t.MemoryStore(empty)
                with open(os.path.join(empty_store.memory_dir, ".index.json"), "w") as f:
                    f.write("[]")

                def round_trip():
                    t0 = time.perf_counter()
                    empty_store.search(query)
                    return time.perf_counter() - t0

                http_s = best(round_trip, WARM_ROUNDS)
        finally:
            for key in ("OPENAI_API_KEY", "OPENAI_API_BASE"):
                os.environ.pop(key, None)
            proc.kill()
            proc.wait()

    print(f"(a) cold search (parse)  tavik {cold_s * 1e3:7.1f} ms ({mb / cold_s:5.0f} MB/s)   "
          f"json+numpy {json_s * 1e3:7.1f} ms ({mb / json_s:4.0f} MB/s, x{json_s / cold_s:.1f})   "
          f"orjson+numpy {orjson_s * 1e3:7.1f} ms ({mb / orjson_s:4.0f} MB/s, x{orjson_s / cold_s:.1f})")
    print(f"(b) warm search, scored  tavik {warm_s * 1e3:7.2f} ms, of which the embeddings request "
          f"{http_s * 1e3:.2f} ms -> scoring and ranking {(warm_s - http_s) * 1e3:.2f} ms   "
          f"numpy dot + stable top-k {numpy_warm_s * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
