"""WebFetchTool against 1,000 silent peers at once.

A listening socket that never accepts (a backlog of 4096: every connection
completes in the kernel and then hears nothing) is fetched 1,000 times at once.
Each fetch must end with the send error at its 30 s limit, counted from its
own call, however many wait together: the spread of the end times (call to
answer) is reported, target 30-31 s for every one of them.

Meanwhile read_file of a small file and a fetch of a healthy local page are
issued one after another (a pause of 50 ms between rounds) for the whole 30 s;
their latencies (median, 90th percentile, largest, best) are shown beside the same
calls with no fetch in flight, as a ratio of the medians.

The run is made twice in fresh interpreters: on all CPUs, and pinned to one
with `taskset -c 0`.
"""
import os
import sys

# bench/html.py would stand in for the standard library's html module.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import asyncio  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import shutil  # noqa: E402
import socket  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402

import tavik_core as t  # noqa: E402

SILENT = 1000
LIMIT = 30.0


class Page(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"<html><head><title>t</title></head><body><p>hello</p></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def spread(xs, scale=1e3):
    """Median, 90th percentile, largest and best (smallest), scaled."""
    xs = sorted(xs)
    p90 = xs[min(len(xs) - 1, int(len(xs) * 0.9))]
    return statistics.median(xs) * scale, p90 * scale, xs[-1] * scale, xs[0] * scale


async def probe(path, page, stop):
    """Latencies of read_file and of a healthy fetch until stop() is true."""
    reads, fetches = [], []
    reader, fetcher = t.ReadFileTool(), t.WebFetchTool()
    while not stop():
        t0 = time.perf_counter()
        assert await reader.execute(path) == "hello, tools\n"
        reads.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        assert json.loads(await fetcher.execute(page))["status"] == 200
        fetches.append(time.perf_counter() - t0)
        await asyncio.sleep(0.05)
    return reads, fetches


async def timed_fetch(tool, url):
    t0 = time.perf_counter()
    answer = await tool.execute(url)
    return time.perf_counter() - t0, answer


async def run(path, page, silent_url):
    # Quiet baseline: the same probes for 5 s with nothing else in flight.
    t_end = time.monotonic() + 5
    quiet_reads, quiet_fetches = await probe(path, page, lambda: time.monotonic() > t_end)

    tool = t.WebFetchTool()
    fetches = [asyncio.ensure_future(timed_fetch(tool, silent_url)) for _ in range(SILENT)]
    busy_reads, busy_fetches = await probe(path, page, lambda: all(f.done() for f in fetches))
    ends = []
    expected = json.dumps({"error": f"error sending request for url ({silent_url})", "url": silent_url},
                          separators=(",", ":"))
    for f in fetches:
        took, answer = f.result()
        assert answer == expected, answer
        ends.append(took)
    return ends, quiet_reads, busy_reads, quiet_fetches, busy_fetches


def child():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ.pop(k, None)
    deaf = socket.create_server(("127.0.0.1", 0), backlog=4096)
    silent_url = f"http://127.0.0.1:{deaf.getsockname()[1]}/silent"
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Page)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    page = f"http://127.0.0.1:{httpd.server_address[1]}/"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "small.txt")
        with open(path, "w") as f:
            f.write("hello, tools\n")
        ends, qr, br, qf, bf = asyncio.run(run(path, page, silent_url))
    lo, med, hi = min(ends), statistics.median(ends), max(ends)
    ok = LIMIT <= lo and hi <= LIMIT + 1
    print(f"  {SILENT} silent fetches end after  min {lo:.3f} s  median {med:.3f} s  max {hi:.3f} s"
          f"   (target {LIMIT:.0f}-{LIMIT + 1:.0f} s: {'met' if ok else 'MISSED'})")
    for label, quiet, busy in (("read_file", qr, br), ("healthy fetch", qf, bf)):
        q, b = spread(quiet), spread(busy)
        print(f"  {label:<14} quiet  median {q[0]:7.3f} ms  p90 {q[1]:7.3f} ms  max {q[2]:7.3f} ms  best {q[3]:7.3f} ms  ({len(quiet)} calls)")
        print(f"  {'':<14} busy   median {b[0]:7.3f} ms  p90 {b[1]:7.3f} ms  max {b[2]:7.3f} ms  best {b[3]:7.3f} ms  ({len(busy)} calls)"
              f"   ratio of medians {b[0] / q[0]:5.2f}x")
    sys.exit(0 if ok else 1)


def main():
    runs = [("all CPUs", [])]
    if shutil.which("taskset"):
        runs.append(("pinned to CPU 0", ["taskset", "-c", "0"]))
    failed = False
    for label, prefix in runs:
        print(f"({label})")
        done = subprocess.run(prefix + [sys.executable, __file__, "--child"], timeout=LIMIT * 4)
        failed = failed or done.returncode != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    child() if sys.argv[1:] == ["--child"] else main()
