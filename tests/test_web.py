"""WebFetchTool and WebSearchTool against HTTP servers on 127.0.0.1.

The servers run in threads of this process: the tools' execute methods are
awaitable and never hold the interpreter lock while the transfer runs."""
import asyncio
import gc
import json
import resource
import selectors
import socket
import textwrap
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

import pytest

import tavik_core
from conftest import MEMORY_BANDS, OWN_MAPPINGS, QuietHTTPServer, run_limited_python

PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy")

DOCS_PAGE = b"<html><head><title>Docs</title></head><body><h1>Intro</h1><p>Hello</p></body></html>"


class Server:
    """A local server whose routes are (status, headers, body) tuples or callables."""

    def __init__(self):
        self.routes = {}
        self.seen = []  # (path, headers) of each request, in order
        self.events = {}
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                server.seen.append((self.path, dict(self.headers.items())))
                path = urllib.parse.urlsplit(self.path).path
                route = server.routes.get(path)
                if route is None:
                    route = (404, {"Content-Type": "text/plain"}, b"no such page")
                if callable(route):
                    route(self)
                    return
                status, headers, body = route
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = QuietHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def event(self, name):
        return self.events.setdefault(name, threading.Event())

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server(monkeypatch):
    for k in PROXY_VARS:
        monkeypatch.delenv(k, raising=False)
    s = Server()
    yield s
    s.close()


@pytest.fixture
def server2(server):
    s = Server()
    yield s
    s.close()


async def fetch(url, *args, **kwargs):
    text = await asyncio.wait_for(tavik_core.WebFetchTool().execute(url, *args, **kwargs), 60)
    assert isinstance(text, str)
    return text


def page(body, ctype="text/html", status=200):
    return (status, {"Content-Type": ctype} if ctype is not None else {}, body)


def answer(text, url, status=200, final=None, extractor="raw", truncated=False):
    """The compact result object, built independently of the module."""
    obj = {"extractor": extractor, "finalUrl": final or url, "length": len(text.encode()), "status": status,
           "text": text, "truncated": truncated, "url": url}
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


# ------------------------------------------------------------------ the tool surface

def test_fetch_tool_surface():
    tool = tavik_core.WebFetchTool()
    assert tool.name == "web_fetch"
    assert tool.description == "Fetch URL and extract readable content (HTML \u2192 markdown/text)."
    assert tool.parameters == {
        "type": "object",
        "properties": {"url": {"description": "URL to fetch", "type": "string"},
                       "extractMode": {"type": "string", "enum": ["markdown", "text"], "default": "markdown"},
                       "maxChars": {"type": "integer", "minimum": 100}},
        "required": ["url"]}
    assert list(tool.parameters["properties"]) == ["extractMode", "maxChars", "url"]
    schema = tool.to_schema_py()
    assert list(schema) == ["type", "function"]
    assert schema["function"]["parameters"] == tool.parameters
    assert tavik_core.WebFetchTool.__text_signature__ == "(max_chars=50000)"
    assert tavik_core.WebFetchTool.__doc__ == "Fetch and extract content from a URL."
    assert tool.execute.__text_signature__ == '($self, url, extractMode="markdown", maxChars=None)'
    assert not hasattr(tool, "max_chars")
    with pytest.raises(AttributeError):
        tool.name = "x"


def test_search_tool_surface():
    tool = tavik_core.WebSearchTool(api_key="k")
    assert tool.name == "web_search"
    assert tool.description == "Search the web. Returns titles, URLs, and snippets."
    assert tool.parameters == {
        "type": "object",
        "properties": {"query": {"description": "Search query", "type": "string"},
                       "count": {"type": "integer", "description": "Results (1-10)", "minimum": 1, "maximum": 10}},
        "required": ["query"]}
    assert tavik_core.WebSearchTool.__text_signature__ == "(api_key=None, max_results=5)"
    assert tavik_core.WebSearchTool.__doc__ == "Search the web using Brave Search API."
    assert tool.execute.__text_signature__ == "($self, query, count=None)"
    assert not hasattr(tool, "api_key") and not hasattr(tool, "max_results")


@pytest.mark.parametrize("make, message", [
    (lambda: tavik_core.WebFetchTool(max_chars=None), "argument 'max_chars'"),
    (lambda: tavik_core.WebFetchTool(max_chars=-1), None),
    (lambda: tavik_core.WebSearchTool(max_results=None), "argument 'max_results'"),
    (lambda: tavik_core.WebSearchTool(api_key=5), "argument 'api_key'"),
])
def test_constructor_arguments(make, message):
    with pytest.raises((TypeError, OverflowError, ValueError)) as e:
        make()
    if message:
        assert message in str(e.value)


