// Small helpers shared by the crypto tests.
#pragma once

#include <array>
#include <stdexcept>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace crypto_test {

inline base::Bytes unhex(std::string_view h) {
    auto v = crypto::hex_decode(h);
    // A mistyped test vector throws, and GoogleTest reports that as a failure of the running test,
    // so it cannot pass as an empty value.
    if (!v) throw std::runtime_error("bad hex in test");
    return *v;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view h) {
    auto v = crypto::hex_decode_array<N>(h);
    if (!v) throw std::runtime_error("bad hex in test");
    return *v;
}

}  // namespace crypto_test
