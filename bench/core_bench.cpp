// Sealing and opening a 200-byte room payload (encrypt + sign, verify + decrypt) through the core API,
// next to the same work done with libsodium directly.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "src/core/room.h"

namespace {

using namespace kelu_core::room;
using base::Bytes;
using base::ByteView;

// Plaintext size for every benchmark here. The fixture seals this many bytes, and the direct
// libsodium calls decrypt into buffers of exactly this size.
constexpr std::size_t kPayload = 200;

struct Fixture {
    CreatedRoom room = create_room("bench");
    crypto::SigningKey sender = crypto::SigningKey::generate();
    Bytes plaintext = Bytes(kPayload, 0x5a);
    // nonce ‖ ciphertext, as signed on the wire
    Bytes signed_part;
    crypto::Signature signature{};
    crypto::XNonce nonce{};

    // sodium_init returns 1 when the library is already initialised, so only a negative result
    // counts as failure.
    Fixture() {
        if (sodium_init() < 0) std::abort();
        auto sealed = encrypt_payload(plaintext, room.room.room_key);
        nonce = sealed->nonce;
        // The nonce goes in front of the ciphertext and the signature covers both. ciphertext()
        // relies on this order when it cuts off the first nonce.size() bytes.
        signed_part.assign(nonce.begin(), nonce.end());
        signed_part.insert(signed_part.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
        signature = sender.sign(signed_part);
    }
    // A view into signed_part, not a copy, so it holds only while that buffer is left unchanged.
    ByteView ciphertext() const { return ByteView(signed_part).subspan(nonce.size()); }
};

// The static is built on the first call. Each benchmark calls this before its loop, so making the
// keys and sealing the message are not timed, and all of them work on the same message.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SealAndSign(benchmark::State& state) {
    auto& f = fixture();
    Bytes msg;
    // 24 bytes of nonce, 200 of payload and 16 of Poly1305 tag make 240. Reserving them before the
    // loop lets assign and insert reuse one allocation.
    msg.reserve(24 + kPayload + 16);
    for (auto _ : state) {
        auto sealed = encrypt_payload(f.plaintext, f.room.room.room_key);
        // sign takes one contiguous buffer, so nonce and ciphertext are joined again in each
        // iteration; this copying is part of the measured time.
        msg.assign(sealed->nonce.begin(), sealed->nonce.end());
        msg.insert(msg.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
        benchmark::DoNotOptimize(f.sender.sign(msg));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VerifyAndOpen(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!crypto::verify(f.sender.public_key(), f.signed_part, f.signature)) state.SkipWithError("verify");
        auto plain = decrypt_payload(f.ciphertext(), f.nonce, f.room.room.room_key);
        benchmark::DoNotOptimize(plain->data());
    }
    // One item is one message, so the report gives messages per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_Open(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto plain = decrypt_payload(f.ciphertext(), f.nonce, f.room.room.room_key);
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Verify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::verify(f.sender.public_key(), f.signed_part, f.signature));
    state.SetItemsProcessed(state.iterations());
}

void BM_SodiumVerifyAndOpen(benchmark::State& state) {
    auto& f = fixture();
    // Allocated once, outside the loop. Decryption writes the ciphertext length less the 16-byte
    // tag.
    std::vector<unsigned char> out(kPayload);
    const auto ct = f.ciphertext();
    for (auto _ : state) {
        if (crypto_sign_verify_detached(f.signature.data(), f.signed_part.data(), f.signed_part.size(),
                                        f.sender.public_key().data()) != 0) {
            state.SkipWithError("verify");
        }
        unsigned long long n = 0;
        // Returns 0 only if the tag matches. No additional data is passed, and nonce and key are
        // the ones the fixture sealed with.
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ct.data(), ct.size(), nullptr, 0,
                                                       f.nonce.data(), f.room.room.room_key.data()) != 0) {
            state.SkipWithError("open");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SodiumOpen(benchmark::State& state) {
    auto& f = fixture();
    std::vector<unsigned char> out(kPayload);
    const auto ct = f.ciphertext();
    for (auto _ : state) {
        unsigned long long n = 0;
        benchmark::DoNotOptimize(crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &n, nullptr, ct.data(), ct.size(), nullptr, 0, f.nonce.data(), f.room.room.room_key.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SodiumVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_sign_verify_detached(f.signature.data(), f.signed_part.data(),
                                                             f.signed_part.size(), f.sender.public_key().data()));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Benchmarks run in the order of registration, so each core figure is printed right before its
// libsodium counterpart.
BENCHMARK(BM_SealAndSign);
BENCHMARK(BM_VerifyAndOpen);
BENCHMARK(BM_SodiumVerifyAndOpen);
BENCHMARK(BM_Open);
BENCHMARK(BM_SodiumOpen);
BENCHMARK(BM_Verify);
BENCHMARK(BM_SodiumVerify);
