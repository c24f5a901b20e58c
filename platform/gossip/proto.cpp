/*
 * Keeps one node's part in one topic: a small active view of linked neighbours, a passive view of
 * known spares, and the spreading of broadcasts over the links. The code does no I/O and reads no
 * clock: the caller passes in messages, timer firings and link failures with the current time,
 * then carries out the outputs appended to `out`. Timers can't be cancelled, so flags, sequence
 * numbers and lookups tell whether a firing still matters. Views, pending requests and the eager
 * and lazy link sets change together, because an eager or lazy link must also be an active one.
 * New content is remembered first, then pushed whole over eager links and announced by id over
 * lazy ones, and ids announced but not received are grafted.
 */
#include "platform/gossip/proto.h"

#include <algorithm>

namespace gossip::proto {

namespace {

bool contains(const std::vector<NodeId>& v, const NodeId& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

bool erase(std::vector<NodeId>& v, const NodeId& p) {
    auto it = std::find(v.begin(), v.end(), p);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

}  // namespace

// `rejoin_backoff_` reads the member `cfg_`, since the parameter has been moved from by then. This
// needs `cfg_` to be declared before `rejoin_backoff_` in the class.
Topic::Topic(const TopicId& topic, const NodeId& me, Config cfg, std::uint64_t seed)
    : topic_(topic), me_(me), cfg_(std::move(cfg)), rng_(seed), rejoin_backoff_(cfg_.rejoin_interval) {}

// Call it once: the shuffle timer rearms itself each time it fires, so a second call would start a
// second chain of shuffles.
void Topic::start(Instant now, Outputs& out) {
    out.push_back(ScheduleTimer{now + std::min<Duration>(cfg_.first_shuffle_delay, cfg_.shuffle_interval), ShuffleTimer{}});
}

bool Topic::is_active(const NodeId& p) const { return contains(active_, p); }

// The mesh threshold counts this node too, hence the minus one, and the test for 0 keeps the
// unsigned subtraction from wrapping. With a threshold of 10 and a view capacity of 5 the result
// is 9.
std::size_t Topic::max_active() const {
    return std::max(cfg_.active_view_capacity, cfg_.full_mesh_threshold > 0 ? cfg_.full_mesh_threshold - 1 : 0);
}

// The limit moves with the number of known nodes. With a threshold of 10 and a view capacity of 5,
// 4 active and 5 passive nodes make 10 members and allow 9 links; one more passive node brings the
// limit down to 5. Links above a lowered limit are not cut here; add_active just stops growing the
// view.
std::size_t Topic::capacity() const {
    // Members known: this node and every node in a view.
    const std::size_t members = 1 + active_.size() + passive_.size();
    if (members <= cfg_.full_mesh_threshold) return max_active();
    return cfg_.active_view_capacity;
}

// ---- commands ----------------------------------------------------------------------------------

void Topic::join(std::span<const NodeId> peers, Instant now, Outputs& out) {
    for (const auto& p : peers) {
        if (p == me_) continue;
        // The peer is noted even when it is linked already, because rejoin falls back on this list
        // once the active view is empty. Beyond the limit the oldest entry goes.
        if (std::find(join_peers_.begin(), join_peers_.end(), p) == join_peers_.end()) {
            join_peers_.push_back(p);
            if (join_peers_.size() > cfg_.max_join_peers) join_peers_.pop_front();
        }
        if (is_active(p) || is_pending(p)) continue;
        // Requests don't change the active view, so on a first join each peer in the span is
        // asked, until request reaches its pending limit and puts the rest in the passive view.
        if (active_.empty()) {
            // Not linked into the topic yet: enter it through the peer.
            request(p, /*join=*/true, /*high=*/true, now, out);
        } else if (active_.size() + pending_.size() < capacity()) {
            // Already in: a link only where both sides have room. A Join here would make the
            // peer drop a neighbour for us and walk us through the overlay again, and members
            // that join each other often (on every exchange of addresses) would keep the views
            // churning.
            request(p, /*join=*/false, /*high=*/false, now, out);
        } else {
            add_passive(p);
        }
    }
}

// `content` must not be null. Content whose id is still remembered is not sent again; its id is
// simply returned. The caller gets no Delivered output for its own message.
MessageId Topic::broadcast(std::shared_ptr<const base::Bytes> content, Instant now, Outputs& out) {
    const MessageId id = message_id(topic_, *content);
    if (received_.count(id)) return id;
    remember(id, content, now, out);
    push(id, content, nullptr, now, out);
    return id;
}

void Topic::quit(Outputs& out) {
    // The links are closed by hand because remove_active would change the view during this loop
    // and schedule a repair and a rejoin. Disconnect{false} makes the receivers drop us from their
    // passive views as well.
    for (const auto& p : active_) {
        send(p, Disconnect{false}, out);
        out.push_back(NeighborDown{p});
    }
    active_.clear();
    passive_.clear();
    pending_.clear();
    data_.clear();
    eager_.clear();
    lazy_.clear();
    lazy_queue_.clear();
    missing_.clear();
    missing_per_peer_.clear();
}

void Topic::on_message(const NodeId& from, Message message, Instant now, Outputs& out) {
    if (from == me_) return;
    std::visit(
        [&](auto&& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Join>) on_join(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, ForwardJoin>) on_forward_join(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, Neighbor>) on_neighbor(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, NeighborReply>) on_neighbor_reply(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, Disconnect>) on_disconnect(from, m, now, out);
            else if constexpr (std::is_same_v<T, Shuffle>) on_shuffle(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, ShuffleReply>) on_shuffle_reply(std::move(m));
            else if constexpr (std::is_same_v<T, Push>) on_push(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, IHave>) on_ihave(from, std::move(m), now, out);
            else if constexpr (std::is_same_v<T, Graft>) on_graft(from, m, out);
            else if constexpr (std::is_same_v<T, Prune>) on_prune(from);
        },
        std::move(message));
}

// The scheduled flags are cleared before the handler runs, so that the handler can schedule its
// own timer again.
void Topic::on_timer(const Timer& timer, Instant now, Outputs& out) {
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, NeighborTimeout>) {
                auto it = pending_.find(t.peer);
                // The sequence number ties a timeout to one request. If request 7 was answered and
                // the same peer was asked again as request 8, the timer of 7 still fires and must
                // not end 8.
                if (it == pending_.end() || it->second.seq != t.seq) return;
                // No answer: most likely gone.
                pending_.erase(it);
                // A peer asked by repair stays in the passive view while its request is pending,
                // so it has to leave both before forget_if_unknown can drop its data.
                remove_passive(t.peer);
                forget_if_unknown(t.peer);
                schedule_repair(now, out);
                schedule_rejoin(now, out);
            } else if constexpr (std::is_same_v<T, GraftTimer>) {
                on_graft_timer(t.id, now, out);
            } else if constexpr (std::is_same_v<T, LazyDispatch>) {
                dispatch_scheduled_ = false;
                dispatch_lazy(out);
            } else if constexpr (std::is_same_v<T, ShuffleTimer>) {
                out.push_back(ScheduleTimer{now + cfg_.shuffle_interval, ShuffleTimer{}});
                do_shuffle(now, out);
            } else if constexpr (std::is_same_v<T, RepairTimer>) {
                repair_scheduled_ = false;
                repair(now, out);
            } else if constexpr (std::is_same_v<T, RejoinTimer>) {
                rejoin_scheduled_ = false;
                rejoin(now, out);
            } else if constexpr (std::is_same_v<T, Housekeeping>) {
                housekeeping_scheduled_ = false;
                housekeeping(now, out);
            }
        },
        timer);
}

