// sources: src/tools/html.cpp src/tools/html_entities.cpp src/base/utf8.cpp src/base/unicode.cpp src/base/unicode_tables.cpp
// libs: -lre2
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "tools/html.hpp"

using tavik::tools::decode_html_entities;
using tavik::tools::html_title;
using tavik::tools::html_to_markdown;
using tavik::tools::html_to_text;

namespace {

// The tables use C strings, so no input can hold a NUL byte; the "&#0;" case is therefore checked
// separately below.
struct Case {
    const char* input;
    const char* expected;
};

// On a mismatch, the input, got and want are reported with brackets, so that a difference in
// leading or trailing white space is visible.
void expect(const char* what, std::string (*fn)(std::string_view), std::string_view input,
            std::string_view expected) {
    const std::string got = fn(input);
    if (got != expected) {
        ::check::fail(__FILE__, __LINE__,
                      std::string(what) + "(" + std::string(input) + ")\n  got:  [" + got +
                          "]\n  want: [" + std::string(expected) + "]");
    }
}

// Some traces: in "<<>" the tag pattern takes "<<>" whole, while a bare "<>" stays because a tag
// needs at least one character inside. "<!-- a > b -->" ends its tag at the first '>'.
// "&amp<b>;</b>" loses its tags first, leaving "&amp;", which then decodes to "&".
void text_cases() {
    const std::vector<Case> cases = {
        {"", ""},
        {"plain  text\n\twith\r\n white space ", "plain  text\n\twith\r\n white space "},
        {"<p>Hello <b>World</b></p>\n\n\n", "Hello World\n\n\n"},
        {"<SCRIPT type=x>alert(1)</Script>ok", "ok"},
        {"a<script>1</script>b<script>2</script>c", "abc"},
        {"<script>var a;", "var a;"},  // no end tag: only the tag goes
        {"<style>p{}</style>x<STYLE>\n</sTyLe>y", "xy"},
        {"<\xC5\xBF" "cript>x</script>y", "y"},  // long s folds to s
        {"a < b", "a < b"},
        {"a <b and c> d", "a  d"},
        {"<>", "<>"},
        {"<<>", ""},
        {"x<>y<b>z", "x<>yz"},
        {"<!-- a > b -->x", " b -->x"},
        {"<p\nclass=x\n>t", "t"},
        {"&copy; or &#169; or &#xA9; or &#XA9;", "\xC2\xA9 or \xC2\xA9 or \xC2\xA9 or \xC2\xA9"},
        {"&unknown; or &#xZZ; or a final &amp", "&unknown; or &#xZZ; or a final &amp"},
        {"Tom & Jerry &amp; co", "Tom & Jerry &amp; co"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},  // decoded after the tags went
        {"&amp<b>;</b>", "&"},                          // the reference spans a removed tag
        {"&amp;amp;", "&amp;"},
        {"&;&#;&#x;&#X;", "&;&#;&#x;&#X;"},
        {"&#+65;&#-65;&# 65;", "&#+65;&#-65;&# 65;"},
        {"&#65;&#x41;&#0065;&#x0000041;", "AAAA"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#x110000;&#1114112;&#xD800;&#57343;", "&#x110000;&#1114112;&#xD800;&#57343;"},
        {"&#99999999999999999999999;&#x4294967361;", "&#99999999999999999999999;&#x4294967361;"},
        {"&AMP;&Amp;", "&&Amp;"},
        {"&nGt;&NotEqualTilde;", "\xE2\x89\xAB\xE2\x83\x92\xE2\x89\x82\xCC\xB8"},
        {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"},
        {"&nbsp;x&nbsp;", "\xC2\xA0x\xC2\xA0"},
        {"&amp", "&amp"},
        {"&amp &lt;", "&amp &lt;"},
    };
    for (const auto& c : cases) expect("html_to_text", html_to_text, c.input, c.expected);
    // std::string(1, '\0') is needed because a NUL written inside a string literal would end the
    // literal early.
    CHECK_EQ(html_to_text("&#0;"), std::string(1, '\0'));  // U+0000 is a scalar value
}

// Some traces: in "<li>1 &lt; 2 &gt; 0</li>" the item text decodes to "1 < 2 > 0", and the later
// text pass strips "< 2 >" as a tag. "<link rel=x>" matches the item pattern, because [^>]* takes
// "nk rel=x", so the paragraph inside turns into plain item text.
void markdown_cases() {
    const std::vector<Case> cases = {
        {"", ""},
        {"<p>Hello <b>World</b></p>\n\n\n", "Hello World"},
        {"<SCRIPT type=x>alert(1)</Script>ok", "ok"},
        {"<script>var a;", "var a;"},
        {"a < b", "a < b"},
        {"a <b and c> d", "a d"},
        {"<h2 class='t'>Title</h2><p>Body</p>", "## Title\nBody"},
        {"<h1>A</h1><h6>F</h6>", "# A\n\n###### F"},
        {"<H3>x</h3>", "### x"},
        {"<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"},
        {"<a href='/docs/intro'>Read <b>this</b></a>", "[Read this](/docs/intro)"},
        {"<a href='/x'></a>", "[](/x)"},
        {"<a class=\"c\" href=\"/x?a=1&amp;b=2\" id=y>t</a>", "[t](/x?a=1&b=2)"},
        {"<a\nhref=\"/n\">nl</a>", "[nl](/n)"},
        {"<a\xC2\xA0href=\"/nb\">nb</a>", "[nb](/nb)"},  // no-break space is white space
        {"<a href=\"/1\" href='/2'>t</a>", "[t](/2)"},     // the last href wins
        {"<a href=\"\">t</a>", "t"},
        {"<a>t</a>", "t"},
        {"<a name=x>t</a>", "t"},
        {"<abbr href='/x'>t</abbr>", "t"},
        {"<a href='/x'>1 &amp;lt; 2</a>", "[1 < 2](/x)"},
        {"x &amp;lt; y", "x &lt; y"},
        {"<a href='/x'>&lt;b&gt;t&lt;/b&gt;</a>", "[t](/x)"},
        {"<h1><a href='/x'>t</a></h1>", "# [t](/x)"},
        {"<a href='/x'><h1>t</h1></a>", "[t](/x)"},
        {"<li>a<br>b</li>", "- ab"},
        {"<li>1 &lt; 2 &gt; 0</li>", "- 1 0"},
        {"<link rel=x><p>Intro</p><ul><li>One</li></ul>", "- IntroOne"},
        {"a<br>b<BR/>c<br />d<hr>e<br\n/>f", "a\nb\nc\nd\ne\nf"},
        {"a<br\xE3\x80\x80/>b", "a\nb"},  // ideographic space
        {"a<br class=x>b", "ab"},
        {"a</p>b</DIV>c</section>d</article>e</p >f", "a\n\nb\n\nc\n\nd\n\nef"},
        {"a  \t b", "a b"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"a\n \n \nb", "a\n \n \nb"},
        {"a\r\n\r\n\r\n\r\nb", "a\r\n\r\n\r\n\r\nb"},
        {"&nbsp; a&nbsp;&nbsp;b \xE2\x80\x83", "a\xC2\xA0\xC2\xA0" "b"},
        {"<li>x", "x"},
        {"<h1>x", "x"},
        {"<h1>a</h2>", "a"},
    };
    for (const auto& c : cases) expect("html_to_markdown", html_to_markdown, c.input, c.expected);
}

// Maps a missing title to "(none)", the same value that ref::title returns, so the two can be
// compared directly.
std::string title_or_none(std::string_view html) {
    return html_title(html).value_or("(none)");
}

// The closing tag must be exactly "</title>", so "</title\n>" ends nothing. Only the first title
// counts, its content is converted as text, and its white space is kept.
void title_cases() {
    CHECK_EQ(title_or_none("<p>no title</p>"), std::string("(none)"));
    CHECK_EQ(title_or_none("<title>unclosed"), std::string("(none)"));
    CHECK_EQ(title_or_none("<title>a</title\n>"), std::string("(none)"));
    CHECK_EQ(title_or_none("<titlex>a</title>"), std::string("a"));  // [^>]* takes the x
    CHECK_EQ(title_or_none("<TITLE lang=en>A &amp; <b>B</b></Title><title>2</title>"),
             std::string("A & B"));
    CHECK_EQ(title_or_none("<title></title>"), std::string());
    CHECK_EQ(title_or_none("<title>  </title>"), std::string("  "));
    CHECK_EQ(title_or_none("<title>a\nb</title>"), std::string("a\nb"));
}

// Bytes that are not UTF-8 pass through without fault (run under the
// sanitizers by hand); the patterns that span characters stop at them.
void invalid_utf8_cases() {
    // The lone 0xFF, 0xFE and trailing 0xC3 bytes come through unchanged, while tags and "&amp;"
    // are handled around them.
    CHECK_EQ(html_to_text("a\xFF<b>\xFE</b>&amp;\xC3"), std::string("a\xFF\xFE&\xC3"));
    CHECK_EQ(html_to_markdown("<h1>\xFF</h1>"), std::string("\xFF"));
    // With 0xFF in the href no link is produced, the tags are only stripped, and the stray
    // trailing byte stays.
    CHECK_EQ(html_to_markdown("<a href='\xFF'>t</a>\xC3"), std::string("t\xC3"));
}

// decode_html_entities leaves tags alone and keeps "&lt" without its semicolon. A reference right
// after a bare '&' is expected to stay as written.
void entity_cases() {
    CHECK_EQ(decode_html_entities("a<b>&gt;"), std::string("a<b>>"));
    CHECK_EQ(decode_html_entities("&&amp;"), std::string("&&amp;"));
    CHECK_EQ(decode_html_entities("x&amp;y&gt;z&lt"), std::string("x&y>z&lt"));
}

// The conversions written the plain way, one replace-all of RE2 per step over
// the whole text: the reference that the fast path must agree with.
namespace ref {

// RE2's \s matches only ASCII white space, so the class that also holds the Unicode white-space
// characters is spelled out here.
#define REF_WS \
    "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

using Groups = std::vector<re2::StringPiece>;

// Patterns are compiled once and kept in a static map for the whole run. Each pass matches from
// pos onward, copies the text before the match, and appends f's replacement. Every pattern passed
// here matches at least one character, so pos always moves forward.
std::string replace_all(const std::string& pattern, std::string_view text,
                        const std::function<std::string(const Groups&)>& f) {
    static std::map<std::string, std::unique_ptr<RE2>> compiled;
    auto& slot = compiled[pattern];
    if (!slot) slot = std::make_unique<RE2>(pattern);
    const RE2& re = *slot;
    const re2::StringPiece input(text.data(), text.size());
    Groups g(1 + re.NumberOfCapturingGroups());
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) {
        const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
        out.append(text.substr(pos, start - pos));
        out += f(g);
        pos = start + g[0].size();
    }
    out.append(text.substr(pos));
    return out;
}

// Replaces every match with the fixed string r.
std::string literal(const char* r, std::string_view s, const std::string& pattern) {
    return replace_all(pattern, s, [r](const Groups&) { return std::string(r); });
}

// Tags are removed before entities are decoded, which is why "&lt;b&gt;" ends up as the visible
// text "<b>".
std::string text(std::string_view html) {
    std::string s = literal("", html, "(?is)<script[\\s\\S]*?</script>");
    s = literal("", s, "(?is)<style[\\s\\S]*?</style>");
    s = literal("", s, "<[^>]+>");
    return decode_html_entities(s);
}

// A captured group is converted by the full text reference in its own right.
std::string group_text(const re2::StringPiece& g) { return text(std::string_view(g.data(), g.size())); }

// Links go first, so a link inside a heading stays whole: "<h1><a href='/x'>t</a></h1>" becomes
// "<h1>[t](/x)</h1>", then "\n# [t](/x)\n", and after trimming "# [t](/x)". An href needs at least
// one character, so href="" makes no link.
std::string markdown(std::string_view html) {
    std::string s = replace_all(
        "(?is)<a" REF_WS "+[^>]*href=[\"']([^\"']+)[\"'][^>]*>([\\s\\S]*?)</a>", html,
        [](const Groups& g) { return "[" + group_text(g[2]) + "](" + std::string(g[1].data(), g[1].size()) + ")"; });
    // The closing tag must name the same level, so "<h1>a</h2>" is no heading and keeps only its
    // text.
    for (int level = 1; level <= 6; ++level) {
        const std::string n = std::to_string(level);
        s = replace_all("(?is)<h" + n + "[^>]*>([\\s\\S]*?)</h" + n + ">", s, [level](const Groups& g) {
            return "\n" + std::string(static_cast<std::size_t>(level), '#') + " " + group_text(g[1]) + "\n";
        });
    }
    s = replace_all("(?is)<li[^>]*>([\\s\\S]*?)</li>", s,
                    [](const Groups& g) { return "\n- " + group_text(g[1]); });
    s = literal("\n\n", s, "(?i)</(p|div|section|article)>");
    // Only white space and an optional slash may come before '>', so "<br class=x>" is no break
    // and is later stripped as a plain tag.
    s = literal("\n", s, "(?i)<(br|hr)" REF_WS "*/?>");
    s = text(s);
    // Only spaces and tabs collapse; runs of \n are limited to two; the trims at both ends use the
    // full white-space class.
    s = literal(" ", s, "[ \t]+");
    s = literal("\n\n", s, "\n{3,}");
    s = literal("", s, "^" REF_WS "+");
    return literal("", s, REF_WS "+$");
}

// Takes only the first title. The s flag lets the content cross newlines, and a missing title
// gives the same "(none)" that title_or_none uses.
std::string title(std::string_view html) {
    RE2 re("(?is)<title[^>]*>(.*?)</title>");
    re2::StringPiece g;
    if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), re, &g)) return "(none)";
    return group_text(g);
}

}  // namespace ref

