"""HTML to Markdown and text, seen from Python through WebFetchTool.

Pages are served from 127.0.0.1 as text/html; the "text" member of the
answer is the conversion of the body (no page here has a title element, so
nothing is put before it). The conversions are also checked against a plain
Python rendering of the same replacement steps with the re module."""
import asyncio
import html.entities
import json
import pathlib
import random
import re
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

import pytest

import tavik_core
from conftest import QuietHTTPServer

PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy",
              "NO_PROXY", "no_proxy")


@pytest.fixture
def pages(monkeypatch):
    """A local server of text/html pages: pages[path] = body bytes."""
    for k in PROXY_VARS:
        monkeypatch.delenv(k, raising=False)
    bodies = {}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = bodies.get(urllib.parse.urlsplit(self.path).path, b"")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = QuietHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield Pages(bodies, f"http://127.0.0.1:{httpd.server_address[1]}")
    httpd.shutdown()
    httpd.server_close()


class Pages:
    def __init__(self, bodies, base):
        self.bodies = bodies
        self.base = base
        self.tool = tavik_core.WebFetchTool(max_chars=10**9)

    async def convert(self, body, mode):
        path = f"/p{len(self.bodies)}"
        self.bodies[path] = body.encode() if isinstance(body, str) else body
        got = json.loads(await asyncio.wait_for(self.tool.execute(self.base + path, mode), 60))
        assert got["status"] == 200 and got["extractor"] == "readability"
        return got["text"]


# ------------------------------------------------------------------ the worked examples

@pytest.mark.parametrize("html, text", [
    ("", ""),
    ("plain  text\n\twith\r\n white space ", "plain  text\n\twith\r\n white space "),
    ("<p>Hello <b>World</b></p>\n\n\n", "Hello World\n\n\n"),
    ("<SCRIPT type=x>alert(1)</Script>ok", "ok"),
    ("<script>var a;", "var a;"),
    ("<style>p{}</style>x<STYLE>\n</sTyLe>y", "xy"),
    ("<\u017fcript>x</script>y", "y"),  # long s folds to s
    ("a < b", "a < b"),
    ("a <b and c> d", "a  d"),
    ("<>", "<>"),
    ("<!-- a > b -->x", " b -->x"),
    ("&copy; or &#169; or &#xA9; or &#XA9;", "\u00a9 or \u00a9 or \u00a9 or \u00a9"),
    ("&unknown; or &#xZZ; or a final &amp", "&unknown; or &#xZZ; or a final &amp"),
    ("Tom & Jerry &amp; co", "Tom & Jerry &amp; co"),
    ("&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"),
    ("&#x110000; &#xD800; &#99999999999999999999; &#+65; &#65;", "&#x110000; &#xD800; &#99999999999999999999; &#+65; A"),
    ("&nGt; &NotEqualTilde;", "\u226b\u20d2 \u2242\u0338"),
])
async def test_text(pages, html, text):
    assert await pages.convert(html, "text") == text


@pytest.mark.parametrize("html, markdown", [
    ("<p>Hello <b>World</b></p>\n\n\n", "Hello World"),
    ("a <b and c> d", "a d"),
    ("<h2 class='t'>Title</h2><p>Body</p>", "## Title\nBody"),
    ("<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"),
    ("<a href='/docs/intro'>Read <b>this</b></a>", "[Read this](/docs/intro)"),
    ("<a href='/x'></a>", "[](/x)"),
    ("<a href=\"/1\" href='/2'>t</a>", "[t](/2)"),
    ("<a\u00a0href='/nb'>t</a> <a>u</a> <a href=''>v</a> <abbr href='/x'>w</abbr>", "[t](/nb) u v w"),
    ("<a href='/x?a=1&amp;b=2'>1 &amp;lt; 2</a> 3 &amp;lt; 4", "[1 < 2](/x?a=1&b=2) 3 &lt; 4"),
    ("<li>a<br>b</li>", "- ab"),
    ("<li>1 &lt; 2 &gt; 0</li>", "- 1 0"),
    ("<link rel=x><p>Intro</p><ul><li>One</li></ul>", "- IntroOne"),
    ("<h1><a href='/x'>t</a></h1><a href='/y'><h2>u</h2></a>", "# [t](/x)\n[u](/y)"),
    ("a<br>b<BR/>c<br />d<hr>e<br\u3000/>f<br class=x>g", "a\nb\nc\nd\ne\nfg"),
    ("a</p>b</DIV>c</section>d</article>e</p >f", "a\n\nb\n\nc\n\nd\n\nef"),
    ("a\n\n\n\nb a\n \n \nb a\r\n\r\n\r\nb", "a\n\nb a\n \n \nb a\r\n\r\n\r\nb"),
    ("&nbsp; a&nbsp;&nbsp;b \t \u2003", "a\u00a0\u00a0b"),
])
async def test_markdown(pages, html, markdown):
    assert await pages.convert(html, "markdown") == markdown


# ------------------------------------------------------------------ against a plain rendering

WS = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
WS_CHARS = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


