// Sealing and opening a room chat message (about 200 bytes of text) through the gossip module: the
// payload's encoding, encryption, signature and envelope, and back through every check of a receiver.
// Beside them, the bare encrypt + sign and verify + decrypt of the same bytes as a baseline, and the
// same round for a 1 MiB image.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "src/core/room.h"
#include "src/net/gossip.h"

namespace {

using namespace kelu_net::gossip;
using base::Bytes;

struct Fixture {
    crypto::SigningKey owner = crypto::SigningKey::generate();
    kelu_core::room::RoomIds ids = kelu_core::room::derive_room_ids(owner.public_key());
    std::shared_ptr<const crypto::SigningKey> sender = std::make_shared<const crypto::SigningKey>(crypto::SigningKey::generate());
    std::shared_ptr<const crypto::SigningKey> receiver =
        std::make_shared<const crypto::SigningKey>(crypto::SigningKey::generate());
    RoomPayload chat{RoomPayload::ChatMessage{std::string(200, 'x'), 1'700'000'000'000'000'000, "Ada Lovelace"}};
    Bytes chat_envelope = *seal_message_inner(chat, *sender, ids.room_key);
    RoomPayload image{RoomPayload::Image{Bytes(1 << 20, 0x5a), "photo.jpg", "image/jpeg", 1, "Ada Lovelace"}};
    Bytes image_envelope = *seal_message_inner(image, *sender, ids.room_key);
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SealChatMessage(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(seal_message_inner(f.chat, *f.sender, f.ids.room_key));
    state.SetItemsProcessed(state.iterations());
}

void open_envelope_bench(benchmark::State& state, const Bytes& envelope) {
    auto& f = fixture();
    for (auto _ : state) {
        auto ev = open_message(envelope, f.ids.room_key, f.receiver->public_key(), false);
        if (!ev) state.SkipWithError("open");
        benchmark::DoNotOptimize(ev);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(envelope.size()));
}

void BM_OpenChatMessage(benchmark::State& state) { open_envelope_bench(state, fixture().chat_envelope); }

// The receive loop's whole decision for one chat message.
void BM_ReceiveChatMessage(benchmark::State& state) {
    auto& f = fixture();
    ReceiveState st(ReceiveConfig{f.ids.topic_id, f.ids.room_key, f.owner.public_key(), f.receiver, true}, Clock::now());
    for (auto _ : state) {
        auto step = st.on_message(f.chat_envelope, f.sender->public_key(), Clock::now());
        if (step.events.size() != 1) state.SkipWithError("receive");
        benchmark::DoNotOptimize(step);
    }
    state.SetItemsProcessed(state.iterations());
}

// Baseline: encrypt the encoded payload and sign nonce ‖ ciphertext, nothing else.
void BM_BaselineEncryptAndSign(benchmark::State& state) {
    auto& f = fixture();
    const Bytes plain = encode_payload(f.chat);
    Bytes signed_part;
    for (auto _ : state) {
        auto sealed = kelu_core::room::encrypt_payload(plain, f.ids.room_key);
        signed_part.assign(sealed->nonce.begin(), sealed->nonce.end());
        signed_part.insert(signed_part.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
        benchmark::DoNotOptimize(f.sender->sign(signed_part));
    }
    state.SetItemsProcessed(state.iterations());
}

// Baseline: verify and decrypt the same envelope's parts, already split.
void BM_BaselineVerifyAndDecrypt(benchmark::State& state) {
    auto& f = fixture();
    auto m = *decode_wire_message(f.chat_envelope);
    Bytes signed_part(m.nonce.begin(), m.nonce.end());
    signed_part.insert(signed_part.end(), m.ciphertext.begin(), m.ciphertext.end());
    crypto::Signature sig{};
    std::copy(m.signature.begin(), m.signature.end(), sig.begin());
    for (auto _ : state) {
        if (!crypto::verify(m.sender, signed_part, sig)) state.SkipWithError("verify");
        benchmark::DoNotOptimize(kelu_core::room::decrypt_payload(m.ciphertext, m.nonce, f.ids.room_key));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SealImage1MiB(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(seal_message_inner(f.image, *f.sender, f.ids.room_key));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.image_envelope.size()));
}

void BM_OpenImage1MiB(benchmark::State& state) { open_envelope_bench(state, fixture().image_envelope); }

}  // namespace

BENCHMARK(BM_SealChatMessage);
BENCHMARK(BM_BaselineEncryptAndSign);
BENCHMARK(BM_OpenChatMessage);
BENCHMARK(BM_ReceiveChatMessage);
BENCHMARK(BM_BaselineVerifyAndDecrypt);
BENCHMARK(BM_SealImage1MiB);
BENCHMARK(BM_OpenImage1MiB);
