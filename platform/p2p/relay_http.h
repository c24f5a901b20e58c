// The little HTTP/1.1 the relay speaks: the head of a request or a response (start line and
// headers), read from bytes that came from the network. Bodies are the caller's business.
//
//   auto n = http::head_length(buffered);                  // 0: need more bytes
//   auto req = http::parse_request(std::string_view(...n));
//   if (req && req->has_token("upgrade", "kelu-relay/2")) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace p2p::http {

// Longest head accepted, terminator included.
inline constexpr std::size_t kMaxHead = 8192;
inline constexpr std::size_t kMaxHeaders = 64;

struct Head {
    // Request line.
    std::string method;
    std::string target;
    // Status line.
    int status = 0;
    std::string reason;
    // Header fields in order; names in lower case, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field of that (lower-case) name.
    std::optional<std::string_view> header(std::string_view name) const;
    // Whether a comma-separated field of that name holds `token` (compared without case).
    bool has_token(std::string_view name, std::string_view token) const;
};

// The length of the head at the start of `buffered` ("\r\n\r\n" included); 0 while the terminator
// has not arrived yet.
std::size_t head_length(std::string_view buffered);

// Parse a whole head (as `head_length` delimits it); nothing for anything malformed, any version
// other than HTTP/1.0 or 1.1, more than kMaxHeaders fields, or more than kMaxHead bytes.
std::optional<Head> parse_request(std::string_view head);
std::optional<Head> parse_response(std::string_view head);

}  // namespace p2p::http
