// Closing periods: after a connection ends, its ids stay known for three probe time-outs. A late
// packet from the remote is answered with the CONNECTION_CLOSE we sent (its first packet, then the
// 2nd, 4th, 8th... so a remote cannot make us send more than it does), or swallowed when the
// remote closed first; the full connection state is gone already.
#include <algorithm>

#include "platform/p2p/quic_internal.h"

namespace p2p::detail {

void EndpointImpl::enter_closing(std::vector<std::string> ids, Bytes close_packet, const sockaddr_storage& to,
                                 socklen_t to_len, std::uint64_t period_ns) {
    auto e = std::make_shared<ClosingEntry>();
    e->cids = std::move(ids);
    e->close_packet = std::move(close_packet);
    e->to = to;
    e->to_len = to_len;
    e->until_ns = clock->now_ns() + period_ns;
    for (const auto& k : e->cids) closing_periods.by_cid[k] = e;
    // Periods are nearly equal in length; keep the queue ordered anyway.
    auto& q = closing_periods.by_expiry;
    auto pos = std::upper_bound(q.begin(), q.end(), e->until_ns,
                                [](std::uint64_t t, const std::shared_ptr<ClosingEntry>& x) { return t < x->until_ns; });
    q.insert(pos, std::move(e));
    if (!closing_periods.timer) closing_periods.timer = clock->make_timer(strand);
    const std::uint64_t next = q.front()->until_ns;
    if (closing_periods.timer_at != next) {
        closing_periods.timer_at = next;
        closing_periods.timer->arm(next, [w = weak_from_this()] {
            if (auto self = w.lock()) self->expire_closing();
        });
    }
}

bool EndpointImpl::answer_closing(const std::string& cid) {
    auto it = closing_periods.by_cid.find(cid);
    if (it == closing_periods.by_cid.end()) return false;
    ClosingEntry& e = *it->second;
    ++e.packets_seen;
    if (!e.close_packet.empty() && e.packets_seen == e.next_answer) {
        e.next_answer *= 2;
        ++closing_periods.closes_repeated;
        send_packet(reinterpret_cast<const sockaddr*>(&e.to), e.to_len, e.close_packet.data(), e.close_packet.size(),
                    e.close_packet.size(), nullptr);
    }
    return true;
}

void EndpointImpl::expire_closing() {
    closing_periods.timer_at = UINT64_MAX;
    const std::uint64_t now = clock->now_ns();
    auto& q = closing_periods.by_expiry;
    while (!q.empty() && q.front()->until_ns <= now) {
        for (const auto& k : q.front()->cids) {
            auto it = closing_periods.by_cid.find(k);
            if (it != closing_periods.by_cid.end() && it->second == q.front()) closing_periods.by_cid.erase(it);
        }
        q.pop_front();
    }
    if (!q.empty()) {
        closing_periods.timer_at = q.front()->until_ns;
        closing_periods.timer->arm(closing_periods.timer_at, [w = weak_from_this()] {
            if (auto self = w.lock()) self->expire_closing();
        });
    }
}

}  // namespace p2p::detail