void Topic::on_peer_down(const NodeId& peer, Instant now, Outputs& out) {
    pending_.erase(peer);
    if (is_active(peer)) {
        // What was in flight on that link may be lost for us and whoever we forward to.
        last_failure_ = now;
        remove_active(peer, now, out);
    }
    remove_passive(peer);
    forget_if_unknown(peer);
    // The entries stay even if no announcer is left: another neighbour may still announce the id,
    // and housekeeping removes them in the end.
    for (auto& [id, m] : missing_) std::erase(m.announcers, peer);
    lazy_queue_.erase(peer);
    schedule_rejoin(now, out);
}

// ---- membership --------------------------------------------------------------------------------

void Topic::remember_data(const NodeId& p, base::Bytes data) {
    // An empty record does not overwrite one already known.
    if (p == me_ || data.empty()) return;
    data_[p] = std::move(data);
}

// Keeps `data_` from growing with nodes seen once. Call it after a node has been taken out of a
// view or the pending requests, as it keeps the data of a node found in one of them.
void Topic::forget_if_unknown(const NodeId& p) {
    if (!is_active(p) && !contains(passive_, p) && !is_pending(p)) data_.erase(p);
}

PeerInfo Topic::info_of(const NodeId& p) const {
    auto it = data_.find(p);
    return PeerInfo{p, it == data_.end() ? base::Bytes{} : it->second};
}

