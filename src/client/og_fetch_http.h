// One HTTP GET for the link previews, on libcurl (internal to og_fetch).
//
//   auto r = co_await http::perform({href, pin, cap, remaining});
//   if (r && r->redirect_url) ...;   // not followed: the caller guards and fetches it
//
// Every request gets a fresh easy handle with the preview settings: GET only, http and https only
// (also for redirects, which libcurl never follows itself), the User-Agent, every content encoding
// libcurl can decode (the cap counts the decoded bytes), the time limit, and proxies from the
// environment. `pin` makes libcurl connect to the guard's addresses only (CURLOPT_RESOLVE); a proxy
// resolves names itself, so the pin does not hold through one.
//
// Transfers run on one process-wide thread that drives a libcurl multi handle; it is started on first
// use and stopped at process exit. The awaiting task only waits on a channel. Aborting it drops the
// transfer (within a poll period). The body of a redirect or of an error status is not read.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/rt/task.h"

namespace kelu_client::og_fetch::http {

struct Request {
    std::string url;                 // an absolute http(s) URL as url::Url serialised it
    std::optional<std::string> pin;  // a CURLOPT_RESOLVE entry "host:port:addr,addr"
    std::size_t cap = 0;             // most body bytes accepted (after decoding)
    std::chrono::milliseconds timeout{0};
};

struct Response {
    long status = 0;
    std::optional<std::string> redirect_url;  // a 3xx with a Location, resolved against the URL
    std::string body;                         // empty for a redirect or an error status
};

struct Failure {
    enum class Kind { Transport, CapExceeded };
    Kind kind = Kind::Transport;
    std::string text;  // libcurl's text
};

rt::Task<tl::expected<Response, Failure>> perform(Request request);

}  // namespace kelu_client::og_fetch::http
