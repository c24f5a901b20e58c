// Reads arbitrary bytes as a fetched page: the bytes become UTF-8 text (invalid sequences replaced)
// and the OpenGraph reader runs on it. A preview it returns carries at least one of title,
// description and image, and every text in it is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"
#include "src/client/og_fetch.h"

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}
void check_text(const std::optional<std::string>& s) {
    if (s && !text::is_utf8(*s)) fail("a preview text is not UTF-8");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace og = kelu_client::og_fetch;
    const std::string html = og::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!text::is_utf8(html)) fail("lossy decoding left invalid UTF-8");
    auto preview = og::parse_og_metadata(html, "https://example.com/page");
    if (!preview) {
        if (preview.error() != "No OG metadata found") fail("unexpected error text");
        return 0;
    }
    if (!preview->title && !preview->description && !preview->image_url) fail("empty preview returned");
    if (preview->domain != "example.com") fail("wrong domain");
    check_text(preview->title);
    check_text(preview->description);
    check_text(preview->image_url);
    return 0;
}