// Starts at most one request per peer. `high` is kept with it because both a crossing request and
// the reply need to know whether we would evict a neighbour for this peer.
void Topic::request(const NodeId& p, bool join, bool high, Instant now, Outputs& out) {
    if (p == me_ || is_active(p) || is_pending(p)) return;
    // At the limit the peer becomes a spare, which repair can ask later.
    if (pending_.size() >= cfg_.max_pending_requests) {
        add_passive(p);
        return;
    }
    const auto seq = ++seq_;
    pending_[p] = Pending{high, seq};
    if (join)
        send(p, Join{missing_ms(now), own_data_}, out);
    else
        send(p, Neighbor{high, missing_ms(now), own_data_}, out);
    out.push_back(ScheduleTimer{now + cfg_.neighbor_request_timeout, NeighborTimeout{p, seq}});
}

// Returns whether `p` is a neighbour afterwards. Without `force` a full view refuses; with it a
// random neighbour is evicted. The caller sends any NeighborReply itself.
bool Topic::add_active(const NodeId& p, bool force, Instant now, Outputs& out) {
    if (p == me_) return false;
    if (is_active(p)) return true;
    if (active_.size() >= capacity()) {
        // The test for an empty view covers a capacity of 0, where there is nobody to evict.
        if (!force || active_.empty()) return false;
        // Make room: the evicted neighbour stays known in the passive view.
        std::vector<NodeId> others;
        for (const auto& a : active_)
            if (a != p) others.push_back(a);
        const NodeId victim = pick(others);
        // The victim must leave the active view first, since add_passive ignores active nodes.
        remove_active(victim, now, out);
        send(victim, Disconnect{true}, out);
        add_passive(victim);
    }
    // A node is never in both views, and a linked one has no request pending. Erasing the request
    // also makes its timeout harmless.
    pending_.erase(p);
    remove_passive(p);
    active_.push_back(p);
    rejoin_backoff_ = cfg_.rejoin_interval;
    out.push_back(NeighborUp{p});
    // A new link starts eager; the first duplicate push over it turns it lazy.
    lazy_.erase(p);
    eager_.insert(p);
    share_view(p, out);
    return true;
}

// Does not put the node in the passive view: the caller knows whether it is still alive.
// Announcers in `missing_` are left alone, as on_graft_timer skips inactive ones.
void Topic::remove_active(const NodeId& p, Instant now, Outputs& out) {
    if (!erase(active_, p)) return;
    eager_.erase(p);
    lazy_.erase(p);
    lazy_queue_.erase(p);
    out.push_back(NeighborDown{p});
    schedule_repair(now, out);
    schedule_rejoin(now, out);
}

void Topic::add_passive(const NodeId& p) {
    if (p == me_ || is_active(p) || contains(passive_, p)) return;
    // Without this test a capacity of 0 would count as full below and pick from an empty view.
    if (cfg_.passive_view_capacity == 0) return;
    if (passive_.size() >= cfg_.passive_view_capacity) {
        // The victim is random, so new nodes keep coming in whatever their order of arrival.
        const NodeId victim = pick(passive_);
        erase(passive_, victim);
        forget_if_unknown(victim);
    }
    passive_.push_back(p);
}

void Topic::remove_passive(const NodeId& p) { erase(passive_, p); }

void Topic::schedule_repair(Instant at, Outputs& out) {
    // One repair timer at a time: a call with an earlier time does not bring forward the one
    // already scheduled.
    if (repair_scheduled_) return;
    repair_scheduled_ = true;
    out.push_back(ScheduleTimer{at, RepairTimer{}});
}

void Topic::repair(Instant now, Outputs& out) {
    if (active_.size() >= capacity()) return;
    std::vector<NodeId> candidates;
    for (const auto& p : passive_)
        if (!is_pending(p)) candidates.push_back(p);
    // Pending requests count as if accepted, so that repair does not ask for more links than fit.
    // With a capacity of 5, 3 neighbours and 1 pending request, one more peer is asked.
    std::size_t asked = active_.size() + pending_.size();
    while (asked < capacity() && !candidates.empty()) {
        const NodeId p = pick(candidates);
        erase(candidates, p);
        // High priority is used only when we have no neighbour at all, since it may cost the other
        // side one of its own.
        request(p, /*join=*/false, /*high=*/active_.empty(), now, out);
        ++asked;
    }
    // Keeps trying while there are spares. The chain ends at the first line of a later run once
    // the view is full.
    if (!candidates.empty() || !passive_.empty()) schedule_repair(now + cfg_.repair_interval, out);
}

