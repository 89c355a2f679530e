// HTML to text and Markdown by regular-expression replacement (RE2).
//
// Every step is a replace-all over the whole text: search from the start,
// replace each match, resume at the end of the match, copy the text between
// matches unchanged. The patterns are compiled once per process. RE2's \s is
// ASCII-only, so the patterns that need Unicode White_Space spell it out.
//
// Speed: every pattern begins with "<" and a known word, so the text carries
// the positions of its "<" characters from step to step, and RE2 runs only
// where a match can begin. How RE2 is started there keeps each step linear in
// the length of the text (see Scan).
#include "tools/html.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "tools/html_entities.hpp"

namespace tavik::tools {
namespace {

// Unicode White_Space, as a class body for RE2.
#define TAVIK_WS \
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

RE2::Options pattern_options() {
    RE2::Options o;  // UTF-8, leftmost-first, case-sensitive unless (?i)
    o.set_log_errors(false);
    // The DFA cache comes out of this budget; a small one makes long pages
    // fall back to the slow engine. 64 MiB is a ceiling, not an allocation.
    o.set_max_mem(int64_t{64} << 20);
    return o;
}

// How a step runs RE2 at a place where a match may begin:
// - kSearch: an unanchored search from there. It finds the leftmost match at
//   or after that place, so a place without a match costs no more than the
//   stretch up to the next match: linear in the text overall.
// - kAnchored: a match anchored there. Used where a failed attempt reads only
//   a bounded stretch (fixed words, then a run of blanks).
// - kAnchoredLast: as kAnchored, for "<name...>...</name>" patterns, where a
//   place without a match means that no later place has one (no end tag
//   follows), so the step ends there.
enum class Scan { kSearch, kAnchored, kAnchoredLast };

inline bool lower_is(const char* p, const char* end, char c) {
    return p < end && (*p | 0x20) == c;
}

// Whether `name` (lower case) stands at `p`, letters in any case. As under
// Unicode case folding, "s" also matches U+017F LATIN SMALL LETTER LONG S
// and "k" U+212A KELVIN SIGN.
bool name_at(const char* p, const char* end, std::string_view name) {
    for (const char c : name) {
        if (c < 'a' || c > 'z') {
            if (p == end || *p != c) return false;
            ++p;
        } else if (lower_is(p, end, c)) {
            ++p;
        } else if (c == 's' && end - p >= 2 && p[0] == '\xC5' && p[1] == '\xBF') {
            p += 2;
        } else if (c == 'k' && end - p >= 3 && p[0] == '\xE2' && p[1] == '\x84' && p[2] == '\xAA') {
            p += 3;
        } else {
            return false;
        }
    }
    return true;
}

struct Step {
    RE2 re;
    // A match begins with "<" and one of these words (the literal start of
    // the pattern, letters in any case).
    std::vector<std::string_view> starts;
    Scan scan;
    std::array<bool, 256> first{};  // bytes that may follow the "<"

    Step(const std::string& pattern, std::vector<std::string_view> words, Scan how,
         const RE2::Options& opts)
        : re(pattern, opts), starts(std::move(words)), scan(how) {
        for (const auto w : starts) {
            const auto c = static_cast<unsigned char>(w[0]);
            first[c] = true;
            if (c >= 'a' && c <= 'z') first[c - 0x20] = true;
            if (c == 's') first[0xC5] = true;
            if (c == 'k') first[0xE2] = true;
        }
    }

    bool candidate(std::string_view s, std::size_t lt) const {
        if (lt + 1 >= s.size() || !first[static_cast<unsigned char>(s[lt + 1])]) return false;
        for (const auto w : starts)
            if (name_at(s.data() + lt + 1, s.data() + s.size(), w)) return true;
        return false;
    }

