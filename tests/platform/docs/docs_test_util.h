// Shared helpers of the document store tests: signed entries made from fixed keys, and a driver
// that runs the reconciliation between two replicas without sockets.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/docs/codec.h"
#include "platform/docs/reconcile.h"

namespace docs_test {

inline crypto::SigningKey key_from(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return crypto::SigningKey(crypto::Seed(seed));
}

inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// A document and an author that can write entries into it.
struct Writer {
    crypto::SigningKey ns = key_from(1);
    crypto::SigningKey author = key_from(2);

    docs::NamespaceId id() const { return ns.public_key(); }

    docs::SignedEntry entry(std::string_view key, std::uint64_t ts, std::string_view content = "v") const {
        docs::Entry e{ns.public_key(), author.public_key(), bytes(key),
                      docs::Record{crypto::blake3(base::as_bytes(content)), content.size(), ts}};
        return docs::sign_entry(std::move(e), ns, author);
    }
};

struct DriveStats {
    std::size_t messages = 0;       // messages sent by both sides
    std::size_t round_trips = 0;    // messages of the starting side that were answered
    std::size_t bytes_a_to_b = 0;   // encoded frames each way
    std::size_t bytes_b_to_a = 0;
    std::size_t stored_a = 0;       // entries each side stored
    std::size_t stored_b = 0;
};

// The frames of one outgoing message: OutItems read page by page, parts packed into frames.
inline docs::Result<std::vector<docs::PartsFrame>> to_frames(docs::ReplicaView& view, std::vector<docs::OutPart> out,
                                                             std::size_t page = 64) {
    docs::PartsFrame frame;
    bool asking = false;
    for (auto& p : out) {
        asking = asking || docs::asks_reply(p);
        if (auto* fp = std::get_if<docs::FingerprintPart>(&p)) {
            frame.parts.push_back(*fp);
        } else if (auto* listed = std::get_if<docs::HashesPart>(&p)) {
            frame.parts.push_back(*listed);
        } else if (auto* want = std::get_if<docs::WantPart>(&p)) {
            frame.parts.push_back(*want);
        } else {
            auto read = [&](auto& out) -> docs::Result<void> {
                for (bool done = false; !done;) {
                    auto part = docs::next_page(view, out, page, done);
                    if (!part) return tl::unexpected(part.error());
                    frame.parts.push_back(std::move(*part));
                }
                return {};
            };
            auto ok = std::holds_alternative<docs::OutItems>(p) ? read(std::get<docs::OutItems>(p))
                                                                 : read(std::get<docs::OutWanted>(p));
            if (!ok) return tl::unexpected(ok.error());
        }
    }
    frame.end_of_message = true;
    frame.final = !asking;
    std::vector<docs::PartsFrame> frames;
    frames.push_back(std::move(frame));
    return frames;
}

// Runs a whole reconciliation, `a` starting, every part through the codec and check_part as a
// peer's would go. Fails the test on any error.
inline DriveStats drive(docs::ReplicaView& a, docs::ReplicaView& b, const docs::NamespaceId& ns,
                        docs::ReconcileConfig cfg = {}) {
    DriveStats st;
    docs::Reconciler ra(a, cfg), rb(b, cfg);
    auto opening = ra.open();
    EXPECT_TRUE(opening.has_value());
    auto frames = to_frames(a, std::move(*opening));
    bool a_sends = true;
    for (int guard = 0; guard < 200; ++guard) {
        auto& to_rec = a_sends ? rb : ra;
        auto& to_view = a_sends ? b : a;
        bool final = false;
        for (auto& f : *frames) {
            auto wire = docs::encode_frame(f);
            (a_sends ? st.bytes_a_to_b : st.bytes_b_to_a) += wire.size();
            auto decoded = docs::decode_frame(wire, ns);
            EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : to_string(decoded.error()));
            auto& pf = std::get<docs::PartsFrame>(*decoded);
            final = pf.final;
            for (auto& part : pf.parts) {
                auto ok = docs::check_part(part, ns);
                EXPECT_TRUE(ok.has_value()) << (ok ? "" : to_string(ok.error()));
                std::vector<docs::SignedEntry> stored;
                auto r = to_rec.receive(std::move(part), stored);
                EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
                (a_sends ? st.stored_b : st.stored_a) += stored.size();
            }
        }
        ++st.messages;
        if (final) return st;
        auto reply = to_rec.finish_message();
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : to_string(reply.error()));
        if (a_sends) ++st.round_trips;
        frames = to_frames(to_view, std::move(*reply));
        a_sends = !a_sends;
    }
    ADD_FAILURE() << "reconciliation did not end";
    return st;
}

}  // namespace docs_test
