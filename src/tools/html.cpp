// HTML to text and Markdown by regular-expression replacement (RE2).
//
// Every step is a replace-all over the whole text: search from the start,
// replace each match, resume at the end of the match, copy the text between
// matches unchanged. The patterns are compiled once per process. RE2's \s is
// ASCII-only, so the patterns that need Unicode White_Space spell it out.
#include "tools/html.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>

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
    // The DFA cache is taken from this budget; a small one makes long pages
    // fall back to the slow engine. 64 MiB is a ceiling, not an allocation.
    o.set_max_mem(int64_t{64} << 20);
    return o;
}

struct Patterns {
    RE2::Options opts = pattern_options();
    RE2 script{"(?is)<script.*?</script>", opts};
    RE2 style{"(?is)<style.*?</style>", opts};
    RE2 link{"(?is)<a[" TAVIK_WS "]+[^>]*href=[\"']([^\"']+)[\"'][^>]*>(.*?)</a>", opts};
    RE2 heading[6] = {
        {"(?is)<h1[^>]*>.*?</h1>", opts}, {"(?is)<h2[^>]*>.*?</h2>", opts},
        {"(?is)<h3[^>]*>.*?</h3>", opts}, {"(?is)<h4[^>]*>.*?</h4>", opts},
        {"(?is)<h5[^>]*>.*?</h5>", opts}, {"(?is)<h6[^>]*>.*?</h6>", opts},
    };
    RE2 list_item{"(?is)<li[^>]*>.*?</li>", opts};
    RE2 block_end{"(?i)</(?:p|div|section|article)>", opts};
    RE2 line_break{"(?i)<(?:br|hr)[" TAVIK_WS "]*/?>", opts};
    RE2 title{"(?is)<title[^>]*>.*?</title>", opts};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

// Replace-all of `re` over `text`; `emit(out, match)` appends the replacement
// of one match. A text without a match comes back as an unchanged copy.
template <class Emit>
std::string replace_all(const RE2& re, std::string_view text, Emit&& emit) {
    std::string out;
    std::size_t pos = 0;
    const re2::StringPiece input(text.data(), text.size());
    re2::StringPiece m;
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
        if (out.empty()) out.reserve(text.size());
        out.append(text.data() + pos, start - pos);
        emit(out, std::string_view(m.data(), m.size()));
        // None of the patterns matches the empty text, so this always advances.
        pos = start + m.size();
    }
    if (pos == 0) return std::string(text);
    out.append(text.data() + pos, text.size() - pos);
    return out;
}

// The content of an element matched as "<name[^>]*>(.*?)</name>": it begins
// after the first ">" of the match and ends before the end tag.
std::string_view element_content(std::string_view m, std::size_t end_tag_size) {
    const std::size_t open_end = m.find('>') + 1;
    return m.substr(open_end, m.size() - end_tag_size - open_end);
}

// "<[^>]+>" replaced by nothing: a "<", at least one character that is not
// ">", then the first ">" after it. '<' and '>' are ASCII, so the search runs
// on bytes.
std::string strip_tags(std::string_view s) {
    std::string out;
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* copied = p;
    bool changed = false;
    while (p < end) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
        if (!lt) break;
        if (lt + 1 == end) break;
        if (lt[1] == '>') {  // "<>" is no tag; the search goes on after the "<"
            p = lt + 1;
            continue;
        }
        const char* gt = static_cast<const char*>(std::memchr(lt + 2, '>', end - lt - 2));
        if (!gt) break;  // no ">" after this "<", hence none after any later one
        if (!changed) {
            out.reserve(s.size());
            changed = true;
        }
        out.append(copied, lt);
        copied = p = gt + 1;
    }
    if (!changed) return std::string(s);
    out.append(copied, end);
    return out;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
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
        const char c = ref[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (hex && is_hex(c)) {
            digit = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        } else {
            return false;
        }
        // Saturate above the last code point: a long run of digits cannot wrap.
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
    const Patterns& p = patterns();
    auto drop = [](std::string&, std::string_view) {};
    std::string s = replace_all(p.script, html, drop);
    s = replace_all(p.style, s, drop);
    s = strip_tags(s);
    return decode_html_entities(s);
}

std::string html_to_markdown(std::string_view html) {
    const Patterns& p = patterns();
    std::string s = replace_all(p.link, html, [&](std::string& out, std::string_view m) {
        re2::StringPiece target, text;
        RE2::FullMatch(re2::StringPiece(m.data(), m.size()), p.link, &target, &text);
        out += '[';
        out += html_to_text(std::string_view(text.data(), text.size()));
        out += "](";
        out.append(target.data(), target.size());
        out += ')';
    });
    for (int level = 1; level <= 6; ++level) {
        s = replace_all(p.heading[level - 1], s, [&](std::string& out, std::string_view m) {
            out += '\n';
            out.append(static_cast<std::size_t>(level), '#');
            out += ' ';
            out += html_to_text(element_content(m, 5));
            out += '\n';
        });
    }
    s = replace_all(p.list_item, s, [&](std::string& out, std::string_view m) {
        out += "\n- ";
        out += html_to_text(element_content(m, 5));
    });
    s = replace_all(p.block_end, s, [](std::string& out, std::string_view) { out += "\n\n"; });
    s = replace_all(p.line_break, s, [](std::string& out, std::string_view) { out += '\n'; });
    s = html_to_text(s);

    // "[ \t]+" -> " ", then "\n{3,}" -> "\n\n", then trim White_Space.
    std::string folded;
    folded.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == ' ' || c == '\t') {
            folded += ' ';
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        } else if (c == '\n') {
            std::size_t j = i;
            while (j < s.size() && s[j] == '\n') ++j;
            folded.append(j - i >= 3 ? 2 : j - i, '\n');
            i = j;
        } else {
            folded += c;
            ++i;
        }
    }
    return std::string(base::trim_white_space(folded));
}

std::optional<std::string> html_title(std::string_view html) {
    re2::StringPiece m;
    if (!patterns().title.Match(re2::StringPiece(html.data(), html.size()), 0, html.size(),
                                RE2::UNANCHORED, &m, 1))
        return std::nullopt;
    return html_to_text(element_content(std::string_view(m.data(), m.size()), 8));
}

}  // namespace tavik::tools
