"""The model router's module functions.

The router keeps process-wide state (provider set, model catalog, metrics), and
its catalog is fetched on first use. Every call therefore runs in a fresh
interpreter whose proxy variables point at a closed local port: the catalog
fetch fails at once and only the built-in rows apply.
"""
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

from conftest import run_fresh_python

CLOSED = "http://127.0.0.1:9"


def run_router(code, proxy=CLOSED, setup="", timeout=60):
    """Runs `code` (with tavik_core imported as t) in a fresh interpreter and
    returns what it printed as JSON on its last line."""
    body = "import json, sys\nimport tavik_core as t\n" + setup + "\n" + textwrap.dedent(code)
    done = run_fresh_python(body, timeout=timeout, proxy=proxy)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def route_all(prompts, setup=""):
    return run_router(f"print(json.dumps([t.route_text(p, 0) for p in {prompts!r}]))", setup=setup)


ZERO = {"code": 0.0, "creative": 0.0, "format": 0.0, "imperative": 0.0, "multistep": 0.0, "negation": 0.0,
        "question": 0.0, "reasoning": 0.0, "technical": 0.0, "token_count": 0.20000000298023224}
DEFAULTS = {"SIMPLE": ("openai/gpt-3.5-turbo", 1.5), "MEDIUM": ("openai/gpt-4o-mini", 0.6),
            "COMPLEX": ("anthropic/claude-opus-4-5", 25.0), "REASONING": ("openai/o3", 8.0)}


def check_answer(text, score, tier, scores):
    """Compares a route_text answer: "confidence" within 1e-6, the rest exactly
    (compact text, keys in byte order)."""
    answer = json.loads(text)
    assert list(answer) == ["confidence", "cost_estimate", "explain", "model", "scores", "tier"]
    assert list(answer["scores"]) == sorted(ZERO)
    assert json.dumps(answer, separators=(",", ":")) == text
    assert abs(answer["confidence"] - score) < 1e-6
    model, cost = DEFAULTS[tier]
    assert answer == {"confidence": answer["confidence"], "cost_estimate": cost, "explain": f"weighted_score={score:.3f}",
                      "model": model, "scores": {**ZERO, **scores}, "tier": tier}


# prompt, score, tier, features other than 0 (token_count 0.2 unless given)
CASES = [
    ("", 0.02, "SIMPLE", {}),
    ("Prove this theorem formally, step by step", 0.24, "MEDIUM", {"reasoning": 1.0}),
    ("What time is it?", 0.07, "SIMPLE", {"question": 1.0}),
    ("First do this, then that", 0.17, "MEDIUM", {"multistep": 1.0}),
    ("write a function that uses async class methods, first parse the input", 0.35, "COMPLEX",
     {"code": 1.0, "multistep": 1.0}),
    ("prove the theorem formally; write a function with async class code", 0.42, "REASONING",
     {"reasoning": 1.0, "code": 1.0}),
    ("x" * 100, 0.0, "SIMPLE", {"token_count": 0.0}),
    ("y" * 1001, 0.1, "SIMPLE", {"token_count": 1.0}),
    ("y" * 1000 + "?", 0.15, "MEDIUM", {"token_count": 1.0, "question": 1.0}),
    ("z" * 550, 0.05, "SIMPLE", {"token_count": 0.5}),
    ("Please brainstorm a poem", 0.08, "SIMPLE", {"creative": 1.0}),
    ("IMPORTANT: create the JSON without errors", 0.2 * 0.1 + 0.18 / 3 + 0.04 * 3, "MEDIUM",
     {"code": 0.3333333432674408, "imperative": 1.0, "format": 1.0, "negation": 1.0}),
    ("Prove the theorem step by step: first build a distributed kubernetes algorithm in ```python``` with "
     "an async function and a class, then write a story and a json schema, avoid globals. Why?" + "." * 1000,
     1.0, "REASONING",
     {"reasoning": 1.0, "code": 1.0, "multistep": 1.0, "token_count": 1.0, "question": 1.0,
      "creative": 1.0, "imperative": 1.0, "format": 1.0, "technical": 1.0, "negation": 1.0}),
    # Unicode: the Kelvin sign lower-cases to "k"; an Arabic-Indic digit is a digit;
    # a letter after "first" is no word boundary; the dotted capital I grows to
    # three bytes when lower-cased (80 bytes become 120).
    ("\u212aUBERNETES", 0.14, "MEDIUM", {"technical": 1.0}),
    ("step \u0663", 0.17, "MEDIUM", {"multistep": 1.0}),
    ("first\u00e9 then\u0644", 0.02, "SIMPLE", {}),
    ("do it first\u3002", 0.17, "MEDIUM", {"multistep": 1.0}),
    ("\u0130" * 40, 0.1 * 0.022222223, "SIMPLE", {"token_count": 0.02222222276031971}),
]