async def test_execute_arguments():
    tool = tavik_core.WebFetchTool()
    with pytest.raises(TypeError, match="argument 'url'"):
        tool.execute(b"http://x/")
    with pytest.raises(TypeError, match="argument 'extractMode'"):
        tool.execute("http://x/", None)
    with pytest.raises(TypeError, match="argument 'maxChars'"):
        tool.execute("http://x/", "text", "10")
    with pytest.raises(TypeError, match="argument 'count'"):
        tavik_core.WebSearchTool(api_key="").execute("q", "3")


def test_execute_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        tavik_core.WebFetchTool().execute("ftp://x/")


# ------------------------------------------------------------------ validation

@pytest.mark.parametrize("url, reason", [
    ("ftp://example.com/file", "Only http/https allowed, got 'ftp'"),
    ("file:///etc/passwd", "Only http/https allowed, got 'file'"),
    ("localhost:8080", "Only http/https allowed, got 'localhost'"),
    ("example.com/page", "relative URL without a base"),
    ("", "relative URL without a base"),
    ("http://", "empty host"),
    ("http://example.com:99999/", "invalid port number"),
    ("http://1.2.3.4.5/", "invalid IPv4 address"),
    ("http://[::1/", "invalid IPv6 address"),
    ("http://exa mple.com/", "invalid domain character"),
    ("http://xn--a.com/", "invalid international domain name"),
])
async def test_validation_errors(url, reason):
    text = await fetch(url)
    assert text == json.dumps({"error": "URL validation failed: " + reason, "url": url}, separators=(",", ":"))


# ------------------------------------------------------------------ kinds and extraction

async def test_html_page_as_markdown_and_text(server):
    server.routes["/docs"] = page(DOCS_PAGE)
    url = server.base + "/docs"
    assert await fetch(url) == answer("# Docs\n\nDocs\n# Intro\nHello", url, extractor="readability")
    text = json.loads(await fetch(url, "text"))
    assert text["text"] == "# Docs\n\nDocsIntroHello"
    # Any mode other than exactly "markdown" is the text conversion.
    for mode in ("Markdown", "md"):
        assert json.loads(await fetch(url, mode))["text"] == text["text"]


@pytest.mark.parametrize("body, ctype, extractor, text", [
    (b'{"b": 1, "a": [1, {"y": null, "x": "\xc3\xa9"}]}', "application/json; charset=utf-8", "json",
     '{\n  "a": [\n    1,\n    {\n      "x": "\u00e9",\n      "y": null\n    }\n  ],\n  "b": 1\n}'),
    (b"{not json", "application/json", "raw", "{not json"),
    (b"", "application/json", "raw", ""),
    (b"[" * 128 + b"]" * 128, "application/json", "raw", "[" * 128 + "]" * 128),
    (b'{"a":1}', "Application/JSON", "raw", '{"a":1}'),
    (b"plain text\n", "text/plain", "raw", "plain text\n"),
    (b"no type", None, "raw", "no type"),
    (b" \n\t<!DOCTYPE html><p>Hi</p>", "text/plain", "readability", "Hi"),
    (b"<HTML><p>Hi</p>", "Text/HTML", "readability", "Hi"),
    (b"\xef\xbb\xbf<!doctype html><p>Hi</p>", "text/plain", "raw", "\ufeff<!doctype html><p>Hi</p>"),
    (b"caf\xe9 \xff\xfe ok", "text/plain; charset=latin-1", "raw", "caf\ufffd \ufffd\ufffd ok"),
    (b"<p>x</p>", "text/html\x7f", "raw", "<p>x</p>"),
])
async def test_kinds(server, body, ctype, extractor, text):
    server.routes["/k"] = page(body, ctype)
    url = server.base + "/k"
    assert await fetch(url) == answer(text, url, extractor=extractor)


@pytest.mark.parametrize("html, expected", [
    (b"<title>  </title><p>x</p>", "#   \n\nx"),
    (b"<title></title><p>x</p>", "x"),
    (b"<p>x</p>", "x"),
    (b"<TITLE lang=en>A &amp; B</TITLE><p>x</p>", "# A & B\n\nA & Bx"),
])
async def test_title_heading(server, html, expected):
    server.routes["/t"] = page(html)
    assert json.loads(await fetch(server.base + "/t"))["text"] == expected