void Topic::schedule_rejoin(Instant now, Outputs& out) {
    if (rejoin_scheduled_ || !active_.empty() || join_peers_.empty()) return;
    rejoin_scheduled_ = true;
    out.push_back(ScheduleTimer{now + rejoin_backoff_, RejoinTimer{}});
}

// Asks all remembered join peers again, with growing pauses. With an interval of 10 s and a
// maximum of 60 s the waits are 10, 20, 40, 60, 60 s; add_active sets the pause back to 10 s.
void Topic::rejoin(Instant now, Outputs& out) {
    if (!active_.empty()) return;
    for (const auto& p : join_peers_) request(p, /*join=*/true, /*high=*/true, now, out);
    rejoin_backoff_ = std::min<Duration>(rejoin_backoff_ * 2, cfg_.max_rejoin_interval);
    schedule_rejoin(now, out);
}

// With a window of 30 s and a margin of 5 s, a failure 10 s ago gives 15000, one 28 s ago gives 33
// s cut to 30000, and one 31 s ago gives 0.
std::uint32_t Topic::missing_ms(Instant now) const {
    if (!last_failure_) return 0;
    const auto since = now - *last_failure_ + cfg_.history_margin;
    if (since > cfg_.history_window + cfg_.history_margin) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // The lower bound is 1 because 0 means that nothing was missed. The count of `history_window`
    // is compared with milliseconds, so that setting must be held in milliseconds.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, cfg_.history_window.count()));
}

// `p` must be active already, so callers add the link first. The ids go out oldest first, in
// frames of at most kMaxIHaveIds: 2500 ids make 1024, 1024 and 452.
void Topic::announce_history(const NodeId& p, std::uint32_t ms, Instant now, Outputs& out) {
    if (ms == 0 || !is_active(p)) return;
    const auto span = std::min<Duration>(std::chrono::milliseconds(ms), cfg_.history_window);
    std::vector<MessageId> ids;
    // Walks back from the newest id and stops at the first one too old, which relies on the list
    // being in order of time. If the cap is reached, the oldest ids are the ones left out.
    for (auto it = received_order_.rbegin(); it != received_order_.rend() && now - it->first <= span; ++it) {
        if (!cache_.count(it->second)) continue;  // nothing to answer a graft with
        ids.push_back(it->second);
        if (ids.size() >= 4 * kMaxIHaveIds) break;
    }
    std::reverse(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); i += kMaxIHaveIds) {
        const std::size_t end = std::min(ids.size(), i + kMaxIHaveIds);
        send(p, IHave{std::vector<MessageId>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                             ids.begin() + static_cast<std::ptrdiff_t>(end))},
             out);
    }
}

// Gives a new neighbour spares at once, instead of at its next shuffle. The joiner can't be in our
// passive view here, as add_active has just removed it.
void Topic::share_view(const NodeId& joiner, Outputs& out) {
    std::vector<NodeId> known;
    for (const auto& a : active_)
        if (a != joiner) known.push_back(a);
    for (const auto& p : passive_) known.push_back(p);
    ShuffleReply r;
    for (const auto& p : sample(known, cfg_.shuffle_active_count + cfg_.shuffle_passive_count)) r.nodes.push_back(info_of(p));
    if (!r.nodes.empty()) send(joiner, std::move(r), out);
}

void Topic::on_join(const NodeId& from, Join m, Instant now, Outputs& out) {
    remember_data(from, std::move(m.data));
    // Read before add_active changes it: a repeated Join from a neighbour gets its reply and
    // history, but starts no new walks.
    const bool was_active = is_active(from);
    pending_.erase(from);
    add_active(from, /*force=*/true, now, out);
    send(from, NeighborReply{true, missing_ms(now), own_data_}, out);
    announce_history(from, m.missing_ms, now, out);
    if (was_active) return;
    const PeerInfo info = info_of(from);
    for (const auto& q : active_)
        if (q != from) send(q, ForwardJoin{from, cfg_.active_random_walk_length, info.data}, out);
}