@pytest.fixture(scope="module")
def routed():
    return route_all([c[0] for c in CASES])


@pytest.mark.parametrize("index", range(len(CASES)), ids=[repr(c[0][:24]) for c in CASES])
def test_route_text_answers(routed, index):
    prompt, score, tier, scores = CASES[index]
    check_answer(routed[index], score, tier, scores)


def test_route_text_thresholds_and_max_tokens():
    got = run_router("""
        # one "technical" hit (0.12) on a 100-byte prompt is exactly on the MEDIUM threshold
        p = "kubernetes".ljust(100, ".")
        out = [t.route_text(p, 0)]
        out += [t.route_text("What is it?", n) for n in (0, 1000000, True, 2**64 - 1)]
        out.append(t.route_text(_max_tokens=5, prompt="What is it?"))
        print(json.dumps(out))
    """)
    assert json.loads(got[0])["tier"] == "SIMPLE"
    assert json.loads(got[0])["explain"] == "weighted_score=0.120"
    assert len(set(got[1:])) == 1


PROVIDER_CASES = [
    (None, ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5", "openai/o3"]),
    ([], ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5", "openai/o3"]),
    (["openrouter"], ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5", "openai/o3"]),
    (["openai"], ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "openai/gpt-4o", "openai/o3"]),
    (("anthropic",), ["anthropic/claude-haiku-3-5", "anthropic/claude-haiku-3-5", "anthropic/claude-opus-4-5",
                      "anthropic/claude-opus-4-5"]),
    (["deepseek", "deepseek"], ["deepseek/deepseek-chat", "deepseek/deepseek-chat", "anthropic/claude-opus-4-5",
                                "deepseek/deepseek-reasoner"]),
    (["groq"], ["groq/llama-3.3-70b-versatile"] * 4),
    (["minimax"], ["openai/gpt-3.5-turbo", "minimax/minimax-m2", "anthropic/claude-opus-4-5", "openai/o3"]),
    (["gemini", "nvidia", "OpenAI"], ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5",
                                      "openai/o3"]),
]
# One prompt per tier.
TIER_PROMPTS = ["hello", "First do this, then that", "write a function that uses async class methods, first parse the input",
                "prove the theorem formally; write a function with async class code"]


@pytest.mark.parametrize("providers,models", PROVIDER_CASES, ids=[repr(c[0]) for c in PROVIDER_CASES])
def test_provider_filtering(providers, models):
    setup = "" if providers is None else f"t.configure_providers({providers!r})\n"
    got = run_router(setup=setup, code=f"""
        routes = [json.loads(t.route_text(p, 0)) for p in {TIER_PROMPTS!r}]
        fallbacks = [t.get_fallback_model(x) for x in ("SIMPLE", "MEDIUM", "COMPLEX", "REASONING")]
        defaults = [t.get_tier_default_model(x) for x in ("SIMPLE", "MEDIUM", "COMPLEX", "REASONING")]
        print(json.dumps([[r["tier"] for r in routes], [r["model"] for r in routes], fallbacks, defaults]))
    """)
    tiers, routed_models, fallbacks, defaults = got
    assert tiers == ["SIMPLE", "MEDIUM", "COMPLEX", "REASONING"]
    assert routed_models == models
    costs = {"openai/gpt-4o-mini": 0.6, "anthropic/claude-opus-4-5": 25.0, "openai/o3": 8.0,
             "deepseek/deepseek-chat": 0.42, "minimax/minimax-m2": 1.2}
    for i, next_tier in enumerate(["MEDIUM", "COMPLEX", "REASONING"]):
        assert fallbacks[i] == json.dumps({"cost": costs.get(models[i + 1], 1.0), "model": models[i + 1],
                                           "tier": next_tier}, separators=(",", ":"))
    assert fallbacks[3] == ""
    assert defaults == ["openai/gpt-3.5-turbo", "openai/gpt-4o-mini", "anthropic/claude-opus-4-5", "openai/o3"]


def test_provider_set_replacement_reset_and_refusals():
    got = run_router("""
        out = []
        t.configure_providers(["openai"])
        t.configure_providers(["anthropic"])   # replaces, no merging
        out.append(t.get_fallback_model("MEDIUM"))
        for bad in ("openai", {"openai"}, ["openai", 1], (x for x in ["openai"]), {"openai": 1}, None):
            try:
                t.configure_providers(bad)
                out.append("accepted")
            except TypeError as e:
                out.append(str(e))
        out.append(t.get_fallback_model("MEDIUM"))   # unchanged by the refused calls
        t.reset_providers()
        out.append(t.get_fallback_model("MEDIUM"))
        out.append(t.configure_providers(providers=["groq"]))
        out.append(json.loads(t.route_text("hi", 0))["model"])
        print(json.dumps(out))
    """)
    opus = '{"cost":25.0,"model":"anthropic/claude-opus-4-5","tier":"COMPLEX"}'
    assert got[0] == opus
    assert got[1] == "argument 'providers': Can't extract `str` to `Vec`"
    assert got[2] == "argument 'providers': 'set' object cannot be converted to 'Sequence'"
    assert got[3] == "argument 'providers': 'int' object cannot be converted to 'str'"
    assert got[4] == "argument 'providers': 'generator' object cannot be converted to 'Sequence'"
    assert got[5].startswith("argument 'providers': 'dict' object")
    assert got[6].startswith("argument 'providers': 'NoneType' object")
    assert got[7] == opus
    assert got[8] == '{"cost":25.0,"model":"anthropic/claude-opus-4-5","tier":"COMPLEX"}'
    assert got[9] is None
    assert got[10] == "groq/llama-3.3-70b-versatile"


@pytest.mark.parametrize("tier,providers,expected", [
    ("SIMPLE", None, [(0.42, "deepseek/deepseek-chat"), (0.6, "openai/gpt-4o-mini"),
                      (1.0, "groq/llama-3.3-70b-versatile"), (1.0, "anthropic/claude-haiku-3-5"),
                      (1.5, "openai/gpt-3.5-turbo")]),
    ("COMPLEX", None, [(1.0, "groq/llama-3.3-70b-versatile"), (1.0, "openai/gpt-4o"),
                       (1.0, "anthropic/claude-sonnet-4-5"), (25.0, "anthropic/claude-opus-4-5")]),
    ("MEDIUM", None, [(0.42, "deepseek/deepseek-chat"), (0.6, "openai/gpt-4o-mini"),
                      (1.0, "groq/llama-3.3-70b-versatile"), (1.0, "anthropic/claude-haiku-3-5"),
                      (1.2, "minimax/minimax-m2")]),
    ("REASONING", None, [(1.0, "groq/llama-3.3-70b-versatile"), (1.0, "deepseek/deepseek-reasoner"),
                         (1.0, "openai/o3-mini"), (8.0, "openai/o3"), (25.0, "anthropic/claude-opus-4-5")]),
    ("SIMPLE", ["openai"], [(0.6, "openai/gpt-4o-mini"), (1.5, "openai/gpt-3.5-turbo")]),
    ("COMPLEX", ["zhipu"], []),
    ("simple", None, []),
    ("", None, []),
    ("SIMPLE ", None, []),
])
def test_tier_alternatives(tier, providers, expected):
    setup = "" if providers is None else f"t.configure_providers({providers!r})\n"
    text = run_router(f"print(json.dumps(t.get_tier_alternatives({tier!r})))", setup=setup)
    assert text == json.dumps([{"cost": c, "model": m} for c, m in expected], separators=(",", ":"))


def test_metrics_before_and_after_routes():
    got = run_router("""
        out = [t.get_router_metrics(), t.get_router_metrics_count()]
        for _ in range(3):
            t.route_text("First do this, then that", 0)
        t.get_fallback_model("SIMPLE"); t.get_tier_default_model("SIMPLE"); t.get_tier_alternatives("SIMPLE")
        out += [t.get_router_metrics(), t.get_router_metrics_count()]
        t.route_text("write a function that uses async class methods, first parse the input", 0)
        out.append(t.record_escalation())
        t.record_escalation()
        out += [t.get_router_metrics(), t.get_router_metrics_count()]
        out.append(t.reset_router_metrics())
        out += [t.get_router_metrics(), t.get_router_metrics_count()]
        print(json.dumps(out))
    """)
    empty = ('{"escalation_count":0,"last_decision":null,"model_counts":{},"tier_counts":{},"total_calls":0,'
             '"total_estimated_cost":0.0}')
    assert got[0] == empty and got[1] == 0
    three = json.loads(got[2])
    assert got[3] == 3
    assert three["total_calls"] == 3 and three["escalation_count"] == 0
    assert three["tier_counts"] == {"MEDIUM": 3} and three["model_counts"] == {"openai/gpt-4o-mini": 3}
    assert three["total_estimated_cost"] == 0.6 + 0.6 + 0.6 == 1.7999999999999998
    assert '"total_estimated_cost":1.7999999999999998}' in got[2]
    last = three["last_decision"]
    assert list(last) == ["confidence", "cost_estimate", "model", "tier", "timestamp_ms"]
    assert abs(last["confidence"] - 0.17) < 1e-6 and last["cost_estimate"] == 0.6 and last["tier"] == "MEDIUM"
    assert isinstance(last["timestamp_ms"], int) and last["timestamp_ms"] > 1_600_000_000_000
    assert got[4] is None
    four = json.loads(got[5])
    assert list(four) == ["escalation_count", "last_decision", "model_counts", "tier_counts", "total_calls",
                          "total_estimated_cost"]
    assert four["escalation_count"] == 2 and got[6] == 4
    assert list(four["tier_counts"].items()) == [("COMPLEX", 1), ("MEDIUM", 3)]
    assert list(four["model_counts"]) == ["anthropic/claude-opus-4-5", "openai/gpt-4o-mini"]
    assert four["last_decision"]["model"] == "anthropic/claude-opus-4-5"
    assert four["total_estimated_cost"] == 1.7999999999999998 + 25.0
    assert got[7] is None and got[8] == empty and got[9] == 0


def test_catalog_lookups_without_network():
    got = run_router("""
        import time
        t0 = time.monotonic()
        out = [t.get_model_cost("openai/gpt-4o-mini")]
        first = time.monotonic() - t0
        out += [t.get_model_cost("groq/llama-3.3-70b-versatile"), t.get_model_cost("OpenAI/GPT-4o-mini"),
                t.get_model_cost("meta-llama/Llama-3.1-8B-Instruct"), t.get_context_length("minimax/minimax-m2"),
                t.get_context_length("openai/gpt-3.5-turbo"), t.get_context_length("nobody/nothing"),
                t.get_context_length(model="moonshotai/kimi-k2.5")]
        out.append(first)
        print(json.dumps(out))
    """)
    assert got[:8] == [0.6, 1.0, 1.0, 0.0, 1000000, 16384, 0, 131072]
    assert got[8] < 5.0  # the closed proxy fails the fetch at once


def test_catalog_fetched_once_on_first_lookup_and_never_at_import():
    """A local listener stands in for the proxy: it sees the one catalog
    request (a CONNECT to the catalog host) and refuses it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(30)
    seen = []

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                seen.append(data.split(b"\r\n", 1)[0].decode())
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        port = listener.getsockname()[1]
        got = run_router("""
            import socket
            out = []
            for bad in (lambda: t.get_model_cost(1), lambda: t.route_text("x", -1), lambda: t.get_tier_alternatives(None)):
                try:
                    bad()
                except (TypeError, OverflowError) as e:
                    out.append(type(e).__name__)
            t.get_tier_default_model("SIMPLE"); t.get_router_metrics(); t.configure_providers(["openai"])
            out.append(t.get_tier_alternatives("nonsense"))   # builds the catalog even for an unknown tier
            out += [t.get_model_cost("openai/o3"), t.route_text("hi", 0)[:15], t.get_context_length("openai/o3")]
            print(json.dumps(out))
        """, proxy=f"http://127.0.0.1:{port}")
    finally:
        listener.close()
    assert got == ["TypeError", "OverflowError", "TypeError", "[]", 8.0, '{"confidence":0', 200000]
    assert seen == ["CONNECT openrouter.ai:443 HTTP/1.1"]


def _streaming_proxy(stop):
    """A proxy that answers every CONNECT with 407 and then sends its body
    without a pause until the client hangs up (or `stop` is set)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)

    def serve(conn):
        with conn:
            conn.settimeout(5)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                         b"Content-Length: 1000000000000\r\n\r\n")
            piece = b"p" * 16384
            while not stop.is_set():
                try:
                    conn.sendall(piece)
                except OSError:
                    return

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        listener.close()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