    // Runs RE2 at the candidate `lt`. On a match sets `m` and returns 1; on
    // none returns 0 when later candidates may still match, -1 when none can.
    int match_at(std::string_view s, std::size_t lt, re2::StringPiece& m) const {
        const re2::StringPiece input(s.data(), s.size());
        if (scan == Scan::kSearch)
            return re.Match(input, lt, s.size(), RE2::UNANCHORED, &m, 1) ? 1 : -1;
        if (re.Match(input, lt, s.size(), RE2::ANCHOR_START, &m, 1)) return 1;
        return scan == Scan::kAnchoredLast ? -1 : 0;
    }
};

Step heading_step(int level, const RE2::Options& opts) {
    static constexpr std::string_view kNames[6] = {"h1", "h2", "h3", "h4", "h5", "h6"};
    const std::string n(1, static_cast<char>('0' + level));
    return Step("(?is)<h" + n + "[^>]*>.*?</h" + n + ">", {kNames[level - 1]},
                Scan::kAnchoredLast, opts);
}

struct Patterns {
    RE2::Options opts = pattern_options();
    Step script{"(?is)<script.*?</script>", {"script"}, Scan::kAnchoredLast, opts};
    Step style{"(?is)<style.*?</style>", {"style"}, Scan::kAnchoredLast, opts};
    Step link{"(?is)<a[" TAVIK_WS "]+[^>]*href=[\"']([^\"']+)[\"'][^>]*>(.*?)</a>", {"a"},
              Scan::kSearch, opts};
    Step heading[6] = {heading_step(1, opts), heading_step(2, opts), heading_step(3, opts),
                       heading_step(4, opts), heading_step(5, opts), heading_step(6, opts)};
    Step list_item{"(?is)<li[^>]*>.*?</li>", {"li"}, Scan::kAnchoredLast, opts};
    Step block_end{"(?i)</(?:p|div|section|article)>", {"/p>", "/div>", "/section>", "/article>"},
                   Scan::kAnchored, opts};
    Step line_break{"(?i)<(?:br|hr)[" TAVIK_WS "]*/?>", {"br", "hr"}, Scan::kAnchored, opts};
    Step title{"(?is)<title[^>]*>.*?</title>", {"title"}, Scan::kAnchoredLast, opts};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// A text and, while they stay few enough, the ascending positions of its "<"
// characters. The index costs at most four bytes per eight of text (a page
// dense with "<" is searched with memchr instead), so a large page never
// costs much more memory than its own size.
class Marked {
public:
    std::string s;

    explicit Marked(std::string_view text) : s(text) {
        indexed_ = s.size() <= UINT32_MAX;
        if (indexed_) index(lts_, s, 0);
    }

    bool has_lt() const { return indexed_ ? !lts_.empty() : s.find('<') != std::string::npos; }

    // Visits the "<" positions of `s` in order, from wherever the caller says.
    class Cursor {
    public:
        explicit Cursor(const Marked& t) : t_(t) {}
        // The first "<" at or after `from`, or npos.
        std::size_t next(std::size_t from) {
            if (!t_.indexed_) return t_.s.find('<', from);
            while (i_ < t_.lts_.size() && t_.lts_[i_] < from) ++i_;
            return i_ < t_.lts_.size() ? t_.lts_[i_] : std::string::npos;
        }

    private:
        const Marked& t_;
        std::size_t i_ = 0;
    };

    // Builds the text that replaces `s`: copies of stretches of `s` and new
    // pieces, in order, keeping the index in step.
    class Builder {
    public:
        explicit Builder(Marked& t) : t_(t) {
            out_.reserve(t.s.size());
            if (t.indexed_) lts_.reserve(t.lts_.size());
        }
        // Appends s[copied_, upto) and skips s up to `resume`.
        void copy_until(std::size_t upto, std::size_t resume) {
            if (t_.indexed_) {
                const std::size_t shift = out_.size();
                for (; kept_ < t_.lts_.size() && t_.lts_[kept_] < upto; ++kept_)
                    lts_.push_back(static_cast<uint32_t>(t_.lts_[kept_] - copied_ + shift));
                while (kept_ < t_.lts_.size() && t_.lts_[kept_] < resume) ++kept_;
            }
            out_.append(t_.s, copied_, upto - copied_);
            copied_ = resume;
        }
        std::string& out() { return out_; }
        // Indexes what was appended to out() since `from`.
        void added_since(std::size_t from) {
            if (t_.indexed_) t_.index(lts_, std::string_view(out_).substr(from), from);
        }
        void finish() {
            copy_until(t_.s.size(), t_.s.size());
            t_.s.swap(out_);
            if (t_.indexed_) t_.settle(lts_);
        }

    private:
        Marked& t_;
        std::string out_;
        std::vector<uint32_t> lts_;
        std::size_t copied_ = 0;  // s[0, copied_) is done
        std::size_t kept_ = 0;    // lts_[0, kept_) of the old index are done
    };

private:
    bool indexed_ = false;
    std::vector<uint32_t> lts_;

