// Reads arbitrary bytes as a room payload, and as the decrypted content of a verified envelope: the
// input is sealed under fixed keys and handed to the receive loop's decisions, so member-list
// updates, address records, joins and leaves are taken apart just as a member's message would be.
// A decoded payload must encode to bytes that decode to the same payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/round_trip.h"
#include "platform/crypto/crypto.h"
#include "src/core/room.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"

using namespace kelu_net::gossip;

namespace {

std::shared_ptr<const crypto::SigningKey> key(std::uint8_t b) {
    crypto::Seed seed;
    seed.data()[0] = b;
    return std::make_shared<const crypto::SigningKey>(seed);
}

struct Room {
    crypto::SigningKey owner = *key(1);
    kelu_core::room::RoomIds ids = kelu_core::room::derive_room_ids(owner.public_key());
    std::shared_ptr<const crypto::SigningKey> me = key(2);
    std::shared_ptr<const crypto::SigningKey> peer = key(3);
    ReceiveState state{ReceiveConfig{ids.topic_id, ids.room_key, owner.public_key(), me, true}, Clock::now()};
    MemberList members = kelu_core::room::new_member_list(ids.topic_id);
    kelu_net::doc_room::GossipForwarder forwarder{std::make_shared<kelu_net::doc_room::SharedSeenSet>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView input(data, size);
    check_round_trip(input, decode_payload, encode_payload);
    check_round_trip(input, decode_member_list, kelu_core::room::encode_member_list);

    static Room room;
    const base::Bytes envelope = [&] {
        kelu_net::gossip::WireMessage m;
        auto sealed = kelu_core::room::encrypt_payload(input, room.ids.room_key);
        if (!sealed) std::abort();
        m.sender = room.peer->public_key();
        m.nonce = sealed->nonce;
        m.ciphertext = std::move(sealed->ciphertext);
        base::Bytes signed_part(m.nonce.begin(), m.nonce.end());
        signed_part.insert(signed_part.end(), m.ciphertext.begin(), m.ciphertext.end());
        const auto sig = room.peer->sign(signed_part);
        m.signature.assign(sig.begin(), sig.end());
        return encode_wire_message(m);
    }();
    MessageStep step = room.state.on_message(envelope, room.peer->public_key(), Clock::now());
    if (decode_payload(input).has_value() != (step.member_change || !step.events.empty() || step.reply)) {
        // Every payload that decodes is acted on, except a refused member-list update or address record.
        auto p = decode_payload(input);
        if (!p || (!std::holds_alternative<RoomPayload::MemberListUpdate>(p->value) &&
                   !std::holds_alternative<RoomPayload::AddrExchange>(p->value))) {
            std::abort();
        }
    }
    if (step.member_change) {
        for (auto& ev : room.state.apply_member_change(std::move(*step.member_change), room.members)) {
            room.forwarder.on_event(std::move(ev));
        }
        if (room.members.members.size() > 64) room.members.members.clear();  // keep each run small
    }
    for (auto& ev : step.events) room.forwarder.on_event(std::move(ev));
    return 0;
}