TIMED_LOOKUP = """
    import time
    t0 = time.monotonic()
    answer = json.loads(t.route_text("hello", 0))  # the first look-up fetches the catalog
    spent = time.monotonic() - t0
    assert answer["tier"] == "SIMPLE", answer
    print(json.dumps([t.get_model_cost("openai/o3"), t.get_context_length("openai/gpt-4o-mini"), spent]))
"""


def test_catalog_fetch_bounded_by_a_proxy_that_never_stops_talking():
    """The fetch ends by its own deadline even while data keeps arriving."""
    stop = threading.Event()
    port = _streaming_proxy(stop)
    try:
        cost, context, spent = run_router(TIMED_LOOKUP, proxy=f"http://127.0.0.1:{port}", timeout=40)
    finally:
        stop.set()
    assert (cost, context) == (8.0, 128000)
    assert spent < 13.0


def _private_network_available():
    try:
        done = subprocess.run(["unshare", "-rnm", "sh", "-c", "ip link set lo up && mount --bind /dev/null /dev/null"],
                              capture_output=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


@pytest.mark.skipif(not _private_network_available(), reason="no private network namespace here")
def test_catalog_fetch_bounded_by_a_silent_name_server(tmp_path):
    """In a private network whose only name server never answers (and whose
    resolver would wait 60 s), the lookup still ends within its deadline."""
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
    child = tmp_path / "child.py"
    child.write_text("import json, sys\nimport tavik_core as t\n" + textwrap.dedent(TIMED_LOOKUP))
    silent = tmp_path / "silent.py"
    silent.write_text(textwrap.dedent(f"""
        import socket, subprocess, sys
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind(("127.0.0.1", 53))   # receives every query, answers none
        done = subprocess.run([sys.executable, {str(child)!r}], capture_output=True, text=True, timeout=40)
        sys.stderr.write(done.stderr)
        sys.stdout.write(done.stdout)
        sys.exit(done.returncode)
    """))
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    script = f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && exec {sys.executable} {silent}"
    done = subprocess.run(["unshare", "-rnm", "sh", "-c", script], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    cost, context, spent = json.loads(done.stdout.strip().splitlines()[-1])
    assert (cost, context) == (8.0, 128000)
    assert spent < 13.0


def test_argument_errors():
    got = run_router("""
        out = []
        calls = [
            lambda: t.route_text("x"),
            lambda: t.route_text("x", -1),
            lambda: t.route_text("x", 1.5),
            lambda: t.route_text("x", 2**64),
            lambda: t.route_text("x", None),
            lambda: t.route_text(1, 0),
            lambda: t.route_text(b"x", 0),
            lambda: t.route_text("\\ud800", 0),
            lambda: t.route_text("x", 0, 1),
            lambda: t.route_text("x", 0, max_tokens=1),
            lambda: t.route_text("x", prompt="y"),
            lambda: t.route_text(),
            lambda: t.get_model_cost(None),
            lambda: t.get_context_length(model=1),
            lambda: t.get_fallback_model(),
            lambda: t.get_tier_default_model(tier=b"SIMPLE"),
            lambda: t.get_tier_alternatives(1),
            lambda: t.configure_providers(),
            lambda: t.reset_providers(1),
            lambda: t.get_router_metrics(None),
            lambda: t.reset_router_metrics(x=1),
            lambda: t.get_router_metrics_count(1),
            lambda: t.record_escalation(1),
        ]
        for call in calls:
            try:
                call()
                out.append(["no error", ""])
            except Exception as e:
                out.append([type(e).__name__, str(e)])
        out.append(t.get_router_metrics_count())
        print(json.dumps(out))
    """)
    assert got[0] == ["TypeError", "route_text() missing 1 required positional argument: '_max_tokens'"]
    assert got[1][0] == "OverflowError" and not got[1][1].startswith("argument")
    assert got[2] == ["TypeError", "argument '_max_tokens': 'float' object cannot be interpreted as an integer"]
    assert got[3][0] == "OverflowError"
    assert got[4] == ["TypeError", "argument '_max_tokens': 'NoneType' object cannot be interpreted as an integer"]
    assert got[5] == ["TypeError", "argument 'prompt': 'int' object cannot be converted to 'str'"]
    assert got[6] == ["TypeError", "argument 'prompt': 'bytes' object cannot be converted to 'str'"]
    assert got[7][0] == "UnicodeEncodeError"
    assert got[8] == ["TypeError", "route_text() takes 2 positional arguments but 3 were given"]
    assert got[9] == ["TypeError", "route_text() got an unexpected keyword argument 'max_tokens'"]
    assert got[10] == ["TypeError", "route_text() got multiple values for argument 'prompt'"]
    assert got[11] == ["TypeError", "route_text() missing 2 required positional arguments: 'prompt' and '_max_tokens'"]
    assert got[12] == ["TypeError", "argument 'model': 'NoneType' object cannot be converted to 'str'"]
    assert got[13] == ["TypeError", "argument 'model': 'int' object cannot be converted to 'str'"]
    assert got[14] == ["TypeError", "get_fallback_model() missing 1 required positional argument: 'current_tier'"]
    assert got[15] == ["TypeError", "argument 'tier': 'bytes' object cannot be converted to 'str'"]
    assert got[16] == ["TypeError", "argument 'tier': 'int' object cannot be converted to 'str'"]
    assert got[17] == ["TypeError", "configure_providers() missing 1 required positional argument: 'providers'"]
    for name, (kind, _) in zip(["reset_providers", "get_router_metrics", "reset_router_metrics",
                                "get_router_metrics_count", "record_escalation"], got[18:23]):
        assert kind == "TypeError", name
    assert got[23] == 0  # refused calls record nothing


DOCS = [
    ("route_text", "(prompt, _max_tokens)", "route_text(prompt, _max_tokens)\n--\n\n"),
    ("get_context_length", "(model)", "get_context_length(model)\n--\n\n"
     "Returns the context window size (max tokens) for a model, or 0 if unknown."),
    ("get_fallback_model", "(current_tier)", "get_fallback_model(current_tier)\n--\n\n"
     "Returns a JSON object with the next tier's model for escalation, or empty string if at top.\n"
     'JSON: {"model": "...", "tier": "...", "cost": ...}'),
    ("get_tier_default_model", "(tier)", "get_tier_default_model(tier)\n--\n\n"
     "Returns the default model for a tier without availability filtering."),
    ("get_model_cost", "(model)", "get_model_cost(model)\n--\n\n"
     "Returns the default price per 1M tokens for a model, or 1.0 if unknown."),
    ("get_tier_alternatives", "(tier)", "get_tier_alternatives(tier)\n--\n\n"
     "Returns a JSON array of alternative models for a tier, sorted by cost ascending.\n"
     'Each entry: {"model": "...", "cost": ...}\n'
     "Used for billing fallback: try same-tier alternatives before escalating."),
    ("configure_providers", "(providers)", "configure_providers(providers)\n--\n\n"
     "Configure which providers are available (have API keys).\n"
     "Models from unavailable providers will be filtered out of routing decisions."),
    ("reset_providers", "()", "reset_providers()\n--\n\nReset provider filtering (all models available). For testing."),
    ("get_router_metrics", "()", "get_router_metrics()\n--\n\nReturn full metrics summary as JSON."),
    ("reset_router_metrics", "()", "reset_router_metrics()\n--\n\n"
     "Reset all metrics (useful for tests or session boundaries)."),
    ("get_router_metrics_count", "()", "get_router_metrics_count()\n--\n\n"
     "Lightweight: return just the total call count."),
    ("record_escalation", "()", "record_escalation()\n--\n\nRecord a tier escalation event."),
]


def test_docstrings_signatures_and_order():
    got = run_router("""
        names = [n for n in t.__all__ if callable(getattr(t, n)) and not isinstance(getattr(t, n), type)]
        info = [[n, getattr(t, n).__text_signature__, getattr(t, n).__doc__, getattr(t, n).__module__,
                 type(getattr(t, n)).__name__] for n in names]
        print(json.dumps(info))
    """)
    assert [g[0] for g in got] == [d[0] for d in DOCS]
    for (name, sig, doc), (_, text_sig, got_doc, module, kind) in zip(DOCS, got):
        assert text_sig == sig, name
        full = doc.split("\n--\n\n", 1)[1]
        assert got_doc == (full if full else None), name
        assert module == "tavik_core" and kind == "builtin_function_or_method"