async def test_status_is_answered_not_raised(server):
    server.routes["/gone"] = page(b"<p>Gone away</p>", status=404)
    url = server.base + "/gone"
    assert await fetch(url) == answer("Gone away", url, status=404, extractor="readability")
    server.routes["/err"] = page(b"boom", "text/plain", status=500)
    assert json.loads(await fetch(server.base + "/err"))["status"] == 500


async def test_url_echoed_final_url_normalised(server):
    server.routes["/a/c"] = page(b"ok", "text/plain")
    url = server.base.replace("http://", "HTTP://") + "/a/./b/../c"
    assert await fetch(url) == answer("ok", url, final=server.base + "/a/c")
    bare = server.base  # no path: "/" is added
    assert json.loads(await fetch(bare))["finalUrl"] == server.base + "/"


# ------------------------------------------------------------------ the byte cut

@pytest.mark.parametrize("limit, text, truncated", [
    (0, "", True),
    (1, "h", True),
    (2, "h", True),             # the cut would split the two bytes of é
    (3, "h\u00e9", True),
    (5, "h\u00e9", True),        # ... or the three bytes of €
    (6, "h\u00e9\u20ac", False),  # exactly the length: whole
    (50000, "h\u00e9\u20ac", False),
])
async def test_cut_on_character_boundary(server, limit, text, truncated):
    server.routes["/u"] = page("h\u00e9\u20ac".encode(), "text/plain")
    url = server.base + "/u"
    assert await fetch(url, "markdown", limit) == answer(text, url, truncated=truncated)


JSON_BODY = b'{"b":"x\xffy\\u00e9", "a":1, "a":[-0, 18446744073709551616, 1E2]}'
JSON_PRETTY = '{\n  "a": [\n    -0.0,\n    1.8446744073709552e19,\n    100.0\n  ],\n  "b": "x\ufffdy\u00e9"\n}'


@pytest.mark.parametrize("body, limit, extractor, text", [
    # A repeated key (the last counts), number forms, a byte that is not UTF-8 inside a string.
    pytest.param(JSON_BODY, 1000, "json", JSON_PRETTY, id="whole"),
    pytest.param(JSON_BODY, len(JSON_PRETTY.encode()), "json", JSON_PRETTY, id="exactly"),
    # Cuts before, inside and after the three bytes of U+FFFD (72..74) and the two of \u00e9 (76, 77).
    *[pytest.param(JSON_BODY, n, "json", JSON_PRETTY.encode()[:n].decode("utf-8", "ignore"), id=f"cut-{n}")
      for n in (0, 1, 72, 73, 74, 75, 77, 78, len(JSON_PRETTY.encode()) - 1)],
    # Not JSON: the body itself, decoded lossily, cut on a character boundary.
    pytest.param(b"[1]\xff", 100, "raw", "[1]\ufffd", id="raw-lossy"),
    pytest.param(b'{"\xc3\xa9', 3, "raw", '{"', id="raw-cut-in-character"),
    pytest.param(b'{"\xc3\xa9', 4, "raw", '{"\u00e9', id="raw-whole"),
])
async def test_json_text_cut_while_written(server, body, limit, extractor, text):
    server.routes["/j"] = page(body, "application/json")
    url = server.base + "/j"
    whole = JSON_PRETTY if extractor == "json" else body.decode("utf-8", "replace")
    assert await fetch(url, "markdown", limit) == answer(text, url, extractor=extractor, truncated=text != whole)