// Random texts made of pieces that start, end or break the patterns, in both
// letter cases and with the characters that case folding and Unicode white
// space bring in; each must convert exactly as the reference does.
void random_cases() {
    // Each piece opens, closes or half-forms one of the patterns, including case-folded spellings
    // such as long s and upper-case tags.
    static const char* const kPieces[] = {
        "<a href='x'>", "<a href=\"/y?a=1&amp;b=2\">", "<a\n href=", "<A HREF='z'>",
        "<a class=c href='q' href=\"r\">", "<a href='", "<a\xC2\xA0href=\"nb\">", "'", "\"",
        "</a>", "</A>", "<a>", "<a href=\"\">", "<a href='>'>", "<abbr>", "<h1>", "</h1>",
        "<H2 id=x>", "</h2>", "<h3>", "</h3>", "<h6>", "</H6>", "<li>", "</li>", "<LI class=k>",
        "<link rel=x>", "</p>", "</P>", "</div>", "</section>", "</\xC5\xBF" "ection>", "</article>",
        "</p >", "<br>", "<br/>", "<BR />", "<br\xE3\x80\x80/>", "<hr>", "<br class=x>",
        "<script>", "</script>", "<\xC5\xBF" "cript>", "<SCRIPT type=x>", "<style>", "</style>",
        "<title>", "</title>", "<TITLE x>", "<>", "<", ">", "&amp;", "&lt;", "&gt;", "&lt;h1&gt;",
        "&lt;/h1&gt;", "&lt;a href='u'&gt;", "&lt;li&gt;", "&nbsp;", "&#65;", "&#x3c;", "&", ";",
        "&amp;lt;", " ", "  ", "\t", "\n", "\n\n\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80", "x",
        "word", "\xC3\xA9", "<!-- c > d -->", "<b>", "</b>", "<span>", "<td>", "=", "href=",
        "&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;&lt;",
    };
    constexpr std::size_t kCount = sizeof(kPieces) / sizeof(kPieces[0]);
    // A fixed seed makes every run build the same texts, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int n = 0; n < 20000; ++n) {
        // Every third text starts dense with "<", which the fast path handles
        // without its index of "<" positions.
        std::string html = n % 3 == 0 ? "<><><><><><><><><><><><><><><><><><><><><><><><><><><><><><>" : "";
        // Each text gets 1 to 24 pieces after its optional prefix.
        const int pieces = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < pieces; ++i) html += kPieces[rng() % kCount];
        expect("html_to_text", html_to_text, html, ref::text(html));
        expect("html_to_markdown", html_to_markdown, html, ref::markdown(html));
        CHECK_EQ(html_title(html).value_or("(none)"), ref::title(html));
        // Stops after 20 failures so that one fault does not flood the output.
        if (check::failures > 20) return;
    }
}

