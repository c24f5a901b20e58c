// The project's one vocabulary for raw bytes and 32-byte names. Every layer spells them this way;
// nothing here depends on another layer.
//
//   base::Bytes out = encode(x);              // owned bytes
//   void take(base::ByteView in);             // borrowed bytes, never kept past the call
//   base::NodeId id = key.public_key();       // an Ed25519 public key naming a node
//   base::Hash32 h = crypto::blake3(in);      // a 32-byte digest
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A node is named by its Ed25519 public key.
using NodeId = std::array<std::uint8_t, 32>;
// A 32-byte digest (BLAKE3 unless a caller says otherwise).
using Hash32 = std::array<std::uint8_t, 32>;

// The bytes of a text, borrowed.
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The bytes as text, borrowed (no UTF-8 check).
inline std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace base
