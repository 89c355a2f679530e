"""HTML to Markdown throughput on real pages, beside html2text and markdownify.

The pages are the Python documentation that Debian's python3-doc package
installs (`make bench` installs it); a sample of them, the same bytes for
every converter, measured in one run:

- the conversion itself: the module's html_to_markdown and html_to_text,
  driven by bench/html_convert.cpp (compiled here against the module's
  sources);
- WebFetchTool end to end: each page served from 127.0.0.1 and fetched as
  Markdown, HTTP and JSON included; threads take part, so this is measured
  with all CPUs and again pinned to one CPU, each in a fresh interpreter;
- html2text and markdownify (PyPI) on the same pages, decoded the way the
  tool decodes them.

Each figure is the median over rounds with its spread (see bench/stats.py).

Targets: at least 100 MB/s for the conversion itself and at least 40 times
html2text.

    python bench/html.py [--mb N] [--rounds N] [--docs DIR]
"""
import os
import sys

import stats  # before this folder leaves sys.path

# This file's own folder comes first on sys.path and its name would hide the
# standard library's html package (which http.server and html2text import).
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import asyncio  # noqa: E402
import glob  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import urllib.parse  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOC_DIRS = ["/usr/share/doc/python3-doc/html"] + sorted(glob.glob("/usr/share/doc/python3.*-doc/html"))
DRIVER_SOURCES = ["bench/html_convert.cpp", "src/tools/html.cpp", "src/tools/html_entities.cpp",
                  "src/base/utf8.cpp", "src/base/unicode.cpp", "src/base/unicode_tables.cpp"]


def find_pages(docs, limit_bytes):
    """The pages of the docs folder in a fixed order, taken in turn from each
    part (library, reference, howto, ...) until `limit_bytes` are gathered."""
    root = pathlib.Path(docs)
    parts = {}
    for path in sorted(root.rglob("*.html")):
        rel = path.relative_to(root).parts
        parts.setdefault(rel[0] if len(rel) > 1 else "", []).append(path)
    chosen, total = [], 0
    queues = [list(v) for _, v in sorted(parts.items())]
    while total < limit_bytes and any(queues):
        for q in queues:
            if q and total < limit_bytes:
                path = q.pop(0)
                chosen.append(path)
                total += path.stat().st_size
    return chosen


def native_figures(files, rounds):
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        sys.exit("bench/html.py: no C++ compiler")
    with tempfile.TemporaryDirectory() as tmp:
        exe = pathlib.Path(tmp) / "html_convert"
        cmd = [cxx, "-std=c++20", "-O2", "-I", str(ROOT / "src"), "-I/usr/include/re2"]
        cmd += [str(ROOT / s) for s in DRIVER_SOURCES] + ["-o", str(exe), "-pthread", "-lre2"]
        subprocess.run(cmd, check=True)
        out = {}
        for mode in ("markdown", "text"):
            run = subprocess.run([str(exe), mode, str(rounds)] + [str(f) for f in files],
                                 check=True, capture_output=True, text=True)
            out[mode] = stats.Figure(json.loads(run.stdout)["seconds"])
        return out


class _Server(ThreadingHTTPServer):
    request_queue_size = 128
    daemon_threads = True


def serve(bodies):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = bodies[urllib.parse.urlsplit(self.path).path]
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = _Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True).start()
    return httpd


def fetch_figures(files, rounds):
    """WebFetchTool over the pages, in this interpreter."""
    import tavik_core

    for var in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ.pop(var, None)
    bodies = {f"/{i}": pathlib.Path(f).read_bytes() for i, f in enumerate(files)}
    httpd = serve(bodies)
    base = f"http://127.0.0.1:{httpd.server_address[1]}"
    tool = tavik_core.WebFetchTool(max_chars=10**9)

    async def one_by_one():
        for path in bodies:
            got = json.loads(await tool.execute(base + path))
            assert got["extractor"] == "readability", got["extractor"]

    async def all_at_once():
        sem = asyncio.Semaphore(16)

        async def one(path):
            async with sem:
                return await tool.execute(base + path)

        await asyncio.gather(*(one(p) for p in bodies))

    try:
        return {name: stats.timed(lambda: asyncio.run(fn()), rounds)
                for name, fn in (("sequential", one_by_one), ("16 at once", all_at_once))}
    finally:
        httpd.shutdown()
        httpd.server_close()


def baseline_figures(texts, rounds):
    figures = {}
    try:
        import html2text
    except ImportError:
        html2text = None
    try:
        import markdownify
    except ImportError:
        markdownify = None
    if html2text is not None:
        def run_html2text():
            for t in texts:
                h = html2text.HTML2Text()
                h.body_width = 0
                h.handle(t)
        figures["html2text"] = stats.timed(run_html2text, rounds, warmup=0)
    if markdownify is not None:
        figures["markdownify"] = stats.timed(lambda: [markdownify.markdownify(t) for t in texts], rounds, warmup=0)
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=float, default=8.0, help="megabytes of pages to convert (default 8)")
    ap.add_argument("--rounds", type=int, default=15, help="rounds of the module's conversion (default 15)")
    ap.add_argument("--fetch-rounds", type=int, default=11, help="rounds of WebFetchTool (default 11)")
    ap.add_argument("--baseline-rounds", type=int, default=3,
                    help="rounds of html2text and markdownify, a few seconds each (default 3)")
    ap.add_argument("--docs", default=None, help="folder of HTML pages (default: python3-doc's)")
    args = ap.parse_args()

    docs = args.docs or next((d for d in DOC_DIRS if os.path.isdir(d)), None)
    if docs is None:
        sys.exit("bench/html.py: no python3-doc pages found: apt-get install python3-doc (or pass --docs)")
    files = find_pages(docs, int(args.mb * 1e6))
    pages = [f.read_bytes() for f in files]
    total = sum(map(len, pages))
    mb = total / 1e6
    print(f"{len(files)} pages of {docs}, {mb:.1f} MB")

    native = native_figures(files, args.rounds)
    texts = [p.decode("utf-8", errors="replace") for p in pages]
    baselines = baseline_figures(texts, args.baseline_rounds)
    fetched = stats.modes(fetch_figures, [str(f) for f in files], args.fetch_rounds)

    h2t = baselines.get("html2text")
    print(f"{stats.LEGEND}; speed in MB/s of HTML read; x html2text from the medians")
    stats.mode_loads(fetched)

    def row(label, fig):
        note = f"{stats.speedup(fig, h2t):.1f}x html2text" if h2t and fig is not h2t else ""
        stats.line(label, fig.rate(mb), "MB/s", note=note, width=58)

    row("html_to_markdown (conversion itself)", native["markdown"])
    row("html_to_text (conversion itself)", native["text"])
    for mode, figs in fetched:
        for k in ("sequential", "16 at once"):
            row(f"{mode:<14}WebFetchTool markdown, {k}", figs[k])
    for k, fig in baselines.items():
        row(f"{k} (PyPI)", fig)

    print("targets, from the medians:")
    conv = mb / native["markdown"].median
    stats.verdict(f"the conversion itself >= 100 MB/s: {conv:.0f} MB/s", conv >= 100)
    if h2t:
        ratio = stats.speedup(native["markdown"], h2t)
        stats.verdict(f"the conversion itself >= 40x html2text: {ratio:.0f}x", ratio >= 40)
    else:
        print("html2text not installed: pip install html2text markdownify")


if __name__ == "__main__":
    main()
