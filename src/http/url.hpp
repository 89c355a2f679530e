// URLs by the WHATWG URL Standard: parsing against an optional base,
// serialisation, hosts (domains through UTS #46 non-transitional processing,
// IPv4 in its decimal, octal and hexadecimal forms, IPv6 with compression,
// opaque hosts of non-special schemes), ports, percent-encoding sets and
// dot-segment normalisation.
//
// A failure is a short reason text: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain name",
// "relative URL with a cannot-be-a-base base", "URLs more than 4 GB are not
// supported".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavik::http {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised ("[::1]" for IPv6); empty for file:///
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    bool opaque_path = false;            // "mailto:x": the path is one opaque text
    std::vector<std::string> path;       // segments, or the opaque text in path[0]
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The whole serialisation (the "href").
    std::string href() const;
    // The port, or the scheme's default port (0 when it has none).
    std::uint16_t port_or_default() const;
    // Scheme, host and port alike.
    bool same_origin(const Url& other) const;
};

class UrlResult {
public:
    UrlResult(Url u) : v_(std::move(u)) {}
    UrlResult(const char* reason) : v_(std::string(reason)) {}
    UrlResult(std::string reason) : v_(std::move(reason)) {}
    bool ok() const { return v_.index() == 0; }
    Url& url() { return std::get<0>(v_); }
    const std::string& reason() const { return std::get<1>(v_); }

private:
    std::variant<Url, std::string> v_;
};

// Parses UTF-8 `input`, resolved against `base` when given.
UrlResult parse_url(std::string_view input, const Url* base = nullptr);

// Scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), or 0.
std::uint16_t default_port(std::string_view scheme);

// application/x-www-form-urlencoded serialisation of one name or value: ASCII
// letters, digits and "*-._" kept, a space as "+", every other byte as %XX.
void append_form_urlencoded(std::string& out, std::string_view s);

}  // namespace tavik::http