void Topic::on_forward_join(const NodeId& from, ForwardJoin m, Instant now, Outputs& out) {
    const NodeId n = m.peer;
    if (n == me_ || is_active(n)) return;
    // Our own walk length caps the sender's, so a large value can't keep a walk going longer than
    // configured.
    const std::uint8_t ttl = std::min(m.ttl, cfg_.active_random_walk_length);
    remember_data(n, m.data);
    // The walk ends here, so this node must take the newcomer, hence the high priority.
    if (ttl == 0 || active_.size() <= 1) {
        request(n, /*join=*/false, /*high=*/true, now, out);
        return;
    }
    // A view with room takes the new node at once (a small topic meshes fully this way).
    if (active_.size() < capacity()) request(n, /*join=*/false, /*high=*/false, now, out);
    // Exactly one hop value stores the newcomer as a spare. With lengths of 6 and 3, the nodes
    // that receive 6, 5 and 4 pass it on and the one that receives 3 also keeps it. A passive
    // length of 0 would have no effect, as a ttl of 0 has returned above.
    if (ttl == cfg_.passive_random_walk_length) add_passive(n);
    std::vector<NodeId> next;
    for (const auto& q : active_)
        if (q != from && q != n) next.push_back(q);
    if (next.empty()) {
        request(n, /*join=*/false, /*high=*/true, now, out);
    } else {
        send(pick(next), ForwardJoin{n, static_cast<std::uint8_t>(ttl - 1), std::move(m.data)}, out);
    }
    // Drops the data stored above unless the newcomer was requested or became a spare.
    forget_if_unknown(n);
}

void Topic::on_neighbor(const NodeId& from, Neighbor m, Instant now, Outputs& out) {
    remember_data(from, std::move(m.data));
    // The other side may not know of the link yet, so it is confirmed again.
    if (is_active(from)) {
        send(from, NeighborReply{true, missing_ms(now), own_data_}, out);
        announce_history(from, m.missing_ms, now, out);
        return;
    }
    // Requests that crossed: each side takes the other, unless both only asked for a link where
    // there is room (then each side decides by its own room, and the replies settle it).
    auto asked = pending_.find(from);
    const bool force = m.high_priority || (asked != pending_.end() && asked->second.high);
    if (add_active(from, force, now, out)) {
        send(from, NeighborReply{true, missing_ms(now), own_data_}, out);
        announce_history(from, m.missing_ms, now, out);
    } else {
        // Our own crossing request, if there is one, stays pending until its reply or timeout.
        send(from, NeighborReply{false, 0, own_data_}, out);
        add_passive(from);
    }
}

void Topic::on_neighbor_reply(const NodeId& from, NeighborReply m, Instant now, Outputs& out) {
    remember_data(from, std::move(m.data));
    auto it = pending_.find(from);
    const bool was_pending = it != pending_.end();
    // Copied out because erasing the entry invalidates the iterator.
    const bool high = was_pending && it->second.high;
    if (was_pending) pending_.erase(it);
    if (!m.accepted) {
        add_passive(from);
        // Waits a full interval: the refusing peer has just become a spare, and an immediate
        // repair could ask it again straight away.
        if (was_pending) schedule_repair(now + cfg_.repair_interval, out);
        schedule_rejoin(now, out);
        return;
    }
    // A reply that comes after the timeout is still accepted if there is room, but `high` is false
    // then, so nobody is evicted for it.
    if (is_active(from) || add_active(from, high, now, out)) {
        announce_history(from, m.missing_ms, now, out);
        return;
    }
    // Our view filled up meanwhile (or the answer came late): undo the link on the other side.
    send(from, Disconnect{true}, out);
    add_passive(from);
}

void Topic::on_disconnect(const NodeId& from, Disconnect m, Instant now, Outputs& out) {
    pending_.erase(from);
    if (is_active(from)) remove_active(from, now, out);
    // A node that stays in the topic remains useful as a spare; one that leaves is forgotten with
    // its data.
    if (m.alive) {
        add_passive(from);
    } else {
        remove_passive(from);
        forget_if_unknown(from);
    }
    schedule_repair(now, out);
    schedule_rejoin(now, out);
}

