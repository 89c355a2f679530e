"""JSON fetches: the memory and time of WebFetchTool fetching a 60 MB JSON body
(application/json, answered cut at the default 50,000 bytes) from a local
server, one at a time and four at once, beside what a Python user would write:
urllib + json.loads + json.dumps(indent=2, sort_keys=True) cut to the same
length.

Each round runs in a fresh interpreter, which first makes one small request
(so that threads, the HTTP client and the runtime exist) and then reports the
growth of its peak resident memory (VmHWM) over the big fetches and their
wall time. All of it (server included) is measured with all CPUs and again
pinned to one CPU (see bench/stats.py).
"""
import os
import sys

import stats  # before this folder leaves sys.path

# bench/html.py would stand in for the standard html module that http.server imports.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import json  # noqa: E402
import subprocess  # noqa: E402
import textwrap  # noqa: E402
import threading  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402

ROUNDS = {"tavik": 7, "python": 3}  # the Python rounds take 5-30 s each
BODY_BYTES = 60_000_000
PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy")


def big_json(size):
    """A JSON array of small records, about `size` bytes."""
    def record(i):
        return {"id": i, "name": f"item {i}", "tags": ["alpha", "beta", "\u00e9t\u00e9"], "score": i * 0.25,
                "ok": i % 2 == 0, "nested": {"z": "text \"quoted\"", "y": [1, 2, 3], "x": None}}
    return json.dumps([record(i) for i in range(size // len(json.dumps(record(10 ** 6))))]).encode()


def serve(body):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            data = body if self.path == "/big" else b'{"a": 1}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


CHILD = textwrap.dedent("""
    import asyncio, json, sys, time, urllib.request
    from concurrent.futures import ThreadPoolExecutor
    base, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def peak():  # VmHWM: ru_maxrss would start from the parent's peak, kept across fork and exec
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

    def python_fetch(url):
        data = urllib.request.urlopen(url).read()
        text = json.dumps(json.loads(data), indent=2, sort_keys=True, ensure_ascii=False)
        return text.encode()[:50000].decode("utf-8", "ignore")

    async def tavik_fetches(tool):
        return await asyncio.gather(*(tool.execute(base + "/big") for _ in range(n)))

    if kind == "tavik":
        import tavik_core
        tool = tavik_core.WebFetchTool()
        async def warm():
            await tool.execute(base + "/small")
        asyncio.run(warm())
        before, t0 = peak(), time.perf_counter()
        texts = asyncio.run(tavik_fetches(tool))
        assert all(json.loads(t)["extractor"] == "json" for t in texts)
    else:
        python_fetch(base + "/small")
        before, t0 = peak(), time.perf_counter()
        with ThreadPoolExecutor(n) as pool:
            texts = list(pool.map(python_fetch, [base + "/big"] * n))
    print(json.dumps([peak() - before, time.perf_counter() - t0]))
""")


def child_env():
    env = dict(os.environ)
    for k in PROXY_VARS:
        env.pop(k, None)
    return env


def measure_rounds(base, kind, n):
    growths, times = [], []
    for _ in range(ROUNDS[kind]):
        out = subprocess.run([sys.executable, "-c", CHILD, base, kind, str(n)], capture_output=True, text=True,
                             env=child_env(), timeout=600)
        if out.returncode != 0:
            raise SystemExit(f"{kind} x{n} failed: {out.stderr[-2000:]}")
        growth, seconds = json.loads(out.stdout)
        growths.append(growth)
        times.append(seconds)
    return {"growth": stats.Figure(growths), "time": stats.Figure(times)}


def measure():
    """Every figure of this bench, in this interpreter and the ones it starts."""
    body = big_json(BODY_BYTES)
    server = serve(body)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        out = {f"{kind} x{n}": measure_rounds(base, kind, n) for n in (1, 4) for kind in ("tavik", "python")}
    finally:
        server.shutdown()
    out["bytes"] = len(body)
    return out


def main():
    results = stats.modes(measure)
    size = results[0][1]["bytes"]
    print(f"JSON fetch of a {size / 1e6:.1f} MB body, cut at 50,000 bytes; fresh interpreters; {stats.LEGEND}")
    stats.mode_loads(results)
    for n in (1, 4):
        for kind, label in (("tavik", "WebFetchTool"), ("python", "urllib+json.loads+dumps")):
            print(f"{label} x{n}")
            for mode, f in results:
                fig = f[f"{kind} x{n}"]
                stats.line(f"{mode:<14}peak RSS growth", fig["growth"], "MB", 1e-6,
                           f"{fig['growth'].median / (size * n):.1f}x the bodies", width=34)
                stats.line(f"{mode:<14}wall time", fig["time"], "s", width=34)


if __name__ == "__main__":
    main()
