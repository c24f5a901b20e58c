// Parses arbitrary text as a URL. A URL that parses must serialise to a fixed point: parsing its
// serialisation gives the same URL, with the same components.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.h"

namespace {
// Parses the input as a URL, parses the resulting serialisation again and compares the two. fail()
// prints the broken rule with both strings and aborts, which the fuzzer records. Input that is no
// URL in the first place ends the run quietly.
[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = url::Url::parse(text);
    if (!first) return 0;
    const auto& href = first->href();
    // 0x20 to 0x7E may appear, so DEL (0x7F) fails, as does each byte of a multi-byte UTF-8
    // character.
    for (unsigned char c : href)
        if (c < 0x20 || c > 0x7E) fail("serialisation holds a control or non-ASCII byte", href, href);
    auto second = url::Url::parse(href);
    if (!second) fail("serialisation does not parse", href, url::to_string(second.error()));
    if (second->href() != href) fail("serialisation is not a fixed point", href, second->href());
    // first came from the raw input and second from the serialisation, so equal text alone does
    // not prove that both hold equal parts.
    if (second->scheme() != first->scheme() || second->username() != first->username() ||
        second->password() != first->password() || second->host() != first->host() ||
        second->port() != first->port() || second->path() != first->path() || second->query() != first->query() ||
        second->fragment() != first->fragment())
        fail("components differ after reparsing", href, second->href());
    (void)first->query_pairs();
    return 0;
}