void Topic::do_shuffle(Instant /*now*/, Outputs& out) {
    if (active_.empty()) return;
    const NodeId target = pick(active_);
    std::vector<NodeId> others;
    for (const auto& a : active_)
        if (a != target) others.push_back(a);
    std::vector<NodeId> chosen = sample(others, cfg_.shuffle_active_count);
    for (const auto& p : sample(passive_, cfg_.shuffle_passive_count)) chosen.push_back(p);
    if (chosen.empty()) return;
    Shuffle m;
    m.origin = PeerInfo{me_, own_data_};
    m.ttl = cfg_.active_random_walk_length;
    for (const auto& p : chosen) m.nodes.push_back(info_of(p));
    // Remembered so that integrate can give up these nodes first when the answer brings new ones.
    last_shuffle_sent_ = chosen;
    send(target, std::move(m), out);
}

void Topic::on_shuffle(const NodeId& from, Shuffle m, Instant now, Outputs& out) {
    if (m.origin.id == me_) return;
    // Capped as in on_forward_join.
    const std::uint8_t ttl = std::min(m.ttl, cfg_.active_random_walk_length);
    if (ttl > 0 && active_.size() > 1) {
        std::vector<NodeId> next;
        for (const auto& q : active_)
            if (q != from && q != m.origin.id) next.push_back(q);
        if (!next.empty()) {
            m.ttl = static_cast<std::uint8_t>(ttl - 1);
            send(pick(next), std::move(m), out);
            return;
        }
    }
    // The walk ends here: answer the origin with a sample of our passive view and take theirs.
    std::vector<NodeId> reply_ids;
    if (may_answer_shuffle(m.origin.id, now)) {
        // The answer has at most as many nodes as the request offered.
        reply_ids = sample(passive_, m.nodes.size());
        ShuffleReply reply;
        for (const auto& p : reply_ids) reply.nodes.push_back(info_of(p));
        send(m.origin.id, std::move(reply), out);
    }
    std::vector<PeerInfo> nodes = std::move(m.nodes);
    // The origin is moved only now, since its id was needed for the answer. It is a candidate for
    // the passive view like the others.
    nodes.push_back(std::move(m.origin));
    integrate(nodes, reply_ids);
}

// Answers to unlinked origins are limited to `max_shuffle_replies` in a sliding interval. With 4
// per 60 s and answers at 0, 10, 20 and 30 s, a request at 50 s gets none and one at 60 s does. A
// true result may use up a slot, so ask only when about to answer.
bool Topic::may_answer_shuffle(const NodeId& origin, Instant now) {
    if (wants(origin)) return true;  // linked already: no dial
    while (!stranger_replies_.empty() && now - stranger_replies_.front() >= cfg_.shuffle_interval)
        stranger_replies_.pop_front();
    if (stranger_replies_.size() >= cfg_.max_shuffle_replies) return false;
    stranger_replies_.push_back(now);
    return true;
}

// Replies also come unasked, from share_view. The last shuffle's list may be old by then, but
// integrate uses only the nodes still in the passive view.
void Topic::on_shuffle_reply(ShuffleReply m) { integrate(m.nodes, last_shuffle_sent_); }

// Merges received nodes into the passive view. When it is full, nodes we sent to the other side go
// first, as they live on there; after those add_passive evicts at random.
void Topic::integrate(const std::vector<PeerInfo>& nodes, const std::vector<NodeId>& sent) {
    std::vector<NodeId> replaceable;
    for (const auto& s : sent)
        if (contains(passive_, s)) replaceable.push_back(s);
    for (const auto& n : nodes) {
        if (n.id == me_ || is_active(n.id) || contains(passive_, n.id)) continue;
        if (passive_.size() >= cfg_.passive_view_capacity && !replaceable.empty()) {
            const NodeId out = replaceable.back();
            replaceable.pop_back();
            erase(passive_, out);
            forget_if_unknown(out);
        }
        remember_data(n.id, n.data);
        add_passive(n.id);
        // Removes the data again if add_passive did not take the node.
        forget_if_unknown(n.id);
    }
}

// Takes its list by value because it shuffles it. A list shorter than `n` comes back whole.
std::vector<NodeId> Topic::sample(std::vector<NodeId> from, std::size_t n) {
    std::shuffle(from.begin(), from.end(), rng_);
    if (from.size() > n) from.resize(n);
    return from;
}

// ---- broadcast ---------------------------------------------------------------------------------

void Topic::make_eager(const NodeId& p) {
    if (!is_active(p)) return;
    lazy_.erase(p);
    eager_.insert(p);
}

