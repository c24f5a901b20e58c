// Hex decoding: whatever decodes re-encodes to the lower-case form of the input.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

// Checks the hex codec both ways, taking the input first as hex text and then as raw bytes, and
// aborts on a mismatch.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = crypto::hex_decode(text);
    if (decoded) {
        std::string lower(text);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Input "aB" must come back as "ab".
        if (crypto::hex_encode(*decoded) != lower) std::abort();
    }
    auto back = crypto::hex_decode(crypto::hex_encode(base::ByteView(data, size)));
    if (!back || *back != base::Bytes(data, data + size)) std::abort();
    // Eight digits fill four bytes; the prefix may not be hex, so either result is accepted.
    if (size >= 8) (void)crypto::hex_decode_array<4>(text.substr(0, 8));
    return 0;
}
