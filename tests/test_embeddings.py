"""Embeddings of the memory index: the request to the embeddings service, the
key rules and every reply that falls back to the local vector.

The store's methods hold the interpreter lock while they wait for the
service, so the service runs in a subprocess."""
import json
import os
import select
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tavik_core import MemoryStore
from test_memory_index import index_path, local_vector, read_index

SERVER = textwrap.dedent("""
    import json, sys
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    log_path, reply_path = sys.argv[1], sys.argv[2]

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def record(self, body):
            with open(log_path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": body.decode("utf-8", "replace")}) + "\\n")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("content-length", 0)))
            self.record(body)
            with open(reply_path) as f:
                reply = json.load(f)
            data = reply["body"].encode()
            self.send_response(reply["status"])
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_CONNECT(self):  # asked as a proxy for the built-in address
            self.record(b"")
            self.send_response(403)
            self.send_header("content-length", "0")
            self.end_headers()

    class Server(ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            if not isinstance(sys.exc_info()[1], ConnectionError):  # a client that went away is no fault
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
""")

PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
              "no_proxy")


class Service:
    def __init__(self, tmp_path):
        self.log = tmp_path / "requests.jsonl"
        self.reply_file = tmp_path / "reply.json"
        self.log.write_text("")
        self.reply(200, {"data": [{"embedding": [0.5, -0.25]}]})
        script = tmp_path / "server.py"
        script.write_text(SERVER)
        self.proc = subprocess.Popen([sys.executable, str(script), str(self.log), str(self.reply_file)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def reply(self, status, body):
        self.reply_file.write_text(json.dumps({"status": status, "body": body if isinstance(body, str) else json.dumps(body)}))

    def requests(self):
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def service(tmp_path, monkeypatch):
    for k in PROXY_VARS + ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE"):
        monkeypatch.delenv(k, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    s = Service(tmp_path)
    # The built-in address is only ever reached through this proxy, which
    # records the attempt and refuses it.
    monkeypatch.setenv("https_proxy", s.base)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    yield s
    s.stop()


def index_vector(tmp_path, text):
    """The vector build_index stores for a note holding `text`."""
    m = MemoryStore(tmp_path / "ws")
    (tmp_path / "ws" / "memory" / "MEMORY.md").write_text(text)
    assert m.build_index() == (1 if text else 0)
    return read_index(tmp_path / "ws")[0]["vector"]


def test_request_sent_to_the_service(service, tmp_path, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_API_BASE", service.base + "//")
    service.reply(200, {"data": [{"embedding": [1, "x", 2.5, None, 3e-3], "index": 0}], "model": "m"})
    note = 'héllo "x"\n\t\\ 😀'
    assert index_vector(tmp_path, note) == [1.0, 2.5, 0.003]
    [req] = service.requests()
    assert (req["method"], req["path"]) == ("POST", "/v1/embeddings")
    assert req["headers"]["authorization"] == "Bearer sk-test"
    assert req["headers"]["content-type"] == "application/json"
    assert req["body"] == '{"input":' + json.dumps(note, ensure_ascii=False) + ',"model":"text-embedding-3-small"}'
    assert json.loads(req["body"]) == {"input": note, "model": "text-embedding-3-small"}


def test_search_embeds_the_query_through_the_service(service, tmp_path, monkeypatch):
    m = MemoryStore(tmp_path / "ws")
    (tmp_path / "ws" / "memory" / "MEMORY.md").write_text("local note")
    m.build_index()  # without a key: a local vector of 64 values
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", service.base)
    hits = m.search("query")
    assert hits == [{"path": "memory/MEMORY.md", "snippet": "local note", "score": 0.0}]  # lengths differ
    assert [json.loads(r["body"])["input"] for r in service.requests()] == ["query"]


@pytest.mark.parametrize("env, sent_key", [
    ({"OPENAI_API_KEY": "a", "OPENROUTER_API_KEY": "b", "OPENAI_API_BASE": "{base}"}, "Bearer a"),
    ({"OPENROUTER_API_KEY": "b", "OPENAI_API_BASE": "{base}"}, "Bearer b"),
    ({"OPENAI_API_KEY": "", "OPENROUTER_API_KEY": "b", "OPENAI_API_BASE": "{base}"}, "Bearer"),
    ({"OPENAI_API_KEY": b"\xff", "OPENROUTER_API_KEY": "b", "OPENAI_API_BASE": "{base}"}, "Bearer b"),
    ({"OPENAI_API_KEY": "a", "OPENAI_API_BASE": b"\xff"}, "CONNECT"),
    ({"OPENAI_API_KEY": "a"}, "CONNECT"),
    # The router key goes only to an address the user configured.
    ({"OPENROUTER_API_KEY": "b"}, None),
    # A key holding a control character other than tab is never sent.
    ({"OPENAI_API_KEY": "a\nb", "OPENAI_API_BASE": "{base}"}, None),
    ({"OPENAI_API_KEY": "a\rb", "OPENAI_API_BASE": "{base}"}, None),
    ({"OPENAI_API_KEY": "a\x01b", "OPENAI_API_BASE": "{base}"}, None),
    ({"OPENAI_API_KEY": "a\x1fb", "OPENAI_API_BASE": "{base}"}, None),
    ({"OPENAI_API_KEY": "a\x7fb", "OPENAI_API_BASE": "{base}"}, None),
    ({"OPENAI_API_KEY": "a\tb", "OPENAI_API_BASE": "{base}"}, "Bearer a\tb"),
    ({"OPENAI_API_KEY": "a\nb", "OPENROUTER_API_KEY": "b", "OPENAI_API_BASE": "{base}"}, None),
    ({"OPENAI_API_KEY": "a", "OPENAI_API_BASE": ""}, None),  # not an address
    ({}, None),
])
def test_key_rules(service, tmp_path, monkeypatch, env, sent_key):
    for k, v in env.items():
        if isinstance(v, bytes):
            os.environb[k.encode()] = v
        else:
            monkeypatch.setenv(k, v.replace("{base}", service.base))
    try:
        vector = index_vector(tmp_path, "note")
    finally:
        for k, v in env.items():
            if isinstance(v, bytes):
                del os.environb[k.encode()]
    requests = service.requests()
    if sent_key is None:
        assert requests == []
        assert np.array_equal(np.array(vector, np.float32), local_vector("note"))
    elif sent_key == "CONNECT":
        assert [r["method"] for r in requests] == ["CONNECT"] and requests[0]["path"] == "api.openai.com:443"
        assert np.array_equal(np.array(vector, np.float32), local_vector("note"))
    else:
        assert [r["headers"]["authorization"].rstrip() for r in requests] == [sent_key]
        assert vector == [0.5, -0.25]


@pytest.mark.parametrize("status, body, expected", [
    (200, {"data": [{"embedding": [1, 2]}]}, [1.0, 2.0]),
    (299, {"data": [{"embedding": [-0.0, 1e-40]}, {"embedding": "x"}]}, [-0.0, 1e-40]),
    (200, {"data": [{"embedding": [0.1]}], "data2": 1}, [0.1]),
    (200, '{"data": [{"embedding": [1]}], "data": [{"embedding": [2]}]}', [2.0]),
    (401, {"data": [{"embedding": [1, 2]}]}, None),
    (500, "oops", None),
    (200, "not json", None),
    (200, "", None),
    (200, [1, 2], None),
    (200, {"data": []}, None),
    (200, {"data": {}}, None),
    (200, {"data": [[1, 2]]}, None),
    (200, {"data": [{"embedding": []}]}, None),
    (200, {"data": [{"embedding": ["a", None, True]}]}, None),
    (200, {"data": [{"embedding": {"0": 1}}]}, None),
    (200, {"data": [{"vector": [1]}]}, None),
    # A value past single precision would be stored as null: the reply is not used.
    (200, {"data": [{"embedding": [1, 1e39]}]}, None),
    (200, '{"data": [{"embedding": [1, 1e400]}]}', None),
    (200, '{"data": [{"embedding": [NaN]}]}', None),
])
def test_replies(service, tmp_path, monkeypatch, status, body, expected):
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", service.base)
    service.reply(status, body)
    vector = index_vector(tmp_path, "note")
    assert len(service.requests()) == 1
    if expected is None:
        assert np.array_equal(np.array(vector, np.float32), local_vector("note"))
    else:
        assert np.array_equal(np.array(vector, np.float32), np.array(expected, np.float32))
    assert "null" not in index_path(tmp_path / "ws").read_text()


def test_unreachable_service_falls_back(service, tmp_path, monkeypatch):
    service.stop()
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", service.base)
    assert np.array_equal(np.array(index_vector(tmp_path, "note"), np.float32), local_vector("note"))


def test_reader_failures_do_not_ask_the_service(service, tmp_path, monkeypatch):
    m = MemoryStore(tmp_path / "ws")
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", service.base)
    index_path(tmp_path / "ws").write_text("nope")
    with pytest.raises(ValueError):
        m.search("q")
    index_path(tmp_path / "ws").write_bytes(b"\xff")
    with pytest.raises(IOError):
        m.search("q")
    index_path(tmp_path / "ws").unlink()
    assert m.search("q") == []
    assert service.requests() == []


@pytest.mark.parametrize("text", ["", "a", "memory", "x" * 5000])
def test_local_vector(tmp_path, monkeypatch, text):
    """Without a key: the SHA-256 vector, unit length, second half equal to
    the first. Entry k of the index holds the unit vector e_k, so its score is
    value k of the query's vector."""
    for k in ("OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_BASE"):
        monkeypatch.delenv(k, raising=False)
    m = MemoryStore(tmp_path / "ws")
    index_path(tmp_path / "ws").write_text(json.dumps([
        {"id": "i", "path": "p", "start_line": 0, "end_line": 0, "text": str(k),
         "vector": [float(x) for x in np.eye(64)[k]]} for k in range(64)]))
    hits = m.search(text, max_results=64, min_score=-2)
    got = np.zeros(64, np.float32)
    for h in hits:
        got[int(h["snippet"])] = h["score"]
    expected = local_vector(text)
    assert len(hits) == 64 and np.array_equal(got, expected)
    assert np.array_equal(expected[32:], expected[:32]) and np.all(expected != 0)
    assert abs(float(np.sum(expected.astype(np.float64) ** 2)) - 1.0) < 1e-6


SILENT = textwrap.dedent("""
    import socket, sys, time
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    conns = []
    while True:
        c, _ = s.accept()
        conns.append(c)  # never answered
        print("accepted", flush=True)
""")


def test_build_killed_while_waiting_for_the_service_keeps_the_old_index(tmp_path):
    """A build that is killed part-way (here while it waits for the service)
    leaves the previous index file as it was and no other file behind."""
    ws = tmp_path / "ws"
    m = MemoryStore(ws)
    (ws / "memory" / "MEMORY.md").write_text("old notes")
    m.build_index()
    before = index_path(ws).read_bytes()
    (ws / "memory" / "MEMORY.md").write_text("new notes " * 300)
    (tmp_path / "silent.py").write_text(SILENT)
    server = subprocess.Popen([sys.executable, str(tmp_path / "silent.py")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
        env.update(OPENAI_API_KEY="k", OPENAI_API_BASE=f"http://127.0.0.1:{port}", NO_PROXY="127.0.0.1",
                   PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        builder = subprocess.Popen([sys.executable, "-c", f"from tavik_core import MemoryStore; "
                                    f"MemoryStore({str(ws)!r}).build_index()"], env=env)
        try:
            ready, _, _ = select.select([server.stdout], [], [], 30)
            assert ready and server.stdout.readline().strip() == "accepted"  # the builder waits inside build_index
        finally:
            builder.kill()
            builder.wait(timeout=10)
    finally:
        server.kill()
        server.wait(timeout=10)
    assert index_path(ws).read_bytes() == before
    assert sorted(os.listdir(ws / "memory")) == [".index.json", "MEMORY.md"]


VALUE_TEXTS = [
    (1, "1.0"), (0.1, "0.1"), (-2.5, "-2.5"), (1e-6, "0.000001"), (1.5e-6, "0.0000015"), (1e-7, "1e-7"),
    (1e12, "1000000000000.0"), (1e13, "1e13"), (1.5e13, "1.5e13"), (123456.79, "123456.79"),
    (16777217, "16777216.0"), (3.4028235e38, "3.4028235e38"), (1e-45, "1e-45"), (-0.0, "-0.0"), (0, "0.0"),
    (0.30000001192092896, "0.3"), (2 ** -149, "1e-45"), (1.17549435e-38, "1.1754944e-38"),
]


def test_vector_values_are_written_in_their_shortest_text(service, tmp_path, monkeypatch):
    """Values from the service reach the index file as the shortest text that
    reads back as the same single-precision value."""
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_API_BASE", service.base)
    service.reply(200, {"data": [{"embedding": [v for v, _ in VALUE_TEXTS]}]})
    index_vector(tmp_path, "note")
    text = index_path(tmp_path / "ws").read_text()
    block = text[text.index('"vector": [\n') + len('"vector": [\n'):text.index("\n    ]")]
    assert block.split(",\n") == ["      " + t for _, t in VALUE_TEXTS]
