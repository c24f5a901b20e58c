// Decodes arbitrary bytes as one frame of the document sync protocol, as a node reads them from a
// peer. A frame that decodes must encode to a frame that decodes to the same value, and (its
// Abort text aside, which decoding cleans) to the very bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/docs/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const docs::NamespaceId ns{7};
    auto frame = docs::decode_frame({data, size}, ns);
    if (!frame) return 0;
    const auto bytes = docs::encode_frame(*frame);
    auto again = docs::decode_frame(bytes, ns);
    if (!again || !(*again == *frame)) std::abort();
    if (!std::holds_alternative<docs::Abort>(*frame) &&
        (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)))
        std::abort();
    if (auto* parts = std::get_if<docs::PartsFrame>(&*frame))
        for (const auto& p : parts->parts) (void)docs::check_part(p, ns, false);
    return 0;
}
