/*
 * Parses a URL string into a Url record, following the WHATWG URL parsing states, and serialises
 * it back with href(). parse_url trims and cleans the input, then walks it one byte at a time
 * through a State machine, filling scheme, userinfo, host, port, path segments, query and
 * fragment, and takes missing parts from an optional base URL when the input is relative.
 * Percent-encoding goes through append_encoded with the EncodeSet that fits each component. Each
 * failure comes back as a one-line message in place of the Url. The origin and port helpers
 * compare parsed URLs, and append_form_urlencoded builds form bodies independently of the parser.
 */
#include "http/url.hpp"

#include <cstring>

#include "http/url_parts.hpp"

namespace tavik::http {

using namespace detail;

namespace {

// Failure texts the parser returns in place of a Url; each converts to the error side of
// UrlResult.
const char* const kNoBase = "relative URL without a base";
const char* const kOpaqueBase = "relative URL with a cannot-be-a-base base";
const char* const kEmptyHost = "empty host";
const char* const kBadPort = "invalid port number";
const char* const kTooLong = "URLs more than 4 GB are not supported";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool in_set(unsigned char c, EncodeSet set) {
    // Control bytes, DEL and every byte of 0x80 and above are encoded in all sets, so each byte of
    // a multi-byte UTF-8 character becomes its own %XX escape.
    if (c < 0x20 || c > 0x7E) return true;
    const auto has = [c](const char* chars) { return std::strchr(chars, c) != nullptr; };
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return has(" \"<>`");
        case EncodeSet::Query: return has(" \"#<>");
        case EncodeSet::SpecialQuery: return has(" \"#<>'");
        case EncodeSet::Path: return has(" \"#<>?^`{}");
        case EncodeSet::Userinfo: return has(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

// Special schemes get backslashes treated as slashes, an authority that is required, and the
// SpecialQuery encode set.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ------------------------------------------------------------------ path helpers

bool is_drive_letter(std::string_view s) {
    // A drive letter is one ASCII letter followed by ':' or '|'; only the ':' form counts as
    // normalised.
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// `s` begins with a drive letter followed by its end or one of / \ ? #
// (a NUL after it is a character of the path, not its end).
bool starts_with_drive_letter(std::string_view s) {
    // rest(p) is passed in, so this looks at the input from the current character: in a file URL,
    // input that begins with a drive letter and then a path separator does not inherit the base
    // path.
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos;
}

// Only `a` is lowercased, so `b` must already be lowercase, as every literal passed here is.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != b[i]) return false;
    return true;
}
// Dot segments also match their percent-encoded forms, in either letter case, so "%2E%2e" counts
// as "..".
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// One state per step of the parse; each case either consumes the current byte or steps p back so
// the next state sees it again.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Leading and trailing C0 controls and spaces removed, tabs and newlines dropped.
std::string preprocess(std::string_view in) {
    // Every byte up to and including 0x20 counts as trimmable here, so leading and trailing NULs
    // and other controls go as well as spaces.
    std::size_t b = 0, e = in.size();
    while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
    return out;
}

}  // namespace

namespace detail {

// Bytes outside the set are copied as they are; others become '%' and two uppercase hex digits, so
// a space (0x20) in the Path set gives "%20" (0x20 >> 4 is 2, 0x20 & 15 is 0).
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static const char hex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

}  // namespace detail

// Zero means the scheme has no default port; the Port state and port_or_default both rely on that.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme); }

// Userinfo, path, query and fragment are ignored; two file URLs with the same host both give port
// 0 and count as one origin.
bool Url::same_origin(const Url& o) const {
    return scheme == o.scheme && host == o.host && port_or_default() == o.port_or_default();
}

// Produces the canonical string; for any Url produced by parse_url, parsing this text again should
// give the same fields.
std::string Url::href() const {
    std::string out = scheme;
    out += ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += *host;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    }
    // An opaque path is written as its single raw segment, with no slash in front.
    if (opaque_path) {
        if (!path.empty()) out += path[0];
    } else {
        // Without a host, a path whose first segment is empty would start with "//" and be read
        // back as an authority; the "/." prefix keeps it a path.
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& seg : path) {
            out += '/';
            out += seg;
        }
    }
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes '+', all
// else is %XX, so "a b&" gives "a+b%26".
void append_form_urlencoded(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

UrlResult parse_url(std::string_view raw, const Url* base) {
    // Inputs of 2^32 bytes or more are refused before any copy is made.
    if (raw.size() >= (std::size_t(1) << 32)) return kTooLong;
    const std::string in = preprocess(raw);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    // Positions before the start or at and after the end read as kEof, so states may peek at p + 1
    // without bounds checks.
    const auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
    };
    // rest(n) is empty rather than out of range, which starts_with_drive_letter then rejects.
    const auto rest = [&](std::ptrdiff_t i) -> std::string_view {
        return i < n ? std::string_view(in).substr(static_cast<std::size_t>(i)) : std::string_view();
    };

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    // at_sign_seen and password_token_seen carry the userinfo split across several '@';
    // inside_brackets keeps an IPv6 literal's colons from starting a port.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto special = [&] { return url.special(); };
    // "?" opens the query and "#" the fragment; false for anything else.
    const auto opens_query_or_fragment = [&](int ch) {
        if (ch == '?') {
            url.query.emplace();
            state = State::Query;
        } else if (ch == '#') {
            url.fragment.emplace();
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    };
    // Used by relative inputs that do not name their own authority, so the base's host and
    // credentials carry over unchanged.
    const auto copy_authority = [&] {
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
    };

    // The loop visits p == n once more with kEof, so the last open component is finished; a state
    // that steps back at kEof gets another pass at the end.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    // No letter first means no scheme: the same byte is read again in NoScheme.
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special() && base && base->scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // With no slash after the colon the rest is one opaque segment, as in
                        // "mailto:x".
                        url.opaque_path = true;
                        url.path.assign(1, std::string());
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // Not a scheme after all (for example "a b:c"): the whole input is parsed
                    // again from the start as relative, and the loop increment brings p back to 0.
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (!base) return kNoBase;
                // A base with an opaque path can only take a fragment-only input such as "#x"; the
                // base's path and query are then kept.
                if (base->opaque_path && c != '#') return kOpaqueBase;
                if (base->opaque_path) {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.path = base->path;
                    url.query = base->query;
                    url.fragment.emplace();
                    state = State::Fragment;
                } else {
                    state = base->scheme != "file" ? State::Relative : State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url.scheme = base->scheme;
                // "/x" keeps the base scheme but not its path; anything else starts from the
                // base's path and query.
                if (c == '/' || (special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority();
                    url.path = base->path;
                    url.query = base->query;
                    if (!opens_query_or_fragment(c) && c != kEof) {
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // For special schemes "//" or "\\" begin a new authority; a single slash keeps the
                // base's authority with an absolute path.
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_authority();
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/')
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // A later '@' means the earlier text was part of the userinfo: it is kept as
                    // "%40" and the split is redone over the whole buffer.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    // The first ':' only switches from username to password; any later ':' is
                    // encoded into the password.
                    for (char ch : buffer) {
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username,
                                       static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return kEmptyHost;
                    // Steps back over the collected text and the current byte so the Host state
                    // reads the host from its first character; the loop increment does the last
                    // step.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Outside brackets a ':' ends the host and starts the port; an empty host before
                // it is always an error.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return kEmptyHost;
                    // parse_host's variant holds the host at index 0 and the failure text at index
                    // 1, which becomes this parse's result.
                    auto h = parse_host(buffer, special());
                    if (h.index() == 1) return std::get<1>(h);
                    url.host = std::move(std::get<0>(h));
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // The terminator is read again by PathStart, which then starts the path, query
                    // or fragment.
                    --p;
                    if (special() && buffer.empty()) return kEmptyHost;
                    auto h = parse_host(buffer, special());
                    if (h.index() == 1) return std::get<1>(h);
                    url.host = std::move(std::get<0>(h));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        // Overflow is checked after each digit, so "65536" and any longer run of
                        // digits fail without wrapping; leading zeros are allowed, so "0080" is
                        // 80.
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return kBadPort;
                        }
                        // Port 0 is kept where the scheme has no default.
                        const std::uint16_t default_for_scheme = default_port(url.scheme);
                        if (default_for_scheme != 0 && port == default_for_scheme)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return kBadPort;
                }
                break;

            case State::File:
                url.scheme = "file";
                // A file URL always has a host, empty for the local machine.
                url.host.emplace();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (!opens_query_or_fragment(c) && c != kEof) {
                        url.query.reset();
                        if (!starts_with_drive_letter(rest(p)))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_drive_letter(rest(p)) && !base->path.empty() &&
                            is_normalized_drive_letter(base->path[0]))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_drive_letter(buffer)) {
                        state = State::Path;  // the buffer is the path's first segment
                    } else if (buffer.empty()) {
                        url.host.emplace();
                        state = State::PathStart;
                    } else {
                        auto h = parse_host(buffer, true);
                        if (h.index() == 1) return std::get<1>(h);
                        url.host = std::move(std::get<0>(h));
                        // "localhost" is stored as the empty host.
                        if (*url.host == "localhost") url.host->clear();
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    // The leading slash is consumed; in non-special URLs only '/' is, so a
                    // backslash starts the first segment there.
                    if (c != '/' && c != '\\') --p;
                } else if (!opens_query_or_fragment(c) && c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    // A dot segment at the end still leaves an empty last segment, so "/a/b/.."
                    // gives "/a/" and not "/a".
                    if (double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // A first segment like "C|" in a file URL is stored as "C:".
                        if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    opens_query_or_fragment(c);
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                // The C0 set encodes only controls and non-ASCII bytes, so everything else in an
                // opaque path stays as typed.
                if (opens_query_or_fragment(c) || c == kEof) break;
                // A space right before the query or the fragment is encoded,
                // so that the path does not end in a space once they are
                // taken away.
                if (c == ' ' && (at(p + 1) == '?' || at(p + 1) == '#'))
                    url.path[0] += "%20";
                else
                    append_encoded(url.path[0], static_cast<unsigned char>(c), EncodeSet::C0);
                break;

            case State::Query:
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Special schemes also encode the single quote in queries; every other byte
                    // outside the set is copied unchanged.
                    append_encoded(*url.query, static_cast<unsigned char>(c),
                                   special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // A kEof seen with p below n comes from a step back to a negative position; only kEof at
        // the end of the input stops the parse.
        if (c == kEof && p >= n) break;
    }
    return url;
}

}  // namespace tavik::http
