// Decodes arbitrary bytes as a room document ticket. A ticket that decodes must encode to bytes
// that decode to the same ticket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/net/endpoint_addr.h"

using namespace kelu_net::endpoint_addr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto ticket = decode_room_doc_ticket(base::ByteView(data, size));
    if (!ticket) return 0;
    auto bytes = encode_room_doc_ticket(*ticket);
    auto again = decode_room_doc_ticket(bytes);
    if (!again || !(*again == *ticket)) std::abort();
    if (encode_room_doc_ticket(*again) != bytes) std::abort();
    return 0;
}
