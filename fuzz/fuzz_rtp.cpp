// RTP packets as a peer sends them, after the datagram's flow id.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/net/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace rtp = kelu_net::rtp;
    auto p = rtp::parse(kelu_net::SharedBytes(std::vector<std::uint8_t>(data, data + size)));
    if (!p) return 0;
    // Every byte is accounted for, and what parsed marshals to a packet that parses the same.
    if (p->marshal_size() != size) __builtin_trap();
    std::vector<std::uint8_t> out(size);
    auto n = p->marshal_to(out);
    if (!n || *n != size) __builtin_trap();
    auto q = rtp::parse(kelu_net::SharedBytes(std::move(out)));
    if (!q || !(q->header == p->header) || q->padding_size != p->padding_size) __builtin_trap();
    const auto a = p->payload.view(), b = q->payload.view();
    if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin())) __builtin_trap();
    return 0;
}