// The id must not be in `received_` yet: a second entry in `received_order_` would make the id
// expire with the older one.
void Topic::remember(const MessageId& id, const std::shared_ptr<const base::Bytes>& content, Instant now,
                     Outputs& out) {
    received_.insert(id);
    received_order_.emplace_back(now, id);
    while (received_.size() > cfg_.max_message_ids && !received_order_.empty()) {
        received_.erase(received_order_.front().second);
        received_order_.pop_front();
    }
    if (auto m = missing_.find(id); m != missing_.end()) erase_missing(m);
    // Content larger than the whole cache is not stored, since it would push out everything else
    // and then itself. With a budget of 100 and 60 and 30 cached, adding 20 gives 110, so the 60
    // goes and 50 remain.
    if (content->size() <= cfg_.message_cache_bytes && !cache_.count(id)) {
        cache_[id] = Cached{content};
        cache_order_.emplace_back(now, id);
        cache_bytes_ += content->size();
        // Bounded by bytes, and by number too: tiny messages weigh little against the bytes.
        while ((cache_bytes_ > cfg_.message_cache_bytes || cache_.size() > cfg_.max_message_ids) &&
               !cache_order_.empty()) {
            auto it = cache_.find(cache_order_.front().second);
            if (it != cache_.end()) {
                cache_bytes_ -= it->second.content->size();
                cache_.erase(it);
            }
            cache_order_.pop_front();
        }
    }
    schedule_housekeeping(now, out);
}

// `except` is the neighbour the content came from, or null for our own broadcast.
void Topic::push(const MessageId& id, const std::shared_ptr<const base::Bytes>& content, const NodeId* except,
                 Instant now, Outputs& out) {
    for (const auto& p : eager_)
        if (!except || p != *except) send(p, Push{content}, out);
    for (const auto& p : lazy_) {
        if (except && p == *except) continue;
        auto& q = lazy_queue_[p];
        if (q.size() < 4 * kMaxIHaveIds) q.push_back(id);
    }
    // One timer serves all lazy links, so ids that arrive during the delay share a frame.
    if (!lazy_queue_.empty() && !dispatch_scheduled_) {
        dispatch_scheduled_ = true;
        out.push_back(ScheduleTimer{now + cfg_.ihave_delay, LazyDispatch{}});
    }
}

void Topic::dispatch_lazy(Outputs& out) {
    for (auto& [p, ids] : lazy_queue_) {
        if (!is_active(p)) continue;
        for (std::size_t i = 0; i < ids.size(); i += kMaxIHaveIds) {
            const std::size_t end = std::min(ids.size(), i + kMaxIHaveIds);
            send(p, IHave{std::vector<MessageId>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                                 ids.begin() + static_cast<std::ptrdiff_t>(end))},
                 out);
        }
    }
    lazy_queue_.clear();
}

void Topic::on_push(const NodeId& from, Push m, Instant now, Outputs& out) {
    if (!m.content) return;
    const MessageId id = message_id(topic_, *m.content);
    if (received_.count(id)) {
        // A second eager copy: the link from `from` need not carry pushes.
        if (eager_.erase(from)) {
            lazy_.insert(from);
            send(from, Prune{}, out);
        }
        return;
    }
    // Remembered before it is passed on, so that a copy coming back counts as a duplicate.
    remember(id, m.content, now, out);
    out.push_back(Delivered{m.content, from});
    // The link that brought the content first is kept for pushes.
    make_eager(from);
    push(id, m.content, &from, now, out);
}

void Topic::on_ihave(const NodeId& from, IHave m, Instant now, Outputs& out) {
    if (!is_active(from)) return;
    for (const auto& id : m.ids) {
        if (received_.count(id)) continue;
        auto it = missing_.find(id);
        if (it == missing_.end()) {
            if (missing_.size() >= cfg_.max_missing && !make_missing_room(from)) continue;
            it = missing_.emplace(id, Missing{}).first;
            it->second.since = now;
            it->second.first = from;
            // An id counts against its first announcer only, even when others announce it later.
            ++missing_per_peer_[from];
            schedule_housekeeping(now, out);
        }
        auto& ms = it->second;
        if (ms.announcers.size() < cfg_.max_announcers &&
            std::find(ms.announcers.begin(), ms.announcers.end(), from) == ms.announcers.end())
            ms.announcers.push_back(from);
        if (!ms.timer) {
            ms.timer = true;
            // The delay gives an eager push time to arrive before the content is asked for.
            out.push_back(ScheduleTimer{now + cfg_.graft_timeout_1, GraftTimer{id}});
        }
    }
}

