// Hashing throughput (BLAKE3 beside SHA-256) and the per-message room path: seal/open and verify.
#include <benchmark/benchmark.h>

#include "platform/crypto/crypto.h"

namespace {

// A buffer of `n` random bytes. Callers make it before their loop, so generating it is not timed.
base::Bytes input(std::size_t n) {
    base::Bytes b(n);
    crypto::random_bytes(b);
    return b;
}

void BM_Blake3(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::blake3(data));
    // Iterations times input size, which the library reports as bytes per second. That makes the
    // figures of different sizes comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
    const auto data = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 1 KiB, 64 KiB and 1 MiB; both hashes take the same sizes so that their rows can be compared.
BENCHMARK(BM_Blake3)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Opens the same sealed message again and again into a buffer allocated once, sized to the
// plaintext. The byte rate counts plaintext only, not the tag.
void BM_AeadOpenInto(benchmark::State& state) {
    const crypto::AeadKey key(crypto::random_array<32>());
    const auto nonce = crypto::random_array<24>();
    const auto pt = input(static_cast<std::size_t>(state.range(0)));
    const auto sealed = *crypto::aead_seal(key, nonce, pt);
    base::Bytes out(pt.size());
    for (auto _ : state) {
        bool ok = crypto::aead_open_into(key, nonce, sealed, out);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpenInto)->Arg(256)->Arg(64 << 10);

// Key, 256-byte message and signature are made once, so the loop times verification alone, on a
// signature that matches.
void BM_Verify(benchmark::State& state) {
    const auto key = crypto::SigningKey::generate();
    const auto msg = input(256);
    const auto sig = key.sign(msg);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::verify(key.public_key(), msg, sig));
}
BENCHMARK(BM_Verify);

// The key comes from generate(), so this times the check on a well-formed key, not an early
// rejection.
void BM_IsValidPublicKey(benchmark::State& state) {
    const auto key = crypto::SigningKey::generate();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::is_valid_public_key(key.public_key()));
}
BENCHMARK(BM_IsValidPublicKey);

}  // namespace
