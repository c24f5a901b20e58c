// UDP packets that are not QUIC: relay probes and their replies, and the signed node-to-node
// messages that find direct paths.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "platform/p2p/relay_protocol.h"

namespace relay = p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    relay::ByteView in(data, size);
    auto c = relay::decode_control(in);
    if (!c) return 0;
    if (!relay::is_control_packet(in)) __builtin_trap();
    if (const auto* probe = std::get_if<relay::RelayProbe>(&*c)) {
        // The answer never outgrows the question.
        relay::RelayProbeReply reply{probe->tx, p2p::SocketAddr(asio::ip::make_address("2001:db8::1"), 65535)};
        if (relay::encode_relay_probe_reply(reply).size() > size) __builtin_trap();
    }
    if (const auto* reply = std::get_if<relay::RelayProbeReply>(&*c)) {
        if (relay::encode_relay_probe_reply(*reply) != relay::Bytes(in.begin(), in.end())) __builtin_trap();
    }
    if (const auto* cmm = std::get_if<relay::CallMeMaybe>(&*c)) {
        if (cmm->addrs.size() > relay::kMaxRecordAddrs) __builtin_trap();
    }
    return 0;
}
