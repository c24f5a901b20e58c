// Feeds the parts of an arbitrary sync frame to the reconciliation of a small replica, as a
// session does with a peer's message (signatures unchecked, so that made-up entries get in), then
// builds the whole reply. Nothing a peer sends may crash it, loop, or make it read without bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/docs/codec.h"
#include "platform/docs/reconcile.h"

namespace {

const docs::MemoryReplica& seed_replica() {
    static const docs::MemoryReplica replica = [] {
        std::array<std::uint8_t, 32> a{}, b{};
        a.fill(1);
        b.fill(2);
        const crypto::SigningKey ns{crypto::Seed(a)}, author{crypto::Seed(b)};
        docs::MemoryReplica r;
        for (int i = 0; i < 40; ++i) {
            const std::string key = "msg/" + std::to_string(i);
            docs::Entry e{ns.public_key(), author.public_key(), base::Bytes(key.begin(), key.end()),
                          docs::Record{crypto::blake3(base::as_bytes(key)), key.size(), std::uint64_t(i)}};
            (void)r.insert(docs::sign_entry(std::move(e), ns, author));
        }
        return r;
    }();
    return replica;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, 32> a{};
    a.fill(1);
    const auto ns = crypto::public_key_from_seed(crypto::Seed(a));
    auto frame = docs::decode_frame({data, size}, ns);
    if (!frame) return 0;
    auto* parts = std::get_if<docs::PartsFrame>(&*frame);
    if (!parts) return 0;
    docs::MemoryReplica replica = seed_replica();
    docs::ReconcileConfig cfg;
    cfg.split_factor = 4;
    cfg.small_range = 3;
    cfg.max_fingerprints = 64;
    docs::Reconciler rec(replica, cfg);
    std::vector<docs::SignedEntry> stored;
    for (auto& p : parts->parts) {
        if (!docs::check_part(p, ns, false)) return 0;
        if (!rec.receive(std::move(p), stored)) return 0;
    }
    auto reply = rec.finish_message();
    if (!reply) return 0;
    for (auto& out : *reply) {
        auto drain = [&](auto& o) {
            for (bool done = false; !done;)
                if (!docs::next_page(replica, o, 8, done)) return;
        };
        if (auto* items = std::get_if<docs::OutItems>(&out)) drain(*items);
        if (auto* wanted = std::get_if<docs::OutWanted>(&out)) drain(*wanted);
    }
    return 0;
}
