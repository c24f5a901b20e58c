// Strict base64url: whatever decodes must re-encode to exactly the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = crypto::base64url_decode(text);
    if (decoded) {
        if (decoded->size() != size / 4 * 3 - (size >= 1 && text[size - 1] == '=') -
                                   (size >= 2 && text[size - 2] == '=')) {
            std::abort();
        }
        if (crypto::base64url_encode(*decoded) != text) std::abort();
    }
    // Encoding the raw input always decodes back to it.
    const std::string enc = crypto::base64url_encode(base::ByteView(data, size));
    auto back = crypto::base64url_decode(enc);
    if (!back || *back != base::Bytes(data, data + size)) std::abort();
    return 0;
}