    void index(std::vector<uint32_t>& lts, std::string_view piece, std::size_t offset) {
        const std::size_t limit = s.size() / 8 + 16;
        const char* p = piece.data();
        const char* const end = p + piece.size();
        while ((p = static_cast<const char*>(std::memchr(p, '<', end - p)))) {
            if (lts.size() >= limit) {
                indexed_ = false;
                lts = {};
                return;
            }
            lts.push_back(static_cast<uint32_t>(offset + static_cast<std::size_t>(p - piece.data())));
            ++p;
        }
    }
    void settle(std::vector<uint32_t>& lts) {
        if (indexed_) lts_.swap(lts);
        else lts_ = {};
    }
};

// Replace-all of `step` over `t`, in place: `emit(out, match)` appends the
// replacement of one match. `t` is left as it is when nothing matches.
template <class Emit>
void replace_all(const Step& step, Marked& t, Emit&& emit) {
    std::optional<Marked::Builder> b;
    Marked::Cursor lts(t);
    re2::StringPiece m;
    for (std::size_t lt = lts.next(0); lt != std::string::npos;) {
        if (!step.candidate(t.s, lt)) {
            lt = lts.next(lt + 1);
            continue;
        }
        const int found = step.match_at(t.s, lt, m);
        if (found < 0) break;
        if (found == 0) {
            lt = lts.next(lt + 1);
            continue;
        }
        if (!b) b.emplace(t);
        const std::size_t start = static_cast<std::size_t>(m.data() - t.s.data());
        const std::size_t end = start + m.size();  // no pattern matches the empty text
        b->copy_until(start, end);
        const std::size_t emitted = b->out().size();
        emit(b->out(), std::string_view(m.data(), m.size()));
        b->added_since(emitted);
        lt = lts.next(end);
    }
    if (b) b->finish();
}

// "<[^>]+>" replaced by nothing: a "<", at least one character that is not
// ">", then the first ">" after it. "<" and ">" are ASCII, so the search runs
// on bytes.
void strip_tags(Marked& t) {
    const std::string& s = t.s;
    std::optional<Marked::Builder> b;
    Marked::Cursor lts(t);
    for (std::size_t lt = lts.next(0); lt != std::string::npos;) {
        if (lt + 1 == s.size()) break;
        if (s[lt + 1] == '>') {  // "<>" is no tag
            lt = lts.next(lt + 1);
            continue;
        }
        const std::size_t gt = s.find('>', lt + 2);
        if (gt == std::string::npos) break;  // no ">" after this "<" nor any later one
        if (!b) b.emplace(t);
        b->copy_until(lt, gt + 1);
        lt = lts.next(gt + 1);
    }
    if (b) b->finish();
}

// The numeric reference "#digits" / "#xhex" / "#Xhex" (between "&" and ";"),
// or false when `ref` is no such reference or names no Unicode scalar value.
bool numeric_reference(std::string_view ref, char32_t& cp) {
    if (ref.size() < 2 || ref[0] != '#') return false;
    std::size_t i = 1;
    const bool hex = ref[1] == 'x' || ref[1] == 'X';
    if (hex) ++i;
    if (i == ref.size()) return false;
    uint32_t value = 0;
    for (; i < ref.size(); ++i) {
        const int d = base::hex_digit_value(ref[i]);
        if (d < 0 || d >= (hex ? 16 : 10)) return false;
        const auto digit = static_cast<uint32_t>(d);
        // Stays above the last code point once past it: no run of digits wraps.
        value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + digit;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    cp = value;
    return true;
}

const detail::HtmlEntity* named_reference(std::string_view name) {
    if (name.empty() || name.size() > detail::kHtmlEntityLongestName) return nullptr;
    const auto* first = detail::kHtmlEntities;
    const auto* last = first + detail::kHtmlEntityCount;
    const auto* it = std::lower_bound(first, last, name,
                                      [](const detail::HtmlEntity& e, std::string_view n) {
                                          return e.name < n;
                                      });
    return it != last && it->name == name ? it : nullptr;
}

void html_to_text_in_place(Marked& t) {
    if (t.has_lt()) {
        const Patterns& p = patterns();
        auto drop = [](std::string&, std::string_view) {};
        replace_all(p.script, t, drop);
        replace_all(p.style, t, drop);
        strip_tags(t);
    }
    if (std::memchr(t.s.data(), '&', t.s.size())) t.s = decode_html_entities(t.s);
}

// Appends html_to_text(html).
void append_text(std::string& out, std::string_view html) {
    if (std::memchr(html.data(), '<', html.size())) {
        Marked t(html);
        html_to_text_in_place(t);
        out += t.s;
    } else if (std::memchr(html.data(), '&', html.size())) {
        out += decode_html_entities(html);
    } else {
        out += html;
    }
}

// The content of an element matched as "<name[^>]*>(.*?)</name>": it begins
// after the first ">" of the match and ends before the end tag.
std::string_view element_content(std::string_view m, std::size_t end_tag_size) {
    const std::size_t open_end = m.find('>') + 1;
    return m.substr(open_end, m.size() - end_tag_size - open_end);
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The two groups of a link match: the target and the text. The preferred
// reading of the pattern takes the last "href=" and quote before the first
// ">" (the greedy [^>]* before it), the value up to the next quote, the first
// ">" after that, and the text up to the end tag. When that value would be
// empty or reach past the first ">", RE2 reads the groups itself.
void link_groups(const RE2& re, std::string_view m, std::string_view& target,
                 std::string_view& text) {
    const std::size_t gt = m.find('>');
    const char* const tag_end = m.data() + gt;
    std::size_t h = std::string_view::npos;
    for (std::size_t i = 2; i + 6 <= gt; ++i) {
        if (m[i + 4] == '=' && is_quote(m[i + 5]) && name_at(m.data() + i, tag_end, "href")) h = i;
    }
    if (h != std::string_view::npos) {
        std::size_t q = h + 6;
        while (q < gt && !is_quote(m[q])) ++q;
        const std::size_t end_tag = m.size() - 4;
        if (q < gt && q > h + 6 && end_tag > gt) {
            target = m.substr(h + 6, q - h - 6);
            text = m.substr(gt + 1, end_tag - gt - 1);
            return;
        }
    }
    re2::StringPiece t, x;
    RE2::FullMatch(re2::StringPiece(m.data(), m.size()), re, &t, &x);
    target = std::string_view(t.data(), t.size());
    text = std::string_view(x.data(), x.size());
}

// "[ \t]+" -> " ", then "\n{3,}" -> "\n\n" (the first never makes or breaks a
// run of line feeds, so one pass does both), then White_Space trimmed.
std::string fold_and_trim(std::string_view s) {
    std::string out(s.size(), '\0');
    char* w = out.data();
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char c = *p;
        if (c == ' ' || c == '\t') {
            *w++ = ' ';
            do ++p; while (p < end && (*p == ' ' || *p == '\t'));
        } else if (c == '\n') {
            const char* q = p;
            do ++q; while (q < end && *q == '\n');
            *w++ = '\n';
            if (q - p >= 2) *w++ = '\n';
            p = q;
        } else {
            *w++ = c;
            ++p;
        }
    }
    const std::string_view folded(out.data(), static_cast<std::size_t>(w - out.data()));
    const std::string_view trimmed = base::trim_white_space(folded);
    if (trimmed.data() == out.data()) {
        out.resize(trimmed.size());
        return out;
    }
    return std::string(trimmed);
}

}  // namespace

std::string decode_html_entities(std::string_view s) {
    const char* amp = static_cast<const char*>(std::memchr(s.data(), '&', s.size()));
    if (!amp) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = static_cast<std::size_t>(amp - s.data());
    while (pos < s.size()) {
        const std::size_t semi = s.find(';', pos + 1);
        if (semi == std::string_view::npos) break;  // the rest is copied as written
        const std::string_view ref = s.substr(pos + 1, semi - pos - 1);
        char32_t cp;
        if (const auto* e = named_reference(ref)) {
            out.append(s.data() + copied, pos - copied);
            out.append(e->value);
            copied = semi + 1;
        } else if (numeric_reference(ref, cp)) {
            out.append(s.data() + copied, pos - copied);
            base::utf8_append(out, cp);
            copied = semi + 1;
        }
        pos = s.find('&', semi + 1);
    }
    out.append(s.data() + copied, s.size() - copied);
    return out;
}

std::string html_to_text(std::string_view html) {
    Marked t(html);
    html_to_text_in_place(t);
    return std::move(t.s);
}

std::string html_to_markdown(std::string_view html) {
    const Patterns& p = patterns();
    Marked t(html);
    replace_all(p.link, t, [&](std::string& out, std::string_view m) {
        std::string_view target, text;
        link_groups(p.link.re, m, target, text);
        out += '[';
        append_text(out, text);
        out += "](";
        out += target;
        out += ')';
    });
    for (int level = 1; level <= 6; ++level) {
        replace_all(p.heading[level - 1], t, [&](std::string& out, std::string_view m) {
            out += '\n';
            out.append(static_cast<std::size_t>(level), '#');
            out += ' ';
            append_text(out, element_content(m, 5));
            out += '\n';
        });
    }
    replace_all(p.list_item, t, [&](std::string& out, std::string_view m) {
        out += "\n- ";
        append_text(out, element_content(m, 5));
    });
    replace_all(p.block_end, t, [](std::string& out, std::string_view) { out += "\n\n"; });
    replace_all(p.line_break, t, [](std::string& out, std::string_view) { out += '\n'; });
    html_to_text_in_place(t);
    return fold_and_trim(t.s);
}

std::optional<std::string> html_title(std::string_view html) {
    const Step& step = patterns().title;
    re2::StringPiece m;
    for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        if (!step.candidate(html, lt)) continue;
        if (step.match_at(html, lt, m) < 0) return std::nullopt;
        return html_to_text(element_content(std::string_view(m.data(), m.size()), 8));
    }
    return std::nullopt;
}

}  // namespace tavik::tools