// Entries are removed one by one only through here, so the counts per peer stay equal to the
// entries in `missing_`. A count that reaches 0 is erased.
void Topic::erase_missing(MissingMap::iterator it) {
    auto c = missing_per_peer_.find(it->second.first);
    if (c != missing_per_peer_.end() && --c->second == 0) missing_per_peer_.erase(c);
    missing_.erase(it);
}

bool Topic::make_missing_room(const NodeId& from) {
    // A full table keeps a share for every announcer: one that made fewer ids tracked than another
    // takes the place of one of the other's. A neighbour announcing ids it never delivers then
    // shuts out nobody else.
    auto heaviest = std::max_element(missing_per_peer_.begin(), missing_per_peer_.end(),
                                     [](const auto& x, const auto& y) { return x.second < y.second; });
    if (heaviest == missing_per_peer_.end()) return false;
    auto mine = missing_per_peer_.find(from);
    const std::size_t have = mine == missing_per_peer_.end() ? 0 : mine->second;
    // The plus one stops swaps that would gain nothing. With counts of 7 and 3 the lighter peer
    // gains places until both have 5; the heaviest peer can never displace an entry this way for
    // itself.
    if (have + 1 >= heaviest->second) return false;
    // Copied because erase_missing may remove the map entry `heaviest` points to.
    const NodeId victim = heaviest->first;
    for (auto it = missing_.begin(); it != missing_.end(); ++it) {
        if (it->second.first == victim) {
            erase_missing(it);
            return true;
        }
    }
    return false;
}

void Topic::on_graft_timer(const MessageId& id, Instant now, Outputs& out) {
    auto it = missing_.find(id);
    // The content has arrived or the entry was dropped, so the chain of timers ends.
    if (it == missing_.end()) return;
    auto& ms = it->second;
    // Cleared before the return below, so that on_ihave can start a new timer.
    ms.timer = false;
    std::erase_if(ms.announcers, [&](const NodeId& a) { return !is_active(a); });
    if (ms.announcers.empty() || ms.grafts >= cfg_.max_graft_attempts) return;  // a later announcement starts again
    // Ask the announcers in turn, each again once all were asked.
    const NodeId a = ms.announcers.front();
    ms.announcers.pop_front();
    ms.announcers.push_back(a);
    ++ms.grafts;
    make_eager(a);
    send(a, Graft{id}, out);
    ms.timer = true;
    out.push_back(ScheduleTimer{now + cfg_.graft_timeout_2, GraftTimer{id}});
}

void Topic::on_graft(const NodeId& from, const Graft& m, Outputs& out) {
    // The link turns eager even if the content has left the cache, so later messages still come
    // directly.
    make_eager(from);
    auto it = cache_.find(m.id);
    if (it != cache_.end()) send(from, Push{it->second.content}, out);
}

void Topic::on_prune(const NodeId& from) {
    if (eager_.erase(from) && is_active(from)) lazy_.insert(from);
}

void Topic::schedule_housekeeping(Instant now, Outputs& out) {
    if (housekeeping_scheduled_) return;
    housekeeping_scheduled_ = true;
    out.push_back(ScheduleTimer{now + cfg_.housekeeping_interval, Housekeeping{}});
}

void Topic::housekeeping(Instant now, Outputs& out) {
    // Both lists are in order of time, so each loop can stop at the first entry that is young
    // enough.
    while (!received_order_.empty() && now - received_order_.front().first >= cfg_.message_id_retention) {
        received_.erase(received_order_.front().second);
        received_order_.pop_front();
    }
    while (!cache_order_.empty() && now - cache_order_.front().first >= cfg_.message_cache_retention) {
        auto it = cache_.find(cache_order_.front().second);
        // The entry may be gone from the cache already, and its bytes must be subtracted only
        // once.
        if (it != cache_.end()) {
            cache_bytes_ -= it->second.content->size();
            cache_.erase(it);
        }
        cache_order_.pop_front();
    }
    for (auto it = missing_.begin(); it != missing_.end();) {
        // Taken before the erase, which invalidates `it`.
        auto next = std::next(it);
        if (now - it->second.since >= cfg_.missing_retention) erase_missing(it);
        it = next;
    }
    // The timer stops when there is nothing left to expire; remember and on_ihave start it again.
    if (!received_.empty() || !cache_.empty() || !missing_.empty()) schedule_housekeeping(now, out);
}

}  // namespace gossip::proto
