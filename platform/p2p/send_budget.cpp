// The send budget: memory held in send buffers (bytes written and not yet acknowledged) is bounded
// per stream, per connection and per endpoint, and charged by the capacity of the buffer pieces.
// A connection's first kConnReserve bytes are its own; beyond them it draws on the endpoint's
// bound, so remotes that never read can stall their own writers but not everyone's. A writer
// without room waits, and is pumped again when acknowledgements (or ended streams) free some.
#include <asio/post.hpp>

#include "platform/p2p/quic_internal.h"

namespace p2p::detail {

namespace {

constexpr std::uint64_t kConnReserve = 64 << 10;

std::uint64_t over_reserve(std::uint64_t charged) { return charged > kConnReserve ? charged - kConnReserve : 0; }

}  // namespace

bool ConnImpl::charge(StreamImpl& s, std::size_t cap) {
    bool room = send_charged + cap <= ep->cfg.conn_send_buffer;
    bool endpoint_full = false;
    std::uint64_t extra = 0;
    if (room) {
        extra = over_reserve(send_charged + cap) - over_reserve(send_charged);
        if (extra > 0 && ep->budget.charged + extra > ep->cfg.endpoint_send_buffer) {
            room = false;
            endpoint_full = true;
        }
    }
    if (!room) {
        if (!s.budget_waiting) {
            s.budget_waiting = true;
            budget_waiters.push_back(s.weak_from_this());
        }
        if (endpoint_full) ep->budget.waiting.push_back(weak_from_this());
        return false;
    }
    ep->budget.charged += extra;
    ep->budget.peak = std::max(ep->budget.peak, ep->budget.charged);
    send_charged += cap;
    s.charged += cap;
    return true;
}

void ConnImpl::uncharge(StreamImpl& s, std::size_t cap) {
    const std::uint64_t freed = over_reserve(send_charged) - over_reserve(send_charged - cap);
    send_charged -= cap;
    s.charged -= cap;
    ep->budget.charged -= freed;
    if (freed > 0 && !ep->budget.waiting.empty()) ep->budget_released();
    if (!budget_waiters.empty()) {
        // Pumped from the flush that follows, never from inside the caller (an ACK callback).
        budget_freed = true;
        ep->mark_dirty(this);
    }
}

void ConnImpl::release_send_buffer(StreamImpl& s) {
    for (auto& piece : s.sbuf) uncharge(s, piece.capacity());
    std::deque<Bytes>().swap(s.sbuf);
}

void ConnImpl::wake_writers() {
    budget_freed = false;
    auto waiters = std::move(budget_waiters);
    budget_waiters.clear();
    for (auto& w : waiters) {
        auto s = w.lock();
        if (!s) continue;
        s->budget_waiting = false;
        if (s->write_op) pump_write(*s);
    }
}

void EndpointImpl::budget_released() {
    if (budget.waiting.empty()) return;
    auto conns_waiting = std::move(budget.waiting);
    budget.waiting.clear();
    for (auto& w : conns_waiting) {
        if (auto c = w.lock()) {
            c->budget_freed = true;
            mark_dirty(c.get());
        }
    }
}

}  // namespace p2p::detail
