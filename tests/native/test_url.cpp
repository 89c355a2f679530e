// sources: src/http/url.cpp src/http/url_host.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// libs: -licuuc
// The WHATWG URL parser against a table of inputs and their serialisations
// or failure reasons.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "http/url.hpp"

using namespace std::string_view_literals;
using tavik::http::parse_url;
using tavik::http::Url;

namespace {

struct Case {
    std::string_view input;  // may hold a NUL
    const char* base;      // nullptr: no base
    const char* expected;  // the href, or "!" followed by the reason
};

const Case kCases[] = {
    // schemes, hosts and default ports
    {"HTTP://EXAMPLE.COM", nullptr, "http://example.com/"},
    {"https://example.com:443/a", nullptr, "https://example.com/a"},
    {"http://example.com:80", nullptr, "http://example.com/"},
    {"http://example.com:8080/", nullptr, "http://example.com:8080/"},
    {"http://example.com:0x50/", nullptr, "!invalid port number"},
    {"http://example.com:65536/", nullptr, "!invalid port number"},
    {"http://example.com:65535", nullptr, "http://example.com:65535/"},
    {"http://example.com:/x", nullptr, "http://example.com/x"},
    {"ws://h:80/", nullptr, "ws://h/"},
    {"ftp://h:21/", nullptr, "ftp://h/"},
    {"foo://h:80/", nullptr, "foo://h:80/"},
    {"foo://h:0/", nullptr, "foo://h:0/"},
    {"http://h:0/", nullptr, "http://h:0/"},
    // tabs, newlines, surrounding controls and spaces
    {"  \t http://ex\nam\tple.com/a\rb \x01", nullptr, "http://example.com/ab"},
    // backslashes in special URLs
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"http:example.com/", nullptr, "http://example.com/"},
    {"http:/example.com/", nullptr, "http://example.com/"},
    {"http:///example.com/", nullptr, "http://example.com/"},
    {"foo:\\\\x", nullptr, "foo:\\\\x"},
    // failures
    {"//example.com/", nullptr, "!relative URL without a base"},
    {"example.com", nullptr, "!relative URL without a base"},
    {"", nullptr, "!relative URL without a base"},
    {"http://", nullptr, "!empty host"},
    {"http:///", nullptr, "!empty host"},
    {"http://user@/", nullptr, "!empty host"},
    {"http://:80/", nullptr, "!empty host"},
    {"http://exa mple.com/", nullptr, "!invalid domain character"},
    {"http://a<b/", nullptr, "!invalid domain character"},
    {"http://a%25b/", nullptr, "!invalid domain character"},
    {"http://a%00b/", nullptr, "!invalid domain character"},
    {"http://[::1/", nullptr, "!invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "!invalid IPv6 address"},
    {"http://[::1::]/", nullptr, "!invalid IPv6 address"},
    {"http://[1::2:3.4.5]/", nullptr, "!invalid IPv6 address"},
    {"http://[1::256.0.0.1]/", nullptr, "!invalid IPv6 address"},
    {"http://[1::01.0.0.1]/", nullptr, "!invalid IPv6 address"},
    {"http://1.2.3.4.5/", nullptr, "!invalid IPv4 address"},
    {"http://256.256.256.256/", nullptr, "!invalid IPv4 address"},
    {"http://09.1/", nullptr, "!invalid IPv4 address"},
    {"http://4294967296/", nullptr, "!invalid IPv4 address"},
    {"http://a.0x/", nullptr, "!invalid IPv4 address"},
    {"http://xn--a.com/", nullptr, "!invalid international domain name"},
    {"http://\xE2\x80\x8D.com/", nullptr, "!invalid international domain name"},  // a lone ZWJ
    {"mailto:x", "mailto:y", "mailto:x"},
    {"x", "mailto:y", "!relative URL with a cannot-be-a-base base"},
    // IPv4 forms
    {"http://127.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0x7F000001/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://0x/", nullptr, "http://0.0.0.0/"},
    {"http://1.2.3.a/", nullptr, "http://1.2.3.a/"},
    {"http://1.2.3.08x/", nullptr, "http://1.2.3.08x/"},
    {"http://%30x7f.1/", nullptr, "http://127.0.0.1/"},
    // IPv6 forms and compression
    {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
    {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", nullptr, "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:2:0:3:0:4:0]/", nullptr, "http://[1:0:2:0:3:0:4:0]/"},
    {"http://[::]/", nullptr, "http://[::]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[1::]/", nullptr, "http://[1::]/"},
    // international domain names (UTS #46, non-transitional)
    {"http://B\xC3\xBC\x63her.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", nullptr, "http://ex.com/"},  // full-width letters
    {"http://ex%41mple.com/", nullptr, "http://example.com/"},
    {"http://XN--BCHER-KVA.de/", nullptr, "http://xn--bcher-kva.de/"},
    {"http://a--b.com/", nullptr, "http://a--b.com/"},
    {"http://-a.com/", nullptr, "http://-a.com/"},
    {"http://\xE3\x80\x82" "a/", nullptr, "http://.a/"},  // ideographic full stop
    // userinfo
    {"http://us er:p@ss:w@host/", nullptr, "http://us%20er:p%40ss%3Aw@host/"},
    {"http://u@h@host/", nullptr, "http://u%40h@host/"},
    {"http://:@host/", nullptr, "http://host/"},
    {"http://:p@host/", nullptr, "http://:p@host/"},
    // dot segments
    {"http://h/a/b/../c/./d", nullptr, "http://h/a/c/d"},
    {"http://h/a/%2e%2E/b/%2e", nullptr, "http://h/b/"},
    {"http://h/../../x", nullptr, "http://h/x"},
    {"http://h/a/..", nullptr, "http://h/"},
    {"http://h/a/.", nullptr, "http://h/a/"},
    {"http://h/.a/..b", nullptr, "http://h/.a/..b"},
    // percent-encoding of each set
    {"http://h/a b\"c<d>e`f{g}h^i|j", nullptr, "http://h/a%20b%22c%3Cd%3Ee%60f%7Bg%7Dh%5Ei|j"},
    {"http://h/?a b\"c#d", nullptr, "http://h/?a%20b%22c#d"},
    {"http://h/?'x'{}", nullptr, "http://h/?%27x%27{}"},
    {"foo://h/?'x'", nullptr, "foo://h/?'x'"},
    {"http://h/#a b\"c<d>e`f'g#", nullptr, "http://h/#a%20b%22c%3Cd%3Ee%60f'g#"},
    {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", nullptr, "http://h/%C3%A9?%C3%A9#%C3%A9"},
    {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
    {"http://h/\x7F", nullptr, "http://h/%7F"},
    // non-special schemes, opaque paths and hosts
    {"localhost:8080", nullptr, "localhost:8080"},
    {"mailto:Joe@Example.COM ", nullptr, "mailto:Joe@Example.COM"},
    {"data:text/plain,a b\x01" "c", nullptr, "data:text/plain,a b%01c"},
    {"foo://Host.COM/p", nullptr, "foo://Host.COM/p"},
    {"foo://h%C3%A9\xC3\xA9/", nullptr, "foo://h%C3%A9%C3%A9/"},
    {"foo://a b/", nullptr, "!invalid domain character"},
    {"foo://", nullptr, "foo://"},
    {"foo:/a/../b", nullptr, "foo:/b"},
    {"foo:/.//p", nullptr, "foo:/.//p"},
    {"foo:////p", nullptr, "foo:////p"},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
    // a space just before the query or the fragment of an opaque path is encoded
    {"sc:a ?b", nullptr, "sc:a%20?b"},
    {"sc:a #b", nullptr, "sc:a%20#b"},
    {"sc:a  ?b c #d e", nullptr, "sc:a %20?b%20c%20#d%20e"},
    {"sc:a b", nullptr, "sc:a b"},
    // file URLs
    {"file:///C|/x", nullptr, "file:///C:/x"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file:/etc/passwd", nullptr, "file:///etc/passwd"},
    {"FILE://Host/a", nullptr, "file://host/a"},
    {"file:c:\\a\\..\\..\\b", nullptr, "file:///c:/b"},
    // relative references
    {"/x?y#z", "http://h:81/a/b?q#f", "http://h:81/x?y#z"},
    {"c", "http://h/a/b", "http://h/a/c"},
    {"../c", "http://h/a/b/d", "http://h/a/c"},
    {"?q2", "http://h/a?q#f", "http://h/a?q2"},
    {"#f2", "http://h/a?q#f", "http://h/a?q#f2"},
    {"", "http://h/a?q#f", "http://h/a?q"},
    {"//other/p", "https://h/a", "https://other/p"},
    {"\\\\other\\p", "https://h/a", "https://other/p"},
    {"http:x", "http://h/a/b", "http://h/a/x"},
    {"https:x", "http://h/a/b", "https://x/"},
    {"ftp://f/", "http://h/", "ftp://f/"},
    {"#x", "mailto:y", "mailto:y#x"},
    {"b", "file:///C:/a", "file:///C:/b"},
    {"/b", "file:///C:/a", "file:///C:/b"},
    // a NUL after a drive letter ends nothing: the letter is an ordinary segment
    {"C|\0x"sv, "file:///a/b", "file:///a/C|%00x"},
    {"C|", "file:///a/b", "file:///C:"},
    {"C|#x", "file:///a/b", "file:///C:#x"},
};

std::string outcome(const Case& c) {
    std::optional<Url> base;
    if (c.base) {
        auto b = parse_url(c.base);
        if (!b.ok()) return "base failed: " + b.reason();
        base = b.url();
    }
    auto r = parse_url(c.input, base ? &*base : nullptr);
    return r.ok() ? r.url().href() : "!" + r.reason();
}

}  // namespace

int main() {
    for (const Case& c : kCases) {
        const std::string got = outcome(c);
        if (got != c.expected)
            check::fail(__FILE__, __LINE__,
                        "parse(" + std::string(c.input) + ") = " + got + ", expected " + c.expected);
        // The serialisation is a fixed point of the parser.
        if (got[0] != '!') CHECK_EQ(parse_url(got).url().href(), got);
    }
    // Parts of a parsed URL.
    auto u = parse_url("HTTPS://user:pw@[::1]:8443/p?q#f");
    CHECK(u.ok());
    CHECK_EQ(u.url().scheme, std::string("https"));
    CHECK_EQ(*u.url().host, std::string("[::1]"));
    CHECK_EQ(u.url().port_or_default(), 8443);
    CHECK(parse_url("http://h/").url().same_origin(parse_url("http://H:80/x").url()));
    CHECK(!parse_url("http://h/").url().same_origin(parse_url("https://h/").url()));
    CHECK(!parse_url("http://h/").url().same_origin(parse_url("http://h:81/").url()));
    // The encoded space belongs to the opaque path, not to what follows it.
    auto q = parse_url("sc:a ?b");
    CHECK(q.ok() && q.url().opaque_path);
    CHECK_EQ(q.url().path[0], std::string("a%20"));
    CHECK_EQ(*q.url().query, std::string("b"));
    CHECK(!q.url().fragment);
    auto f = parse_url("sc:a #b");
    CHECK_EQ(f.url().path[0], std::string("a%20"));
    CHECK(!f.url().query);
    CHECK_EQ(*f.url().fragment, std::string("b"));
    auto base = parse_url("file:///a/b");
    auto d = parse_url("C|\0x"sv, &base.url());
    CHECK(d.ok() && d.url().path == (std::vector<std::string>{"a", "C|%00x"}));
    // Form encoding.
    std::string form;
    tavik::http::append_form_urlencoded(form, "a b~*-._!'()+&=\xC3\xA9");
    CHECK_EQ(form, std::string("a+b%7E*-._%21%27%28%29%2B%26%3D%C3%A9"));
    return check::finish();
}
