// Decodes arbitrary bytes as a node address record. A record that decodes must encode to bytes
// that decode to the same record and encode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/net/endpoint_addr.h"

using namespace kelu_net::endpoint_addr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wire::Reader reader(base::ByteView(data, size));
    auto addr = decode_endpoint_addr(reader);
    if (!addr) return 0;
    if (reader.position() > size) std::abort();
    auto bytes = encode_endpoint_addr(*addr);
    if (bytes.size() != encoded_size(*addr)) std::abort();
    auto again = decode_endpoint_addr(bytes);
    if (!again || !(*again == *addr)) std::abort();
    if (encode_endpoint_addr(*again) != bytes) std::abort();
    if (addr->has_relay() != addr->relay_url().has_value()) std::abort();
    return 0;
}