def big_json(size):
    """A JSON array of records of about `size` bytes, and its first records."""
    def record(i):
        return {"id": i, "name": f"item {i}", "tags": ["alpha", "beta", "\u00e9t\u00e9"], "score": i * 0.25,
                "ok": i % 2 == 0, "nested": {"z": "text \"quoted\"", "y": [1, 2, 3], "x": None}}
    records = [record(i) for i in range(size // len(json.dumps(record(10 ** 6))))]
    return json.dumps(records).encode(), records[:1000]


def test_large_json_fetch_holds_no_value_tree(run_python, server):
    """A 60 MB JSON body is written out from its text: the fetch fits in 512 MB
    of address space beyond what the warmed-up process holds, where building
    the value would take over 1 GB. The child caps itself after a first fetch."""
    body, first = big_json(60_000_000)
    server.routes["/big"] = page(body, "application/json")
    server.routes["/small"] = page(b'{"a": 1}', "application/json")
    done = run_python(f"""
        import asyncio, json, os, resource
        import tavik_core
        for k in {PROXY_VARS!r}:
            os.environ.pop(k, None)

        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

        async def main():
            tool = tavik_core.WebFetchTool()
            assert json.loads(await tool.execute("{server.base}/small"))["extractor"] == "json"
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (512 << 20), hard))
            got = json.loads(await asyncio.wait_for(tool.execute("{server.base}/big"), 60))
            print(json.dumps(got))

        asyncio.run(main())
    """, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout)
    full = json.dumps(first, indent=2, sort_keys=True, ensure_ascii=False).encode()
    text = full[:50000].decode("utf-8", "ignore")
    assert got == {"extractor": "json", "finalUrl": server.base + "/big", "length": len(text.encode()),
                   "status": 200, "text": text, "truncated": True, "url": server.base + "/big"}


async def test_default_limit_from_constructor(server):
    server.routes["/long"] = page(b"x" * 300, "text/plain")
    url = server.base + "/long"
    got = json.loads(await tavik_core.WebFetchTool(max_chars=100).execute(url))
    assert (got["length"], got["truncated"]) == (100, True)
    got = json.loads(await tavik_core.WebFetchTool(max_chars=100).execute(url, maxChars=None))
    assert got["length"] == 100
    got = json.loads(await tavik_core.WebFetchTool(max_chars=100).execute(url, maxChars=1000))
    assert (got["length"], got["truncated"]) == (300, False)


# ------------------------------------------------------------------ redirects

def redirect_to(location, status=302):
    return (status, {"Location": location}, b"")


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
async def test_redirect_statuses(server, status):
    server.routes["/from"] = redirect_to("/to", status)
    server.routes["/to"] = page(b"here", "text/plain")
    got = json.loads(await fetch(server.base + "/from"))
    assert (got["finalUrl"], got["text"], got["url"]) == (server.base + "/to", "here", server.base + "/from")


async def test_five_redirects_followed_sixth_fails(server):
    for i in range(6):
        server.routes[f"/r{i}"] = redirect_to(f"/r{i + 1}")
    server.routes["/r6"] = page(b"end", "text/plain")
    got = json.loads(await fetch(server.base + "/r1"))
    assert (got["finalUrl"], got["text"]) == (server.base + "/r6", "end")
    url = server.base + "/r0"
    assert await fetch(url) == json.dumps(
        {"error": f"error following redirect for url ({server.base}/r5)", "url": url}, separators=(",", ":"))


async def test_relative_and_cross_origin_locations(server, server2):
    server.routes["/dir/start"] = redirect_to("../other/./page?x=1 2#frag")
    server.routes["/other/page"] = redirect_to(server2.base + "/end")
    server2.routes["/end"] = page(b"there", "text/plain")
    got = json.loads(await fetch(server.base + "/dir/start"))
    # The fragment of a Location is kept when the next one has none.
    assert got["finalUrl"] == server2.base + "/end#frag"
    assert [p for p, _ in server.seen] == ["/dir/start", "/other/page?x=1%202"]


@pytest.mark.parametrize("location", ["ftp://127.0.0.1/x", "http://[::1/x", "file:///etc/passwd"])
async def test_redirect_that_cannot_be_followed(server, location):
    server.routes["/bad"] = redirect_to(location)
    url = server.base + "/bad"
    assert await fetch(url) == json.dumps(
        {"error": f"error following redirect for url ({url})", "url": url}, separators=(",", ":"))


# ------------------------------------------------------------------ send and body failures

async def test_connection_refused_is_answered(server):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    url = f"http://127.0.0.1:{port}/x"
    assert await fetch(url) == json.dumps(
        {"error": f"error sending request for url ({url})", "url": url}, separators=(",", ":"))


async def test_body_over_the_cap_raises(server):
    chunk = b"x" * (1 << 20)

    def huge(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.end_headers()
        try:
            for _ in range(65):
                handler.wfile.write(chunk)
        except OSError:
            pass

    server.routes["/huge"] = huge
    with pytest.raises(RuntimeError) as e:
        await fetch(server.base + "/huge")
    assert str(e.value) == f"request or response body error for url ({server.base}/huge)"


def test_fetch_by_the_room_left_in_memory(server):
    """A 4 MiB page fetched again and again in a child with less and less
    room in its address space: with too little room for the body the fetch
    raises the body's error; with room for the body but not for the answer
    made of it (or for its str), it answers the error object "out of
    memory"; with room for all, the page. The client stays usable after each
    failure."""
    server.routes["/small"] = page(b"small", "text/plain")
    server.routes["/big"] = page(b"x" * (4 << 20), "text/plain")
    done = run_limited_python(textwrap.dedent(f"""
        import os
        for k in {PROXY_VARS!r}:
            os.environ.pop(k, None)
        from tavik_core import WebFetchTool
        fetch = WebFetchTool().execute
        CALLS = {{"fetch": (lambda url: fetch(url, maxChars=1 << 30), "{server.base}/small", "{server.base}/big")}}
        TOP = 40

        def whole(answer):
            return len(answer) > 4 << 20
    """) + MEMORY_BANDS, env=OWN_MAPPINGS, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout)["fetch"]
    body_error = f"RuntimeError: request or response body error for url ({server.base}/big)"
    no_memory = json.dumps({"error": "out of memory", "url": server.base + "/big"}, separators=(",", ":"))
    assert set(seen) == {body_error, no_memory, "content"}, seen
    assert seen[0] == body_error and seen[-1] == "content"


async def test_cancelled_fetch_stops_its_transfer(server):
    stopped = server.event("stopped")
    started = server.event("started")

    def trickle(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.end_headers()
        started.set()
        try:
            for _ in range(600):  # at most 60 s
                handler.wfile.write(b"x" * 1024)
                handler.wfile.flush()
                time.sleep(0.1)
        except OSError:
            stopped.set()

    server.routes["/trickle"] = trickle
    task = asyncio.ensure_future(tavik_core.WebFetchTool().execute(server.base + "/trickle"))
    assert await asyncio.to_thread(started.wait, 10)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    del task
    # The transfer ends: the server's writes fail once the connection is closed.
    assert await asyncio.to_thread(stopped.wait, 10)


async def test_short_time_outs_leave_no_transfer_behind(server):
    open_now = []
    lock = threading.Lock()

    def slow(handler):
        with lock:
            open_now.append(1)
        try:
            handler.send_response(200)
            handler.end_headers()
            for _ in range(300):  # at most 30 s
                handler.wfile.write(b"y" * 256)
                handler.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass
        finally:
            with lock:
                open_now.pop()

    server.routes["/slow"] = slow
    tool = tavik_core.WebFetchTool()
    for _ in range(10):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(tool.execute(server.base + "/slow"), 0.05)
    deadline = time.monotonic() + 10
    while open_now and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert not open_now


def test_fetch_after_fork(run_python, server):
    server.routes["/docs"] = page(DOCS_PAGE)
    done = run_python(f"""
        import asyncio, json, os
        import tavik_core
        for k in {PROXY_VARS!r}:
            os.environ.pop(k, None)

        async def status():
            text = await asyncio.wait_for(tavik_core.WebFetchTool().execute("{server.base}/docs"), 5)
            return json.loads(text)["status"]

        assert asyncio.run(status()) == 200
        pid = os.fork()
        if pid == 0:
            try:
                code = 0 if asyncio.run(status()) == 200 else 1
            except BaseException:
                code = 2
            os._exit(code)
        _, st = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(st), "parent", asyncio.run(status()))
    """)
    assert done.stdout.strip() == "child 0 parent 200", done.stderr


@pytest.mark.timeout(90)
async def test_thirty_second_limit_over_the_whole_exchange(server):
    def no_head(handler):
        time.sleep(40)

    def stalled_body(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", "100")
        handler.end_headers()
        handler.wfile.write(b"partial")
        handler.wfile.flush()
        time.sleep(40)

    def trickle(handler):  # one byte every half second, for longer than the limit
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.end_headers()
        try:
            for _ in range(100):
                handler.wfile.write(b"t")
                handler.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass

    server.routes["/no-head"] = no_head
    server.routes["/stalled"] = stalled_body
    server.routes["/trickle"] = trickle
    tool = tavik_core.WebFetchTool()
    start = time.monotonic()
    head, body, trickled = await asyncio.gather(
        tool.execute(server.base + "/no-head"), tool.execute(server.base + "/stalled"),
        tool.execute(server.base + "/trickle"), return_exceptions=True)
    assert time.monotonic() - start < 40
    assert isinstance(trickled, RuntimeError)
    assert str(trickled) == f"request or response body error for url ({server.base}/trickle)"
    url = server.base + "/no-head"
    assert head == json.dumps({"error": f"error sending request for url ({url})", "url": url},
                              separators=(",", ":"))
    assert isinstance(body, RuntimeError)
    assert str(body) == f"request or response body error for url ({server.base}/stalled)"


async def test_many_fetches_at_once(server):
    server.routes["/docs"] = page(DOCS_PAGE)
    tool = tavik_core.WebFetchTool()
    texts = await asyncio.gather(*(tool.execute(server.base + "/docs") for _ in range(20)))
    assert len(set(texts)) == 1 and json.loads(texts[0])["status"] == 200


async def test_large_page_converts(server):
    para = "<p>Some <b>bold</b> text &amp; a <a href='/x'>link</a></p>\n<ul><li>item</li></ul>\n"
    body = ("<html><head><title>Big</title><style>p{}</style></head><body>" + para * 65000 +
            "</body></html>").encode()
    assert len(body) > 5_000_000
    server.routes["/big"] = page(body)
    got = json.loads(await asyncio.wait_for(tavik_core.WebFetchTool().execute(server.base + "/big", maxChars=10**9), 60))
    assert got["text"].startswith("# Big\n\nBig")
    assert got["text"].count("[link](/x)") == 65000


# ------------------------------------------------------------------ many silent peers

class MuteServer:
    """Accepts every connection, reads what comes and never answers; counts the
    connections accepted and those still open."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.listener.setblocking(False)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/silent"
        self.accepted = 0
        self.open = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ)
        while not self.stopping:
            for key, _ in sel.select(0.05):
                if key.fileobj is self.listener:
                    try:
                        while True:
                            conn, _ = self.listener.accept()
                            conn.setblocking(False)
                            sel.register(conn, selectors.EVENT_READ)
                            self.accepted += 1
                            self.open += 1
                    except BlockingIOError:
                        pass
                    continue
                try:
                    gone = not key.fileobj.recv(4096)
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self.open -= 1
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def close(self):
        self.stopping = True
        self.thread.join(5)


@pytest.fixture
def mute(monkeypatch):
    """A MuteServer; the open-files limit is raised to its hard value for the
    hundreds of sockets on both ends."""
    for k in PROXY_VARS:
        monkeypatch.delenv(k, raising=False)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    s = MuteServer()
    yield s
    s.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


async def until(pred, bound=20):
    deadline = time.monotonic() + bound
    while not pred():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


async def test_silent_fetches_leave_file_and_store_work_free(mute, tmp_path):
    # More transfers than the blocking pool has threads: none of them takes one.
    count = 600
    tool = tavik_core.WebFetchTool()
    fetches = [asyncio.ensure_future(tool.execute(mute.url)) for _ in range(count)]
    try:
        assert await until(lambda: mute.accepted >= 512), mute.accepted
        (tmp_path / "note.txt").write_text("hello")
        read = await asyncio.wait_for(tavik_core.ReadFileTool().execute(str(tmp_path / "note.txt")), 5)
        assert read == "hello"
        listing = await asyncio.wait_for(tavik_core.ListDirTool().execute(str(tmp_path)), 5)
        assert "note.txt" in listing
        cron = tavik_core.CronService(str(tmp_path / "jobs.json"))
        job = await asyncio.wait_for(cron.add_job("n", tavik_core.CronSchedule("every", every_ms=60000), "m"), 5)
        assert (tmp_path / "jobs.json").exists() and job.name == "n"
        # Every transfer is under way at once, and none has ended.
        assert await until(lambda: mute.accepted == count), mute.accepted
        assert not any(f.done() for f in fetches)
    finally:
        for f in fetches:
            f.cancel()
    outcomes = await asyncio.gather(*fetches, return_exceptions=True)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    assert await until(lambda: mute.open == 0, 10), mute.open


@pytest.mark.parametrize("when", ["at once", "connected"])
async def test_cancel_then_drop_silent_fetches(mute, when):
    tool = tavik_core.WebFetchTool()
    for round in range(3):
        before = mute.accepted
        fetches = [tool.execute(mute.url) for _ in range(200)]
        if when == "connected":
            assert await until(lambda: mute.accepted == before + 200), mute.accepted - before
        for f in fetches:
            f.cancel()
        del fetches, f
        gc.collect()
        # No connection outlives its call.
        assert await until(lambda: mute.open == 0, 10), (round, mute.open)
    # The tool and the transfers behind it still work.
    server = Server()
    try:
        server.routes["/docs"] = page(DOCS_PAGE)
        assert json.loads(await fetch(server.base + "/docs"))["status"] == 200
    finally:
        server.close()


def test_fork_while_silent_fetches_wait(run_python, server):
    server.routes["/docs"] = page(DOCS_PAGE)
    done = run_python(f"""
        import asyncio, json, os, socket, threading
        import tavik_core
        for k in {PROXY_VARS!r}:
            os.environ.pop(k, None)
        deaf = socket.create_server(("127.0.0.1", 0), backlog=1024)  # never accepts
        silent = f"http://127.0.0.1:{{deaf.getsockname()[1]}}/x"
        tool = tavik_core.WebFetchTool()

        async def status():
            text = await asyncio.wait_for(tool.execute("{server.base}/docs"), 5)
            return json.loads(text)["status"]

        async def cancelled_silent():
            f = asyncio.ensure_future(tool.execute(silent))
            await asyncio.sleep(0.1)
            f.cancel()
            try:
                await asyncio.wait_for(f, 5)
            except asyncio.CancelledError:
                return True
            return False

        # The parent's transfers wait on a loop in another thread while it forks.
        loop = asyncio.new_event_loop()
        threading.Thread(target=loop.run_forever, daemon=True).start()
        async def silent_fetch():
            return await tool.execute(silent)
        pending = [asyncio.run_coroutine_threadsafe(silent_fetch(), loop) for _ in range(100)]
        assert asyncio.run(status()) == 200
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                try:
                    code = 0 if asyncio.run(status()) == 200 and asyncio.run(cancelled_silent()) else 1
                except BaseException:
                    code = 2
                os._exit(code)
            _, st = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(st))
        assert not any(p.done() for p in pending)
        for p in pending:
            loop.call_soon_threadsafe(p.cancel)
        print("parent", asyncio.run(status()), asyncio.run(cancelled_silent()))
    """)
    assert done.stdout.split("\n")[:-1] == ["child 0"] * 3 + ["parent 200 True"], done.stderr


def test_exit_with_silent_fetches_in_flight(run_python):
    done = run_python(f"""
        import asyncio, os, socket
        import tavik_core
        for k in {PROXY_VARS!r}:
            os.environ.pop(k, None)
        deaf = socket.create_server(("127.0.0.1", 0), backlog=1024)
        silent = f"http://127.0.0.1:{{deaf.getsockname()[1]}}/x"

        async def main():
            tool = tavik_core.WebFetchTool()
            pending = [tool.execute(silent) for _ in range(300)]
            await asyncio.sleep(0.3)
            pending[0].cancel()
            print("leaving")

        asyncio.run(main())
    """, timeout=20)
    assert (done.returncode, done.stdout) == (0, "leaving\n"), done.stderr


# ------------------------------------------------------------------ search

@pytest.fixture
def search(server, monkeypatch):
    monkeypatch.setenv("TAVIK_WEB_SEARCH_URL", server.base)
    monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    return server


def results(*items):
    return page(json.dumps({"web": {"results": list(items)}}).encode(), "application/json")


SEARCH = "/res/v1/web/search"


async def run_search(query, count=None, **kwargs):
    tool = tavik_core.WebSearchTool(**kwargs)
    text = await asyncio.wait_for(tool.execute(query, count), 60)
    assert isinstance(text, str)
    return text


async def test_search_listing_and_request(search):
    search.routes[SEARCH] = results({"title": "One", "url": "https://one/", "description": "First"},
                                    {"title": "Two", "url": "https://two/"})
    text = await run_search("rust lang~*é&x", api_key="secret")
    assert text == "Results for: rust lang~*é&x\n\n1. One\n   https://one/\n   First\n2. Two\n   https://two/"
    path, headers = search.seen[0]
    assert path == SEARCH + "?q=rust+lang%7E*%C3%A9%26x&count=5"
    assert headers["X-Subscription-Token"] == "secret"
    assert headers["Accept"] == "application/json"
    assert "User-Agent" not in headers


@pytest.mark.parametrize("count, max_results, asked", [
    (0, 5, 1), (50, 5, 10), (None, 0, 1), (None, 7, 7), (None, 99, 10), (3, 99, 3),
])
async def test_search_count_clamped(search, count, max_results, asked):
    search.routes[SEARCH] = results(*({"title": f"t{i}", "url": f"u{i}"} for i in range(12)))
    text = await run_search("q", count, api_key="k", max_results=max_results)
    assert search.seen[0][0].endswith(f"&count={asked}")
    assert text.count("\n   u") == asked
    assert f"\n{asked}. t{asked - 1}\n" in text + "\n"


@pytest.mark.parametrize("items, listing", [
    ([{}], "1. \n   "),
    ([5], "1. \n   "),
    ([{"title": 1, "url": None, "description": None}], "1. \n   "),
    ([{"title": "T", "url": "U", "description": 3}], "1. T\n   U"),
    ([{"title": "T", "url": "U", "description": ""}], "1. T\n   U\n   "),
])
async def test_search_item_shapes(search, items, listing):
    search.routes[SEARCH] = results(*items)
    assert await run_search("q", api_key="k") == "Results for: q\n\n" + listing


@pytest.mark.parametrize("body", [b"{}", b'{"web": {}}', b'{"web": {"results": []}}', b'{"web": {"results": {}}}',
                                  b"[1]"])
async def test_search_no_results(search, body):
    search.routes[SEARCH] = page(body, "application/json")
    assert await run_search("my query", api_key="k") == "No results for: my query"


async def test_search_key_missing(search, monkeypatch):
    assert await run_search("q") == "Error: BRAVE_API_KEY not configured"
    monkeypatch.setenv("BRAVE_API_KEY", "from-env")
    assert await run_search("q", api_key="") == "Error: BRAVE_API_KEY not configured"
    assert search.seen == []
    search.routes[SEARCH] = results({"title": "t", "url": "u"})
    tool = tavik_core.WebSearchTool()
    monkeypatch.delenv("BRAVE_API_KEY")  # read once, at construction
    await tool.execute("q")
    assert search.seen[0][1]["X-Subscription-Token"] == "from-env"


@pytest.mark.parametrize("status, text", [
    (401, "Error: HTTP 401 Unauthorized"),
    (429, "Error: HTTP 429 Too Many Requests"),
    (500, "Error: HTTP 500 Internal Server Error"),
    (599, "Error: HTTP 599 <unknown status code>"),
])
async def test_search_status_errors(search, status, text):
    search.routes[SEARCH] = page(b"not json at all", "text/plain", status=status)
    assert await run_search("q", api_key="k") == text


@pytest.mark.parametrize("status, first_bytes, text", [
    (401, b"", "Error: HTTP 401 Unauthorized"),
    (401, b"partial", "Error: HTTP 401 Unauthorized"),
    (503, b"", "Error: HTTP 503 Service Unavailable"),
])
async def test_search_error_status_answered_once_the_head_is_in(search, status, first_bytes, text):
    release = search.event("release")

    def stalled(handler):  # the head, maybe a few bytes of the body, then nothing
        handler.send_response(status)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", "100")
        handler.end_headers()
        handler.wfile.write(first_bytes)
        handler.wfile.flush()
        release.wait(30)

    search.routes[SEARCH] = stalled
    try:
        assert await asyncio.wait_for(run_search("q", api_key="k"), 5) == text
        # The same behind a redirect, whose own head is not the answer.
        search.routes[SEARCH] = redirect_to("/moved")
        search.routes["/moved"] = stalled
        assert await asyncio.wait_for(run_search("q", api_key="k"), 5) == text
    finally:
        release.set()


async def test_search_body_not_json_raises(search):
    search.routes[SEARCH] = page(b"<html>", "text/html")
    with pytest.raises(RuntimeError, match=r"^error decoding response body for url \(http://127\.0\.0\.1:\d+/res"):
        await run_search("q", api_key="k")


@pytest.mark.parametrize("key", ["bad\nkey", "bad\x01key", "bad\x7fkey"])
async def test_search_key_with_control_characters_is_refused(search, key):
    text = await run_search("q", api_key=key)
    assert text.startswith("Error: builder error for url (")
    assert search.seen == []


async def test_search_send_failure(search, monkeypatch):
    monkeypatch.setenv("TAVIK_WEB_SEARCH_URL", "http://127.0.0.1:9")
    text = await run_search("a b", api_key="k")
    assert text == "Error: error sending request for url (http://127.0.0.1:9/res/v1/web/search?q=a+b&count=5)"


async def test_search_key_stays_with_its_origin(search, server2):
    search.routes[SEARCH] = redirect_to("/same")
    search.routes["/same"] = redirect_to(server2.base + "/other")
    server2.routes["/other"] = results({"title": "t", "url": "u"})
    assert (await run_search("q", api_key="k")).startswith("Results for: q")
    assert search.seen[1][1].get("X-Subscription-Token") == "k"
    assert "X-Subscription-Token" not in server2.seen[0][1]


async def test_search_empty_query(search):
    search.routes[SEARCH] = results({"title": "t", "url": "u"})
    await run_search("", api_key="k")
    assert search.seen[0][0] == SEARCH + "?q=&count=5"