// Large inputs: unclosed lazy patterns over several megabytes run in linear
// time and constant stack; the figure is only a coarse guard against a
// quadratic or backtracking regression, far above the expected time.
void large_cases() {
    // Each item is a link plus "<br/>" inside an item, 60000 times.
    std::string page;
    for (int i = 0; i < 60000; ++i) {
        page += "<li><a href=\"/p/";
        page += std::to_string(i);
        page += "\">item &amp; more</a><br/></li>\n";
    }
    // 4 << 20 = 4194304 'x' bytes with no "</script>", so only the opening tag is removed and
    // every 'x' must remain.
    const std::string unclosed = "<script>" + std::string(4 << 20, 'x');
    // 200000 groups of openers with no closer; none of the lazy patterns finds its end, so all of
    // it strips away as tags, leaving nothing.
    const std::string many_opens = [] {
        std::string s;
        for (int i = 0; i < 200000; ++i) s += "<a href='x'><h1><li>";
        return s;
    }();
    // The timing covers only the conversions, not the building of the inputs.
    const auto t0 = std::chrono::steady_clock::now();
    const std::string md = html_to_markdown(page);
    // The item pattern turns each item into "\n- [item & more](/p/N)", with the br stripped as a
    // tag, and the page's own newline comes before that, so items are separated by "\n\n".
    CHECK(md.rfind("- [item & more](/p/0)\n\n- [item & more](/p/1)", 0) == 0);
    CHECK_EQ(html_to_text(unclosed), std::string(4 << 20, 'x'));
    CHECK_EQ(html_to_markdown(unclosed), std::string(4 << 20, 'x'));
    CHECK_EQ(html_to_markdown(many_opens), std::string());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    CHECK(secs < 30.0);
}

}  // namespace

// The fixed cases run first, then the random comparison with the reference, and the timed large
// inputs last.
int main() {
    text_cases();
    markdown_cases();
    title_cases();
    entity_cases();
    invalid_utf8_cases();
    random_cases();
    large_cases();
    return check::finish();
}
