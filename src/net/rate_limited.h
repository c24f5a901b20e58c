// A record that may repeat once per packet from a peer, written at most once a second: the first at
// once, each later one only when a second has passed since the last one written, carrying how many
// times the event happened since then (itself included).
//
//   RateLimited bad_flow_id;                                  // one per kind of record
//   if (auto n = bad_flow_id.hit())
//       logging::warn(kTarget, {{"count", *n}}, "roq invalid flow id in datagram");
//
// Not thread-safe: one owner (a task's loop) per limiter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelu_net {

class RateLimited {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimited(Clock::duration every = std::chrono::seconds(1)) : every_(every) {}

    // Counts one event; the number of events to report when a record is due now, else nothing.
    std::optional<std::uint64_t> hit(Clock::time_point now = Clock::now()) {
        ++pending_;
        if (any_ && now - last_ < every_) return std::nullopt;
        any_ = true;
        last_ = now;
        auto n = pending_;
        pending_ = 0;
        return n;
    }

private:
    Clock::duration every_;
    bool any_ = false;  // a record was written
    Clock::time_point last_{};
    std::uint64_t pending_ = 0;
};

}  // namespace kelu_net
