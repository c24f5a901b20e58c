// HTTP heads read from relay connections: requests (the relay) and responses (nodes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/p2p/relay_http.h"

namespace http = p2p::http;

// Runs both head parsers over the whole input and over the prefix that head_length reports, so a
// head is met with and without bytes behind it; what parses must keep to the limits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t n = http::head_length(in);
    // substr below would clamp a larger n and hide it.
    if (n > size) __builtin_trap();
    for (auto head : {in, in.substr(0, n)}) {
        if (auto req = http::parse_request(head)) {
            if (req->headers.size() > http::kMaxHeaders || req->method.empty() || req->target.empty()) __builtin_trap();
            (void)req->has_token("connection", "upgrade");
        }
        if (auto resp = http::parse_response(head)) {
            if (resp->status < 0 || resp->status > 999) __builtin_trap();
            (void)resp->header("content-length");
        }
    }
    return 0;
}
