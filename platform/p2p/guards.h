// Internal to kelu_p2p: what keeps an endpoint standing on an open network.
//
// - Admission (admission.cpp): incoming handshakes in progress are counted apart from
//   established connections, in total and per source address; once many are in progress, a new
//   source first proves its address with a Retry round trip (a token sealed with a per-endpoint
//   random secret), so spoofed floods cost no state.
// - Stateless replies (stateless.cpp): Version Negotiation for unknown versions, stateless resets
//   for unknown connection ids (tokens derived from a per-endpoint random secret, rate-limited),
//   and recognising the resets a remote sends us.
// - Closing periods (closing.cpp): a closed connection's ids are kept for three probe time-outs;
//   late packets get the CONNECTION_CLOSE again (or nothing, when the remote closed first).
// - Send budget (send_budget.cpp): bytes written and not yet acknowledged are bounded per stream,
//   per connection and per endpoint; writers wait for room.
//
// Threads: all of it lives on the endpoint's strand.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/p2p/path.h"

namespace p2p::detail {

class ConnImpl;

// Length of the per-endpoint secrets (Retry tokens, stateless reset tokens).
inline constexpr std::size_t kSecretLength = 32;
using Secret = std::array<std::uint8_t, kSecretLength>;

// A fresh secret from the system's key generator.
Secret random_secret();

// Incoming handshakes in progress.
struct Admission {
    Secret retry_secret{};
    std::size_t half_open = 0;
    std::map<asio::ip::address, std::size_t> per_source;
    // Counters for tests and logs.
    std::uint64_t retries_sent = 0;
    std::uint64_t refused = 0;
    std::uint64_t dropped = 0;
};

// A token bucket on the endpoint's clock.
struct RateLimit {
    double tokens = 0;
    std::uint64_t last_ns = 0;
    bool take(std::uint64_t now_ns, double per_second, double burst);
};

struct StatelessReplies {
    Secret reset_secret{};
    RateLimit reset_rate;
    std::uint64_t resets_sent = 0;
    std::uint64_t version_negotiations_sent = 0;
};

// What is left of a connection after it ended: its ids, and the CONNECTION_CLOSE to repeat.
struct ClosingEntry {
    std::vector<std::string> cids;
    std::vector<std::uint8_t> close_packet;  // empty: the remote closed; stay silent
    sockaddr_storage to{};
    socklen_t to_len = 0;
    std::uint64_t until_ns = 0;
    std::uint64_t packets_seen = 0;
    std::uint64_t next_answer = 1;  // answers packets 1, 2, 4, 8, ...
};

struct ClosingPeriods {
    std::unordered_map<std::string, std::shared_ptr<ClosingEntry>> by_cid;
    std::deque<std::shared_ptr<ClosingEntry>> by_expiry;  // in order of until_ns
    std::unique_ptr<Timer> timer;
    std::uint64_t timer_at = UINT64_MAX;
    std::uint64_t closes_repeated = 0;
};

// Send buffer memory charged to an endpoint, with the connections waiting for room.
struct SendBudget {
    std::uint64_t charged = 0;
    std::uint64_t peak = 0;
    std::vector<std::weak_ptr<ConnImpl>> waiting;
};

}  // namespace p2p::detail