def decode(s):
    out, i = [], 0
    while (j := s.find("&", i)) >= 0 and (k := s.find(";", j + 1)) >= 0:
        out.append(s[i:j])
        name = s[j + 1:k]
        num = re.fullmatch(r"#([0-9]+)|#[xX]([0-9a-fA-F]+)", name)
        cp = (int(num[1]) if num[1] else int(num[2], 16)) if num else -1
        if name and name + ";" in html.entities.html5:
            out.append(html.entities.html5[name + ";"])
        elif 0 <= cp <= 0x10FFFF and not 0xD800 <= cp <= 0xDFFF:
            out.append(chr(cp))
        else:
            out.append(s[j:k + 1])
        i = k + 1
    return "".join(out) + s[i:]


def ref_text(s):
    s = re.sub(r"(?is)<script[\s\S]*?</script>", "", s)
    s = re.sub(r"(?is)<style[\s\S]*?</style>", "", s)
    return decode(re.sub(r"<[^>]+>", "", s))


def ref_markdown(s):
    s = re.sub(rf"(?is)<a[{WS}]+[^>]*href=[\"']([^\"']+)[\"'][^>]*>([\s\S]*?)</a>",
               lambda m: f"[{ref_text(m[2])}]({m[1]})", s)
    for n in range(1, 7):
        s = re.sub(rf"(?is)<h{n}[^>]*>([\s\S]*?)</h{n}>", lambda m: f"\n{'#' * n} {ref_text(m[1])}\n", s)
    s = re.sub(r"(?is)<li[^>]*>([\s\S]*?)</li>", lambda m: "\n- " + ref_text(m[1]), s)
    s = re.sub(r"(?i)</(p|div|section|article)>", "\n\n", s)
    s = re.sub(rf"(?i)<(br|hr)[{WS}]*/?>", "\n", s)
    s = ref_text(s)
    s = re.sub(r"[ \t]+", " ", s)
    s = re.sub(r"\n{3,}", "\n\n", s)
    return s.strip(WS_CHARS)


# Pieces that open, close or break the patterns, in both letter cases, with
# the characters that case folding and Unicode white space bring in. (Dotted
# and dotless i are left out: the re module folds them to i, Unicode simple
# case folding does not.)
PIECES = [
    "<a href='x'>", "<a href=\"/y?a=1&amp;b=2\">", "<a\n href=", "<A HREF='z'>", "<a href='",
    "<a class=c href='q' href=\"r\">", "<a\u2003href=\"nb\">", "'", "\"", "</a>", "</A>", "<a>",
    "<a href='>'>", "<abbr>", "<h1>", "</h1>", "<H2 id=x>", "</h2>", "<h3>", "</h3>", "<h6>", "</H6>",
    "<li>", "</li>", "<LI class=k>", "<link rel=x>", "</p>", "</P>", "</div>", "</\u017fection>",
    "</article>", "</p >", "<br>", "<br/>", "<BR />", "<br\u3000/>", "<hr>", "<br class=x>",
    "<script>", "</script>", "<\u017fcript>", "<SCRIPT type=x>", "<style>", "</STYLE>", "<>", "<",
    ">", "&amp;", "&lt;", "&gt;", "&lt;h1&gt;", "&lt;/h1&gt;", "&lt;a href='u'&gt;", "&lt;li&gt;",
    "&nbsp;", "&#65;", "&#x3c;", "&", ";", "&amp;lt;", " ", "  ", "\t", "\n", "\n\n\n", "\r\n",
    "\u00a0", "\u3000", "\u0085", "x", "word", "\u00e9", "\u212a", "<!-- c > d -->", "<b>", "</b>",
    "<span>", "=", "href=", "&lt;" * 20,
]


async def test_random_pages_match_a_plain_rendering(pages):
    rng = random.Random(2107)
    docs = ["".join(rng.choice(PIECES) for _ in range(rng.randint(1, 30))) for _ in range(300)]
    docs[::3] = ["<>" * 30 + d for d in docs[::3]]  # dense with "<"
    for mode, ref in (("markdown", ref_markdown), ("text", ref_text)):
        got = await asyncio.gather(*(pages.convert(d, mode) for d in docs))
        for doc, text in zip(docs, got):
            assert text == ref(doc), (mode, doc)


# ------------------------------------------------------------------ large pages

@pytest.mark.parametrize("mode", ["markdown", "text"])
async def test_unclosed_elements_over_megabytes(pages, mode):
    # Every pattern's opening over and over, none closed: each step stays
    # linear, so this converts well within the test's time limit.
    body = "<a href='x'><h1><li><script><style><b>&amp;" * 120_000
    assert len(body) > 5_000_000
    assert await pages.convert(body, mode) == "&" * 120_000


def test_entity_table_is_generated_from_the_standard_table():
    # The committed table is what tools/gen_html_entities.py makes of Python's
    # html.entities.html5 (the 2,125 names written with their ";").
    root = pathlib.Path(__file__).resolve().parent.parent
    run = subprocess.run([sys.executable, str(root / "tools" / "gen_html_entities.py"), "--check"],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
