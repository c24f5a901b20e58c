/*
 * Splits and checks HTTP/1.x heads held in memory. A caller asks head_length how many buffered
 * bytes form the head, then passes just those to parse_request or parse_response. Both cut off the
 * start line with next_line and check it, then hand the remainder to parse_fields, which fills
 * Head::headers with lower-cased names for header and has_token to search. Parsing works on views
 * into the caller's buffer, but the results are copied into the Head's own strings, so the buffer
 * need not outlive the call.
 */
#include "platform/p2p/relay_http.h"

#include <algorithm>
#include <charconv>

namespace p2p::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test; the
        // cast lets them pass, so UTF-8 text is accepted.
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Splits off the next line (without its CRLF); false when no CRLF is left.
bool next_line(std::string_view& rest, std::string_view& line) {
    auto pos = rest.find("\r\n");
    if (pos == std::string_view::npos) return false;
    line = rest.substr(0, pos);
    rest.remove_prefix(pos + 2);
    return true;
}

bool version_ok(std::string_view v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

// Reads the header fields after the start line up to the empty line.
bool parse_fields(std::string_view rest, Head& h) {
    std::string_view line;
    for (;;) {
        if (!next_line(rest, line)) return false;
        // The empty line must be the very end of the input: one byte of body after it fails the
        // parse, so callers have to cut at head_length first.
        if (line.empty()) return rest.empty();
        // Tested before the field is added, so 64 fields pass and a 65th fails.
        if (h.headers.size() >= kMaxHeaders) return false;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        auto name = line.substr(0, colon);
        // A blank is no token character, so "Host : x" is refused, as is a continuation line that
        // starts with a blank.
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return false;
        auto value = trim(line.substr(colon + 1));
        if (!printable(value)) return false;
        std::string n(name);
        std::transform(n.begin(), n.end(), n.begin(), lower);
        h.headers.emplace_back(std::move(n), std::string(value));
    }
}

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

bool Head::has_token(std::string_view name, std::string_view token) const {
    for (const auto& [n, v] : headers) {
        if (n != name) continue;
        std::string_view rest = v;
        // Goes through every field of that name, not just the first as header does. For
        // "keep-alive, Upgrade" the items are "keep-alive" and "Upgrade", and the second matches
        // the token "upgrade".
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (iequal(item, token)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::size_t head_length(std::string_view buffered) {
    auto pos = buffered.find("\r\n\r\n");
    // 0 is free to mean "not yet", since a found terminator gives at least 4.
    return pos == std::string_view::npos ? 0 : pos + 4;
}

std::optional<Head> parse_request(std::string_view head) {
    if (head.size() > kMaxHead) return std::nullopt;
    std::string_view rest = head, line;
    if (!next_line(rest, line)) return std::nullopt;
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    // The target ends at the second space. A further space ends up in the version text, which
    // version_ok then refuses.
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    Head h;
    auto method = line.substr(0, sp1);
    auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return std::nullopt;
    if (target.empty() || target.find_first_of(" \t") != std::string_view::npos || !printable(target)) return std::nullopt;
    if (!version_ok(line.substr(sp2 + 1))) return std::nullopt;
    h.method = method;
    h.target = target;
    if (!parse_fields(rest, h)) return std::nullopt;
    return h;
}

std::optional<Head> parse_response(std::string_view head) {
    if (head.size() > kMaxHead) return std::nullopt;
    std::string_view rest = head, line;
    if (!next_line(rest, line)) return std::nullopt;
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || !version_ok(line.substr(0, sp1))) return std::nullopt;
    // In "HTTP/1.1 200 OK" sp1 is 8, the code is at 9 to 11 and the rest is " OK". A short line
    // gives fewer than three characters, which the size check catches before from_chars reads
    // three.
    auto code = line.substr(sp1 + 1, 3);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    Head h;
    std::from_chars(code.data(), code.data() + 3, h.status);
    auto after = line.substr(sp1 + 1 + 3);
    // Refuses a longer number such as "2000"; a line that ends right after the code is fine and
    // leaves the reason empty.
    if (!after.empty() && after.front() != ' ') return std::nullopt;
    if (!printable(after)) return std::nullopt;
    h.reason = trim(after);
    if (!parse_fields(rest, h)) return std::nullopt;
    return h;
}

}  // namespace p2p::http
