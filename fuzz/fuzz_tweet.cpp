// Reads arbitrary bytes as the tweet service's response and maps them onto TweetData. A mapped tweet
// has a text or an author name, its cut texts stay within their limits (plus the ellipsis), and it has
// an id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/client/og_fetch.h"

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace og = kelu_client::og_fetch;
    auto tweet = og::parse_tweet_json(std::string_view(reinterpret_cast<const char*>(data), size), "1234");
    if (!tweet) {
        if (tweet.error().empty()) fail("empty error text");
        return 0;
    }
    if (tweet->text.empty() && tweet->author_name.empty()) fail("empty tweet accepted");
    if (tweet->text.size() > 1000 + 3) fail("text not cut");
    if (tweet->author_name.size() > 200 + 3) fail("author name not cut");
    if (tweet->id.empty()) fail("no id");
    return 0;
}
