// A simulated network for the overlay's protocol core: many topics in virtual time, messages
// delivered in order per link after a random latency, links that break (dropping what is in
// flight on them, as a failed connection does), and nodes that die (their peers then see the
// connection fail).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <vector>
#include <random>
#include <set>
#include <vector>

#include "platform/gossip/proto.h"

namespace gossip_sim {

using gossip::NodeId;
using gossip::Message;
using gossip::Push;
using namespace gossip::proto;
using namespace std::chrono_literals;

inline NodeId node(std::uint32_t i) {
    NodeId id{};
    id[0] = static_cast<std::uint8_t>(i >> 24);
    id[1] = static_cast<std::uint8_t>(i >> 16);
    id[2] = static_cast<std::uint8_t>(i >> 8);
    id[3] = static_cast<std::uint8_t>(i);
    id[31] = 0xAA;
    return id;
}

inline std::shared_ptr<const base::Bytes> content(std::uint32_t n, std::size_t size = 16) {
    base::Bytes b(size, 0);
    for (std::size_t i = 0; i < 4 && i < size; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return std::make_shared<const base::Bytes>(std::move(b));
}

class Sim {
public:
    struct Node {
        std::unique_ptr<Topic> topic;
        std::vector<Delivered> delivered;
        std::set<NodeId> neighbours;  // from NeighborUp / NeighborDown events
        std::size_t neighbours_lost = 0;  // NeighborDown events
        std::size_t gossip_sent = 0;  // Push messages this node sent
    };

    explicit Sim(std::uint64_t seed, Config cfg = {}) : rng_(seed), cfg_(cfg) {}

    // Chance that sending a Push message breaks its link: it and everything else in flight on the
    // link is lost, and both ends see the connection fail. Only links whose loss leaves the
    // overlay connected break.
    double link_failure = 0.0;

    Node& add(std::uint32_t i) {
        auto& n = nodes_[node(i)];
        n.topic = std::make_unique<Topic>(topic_, node(i), cfg_, rng_());
        Outputs out;
        n.topic->start(now_, out);
        apply(node(i), out);
        return n;
    }

    Node& at(std::uint32_t i) { return nodes_.at(node(i)); }
    std::map<NodeId, Node>& nodes() { return nodes_; }
    Instant now() const { return now_; }

    void join(std::uint32_t i, std::vector<std::uint32_t> peers) {
        std::vector<NodeId> ids;
        for (auto p : peers) ids.push_back(node(p));
        Outputs out;
        at(i).topic->join(ids, now_, out);
        apply(node(i), out);
    }

    void broadcast(std::uint32_t i, std::shared_ptr<const base::Bytes> c) {
        Outputs out;
        at(i).topic->broadcast(std::move(c), now_, out);
        apply(node(i), out);
    }

    void quit(std::uint32_t i) {
        Outputs out;
        at(i).topic->quit(out);
        apply(node(i), out);
        dead_.insert(node(i));
    }

    // The node stops at once; every connection to it fails (seen by its neighbours after a latency).
    void kill(std::uint32_t i) {
        const NodeId id = node(i);
        dead_.insert(id);
        for (auto& [other, n] : nodes_) {
            if (other == id || dead_.count(other)) continue;
            if (n.topic->wants(id) || n.topic->is_active(id)) schedule(latency(), PeerDown{other, id});
        }
    }

    bool dead(const NodeId& id) const { return dead_.count(id) != 0; }
    // Brings a killed node back with the state it had (a node that was only unreachable).
    void revive(std::uint32_t i) { dead_.erase(node(i)); }

    // Cuts a node off from every other (or heals the cut): its links break now, and while cut
    // every message to or from it is lost and every dial fails.
    void cut(std::uint32_t i, bool on) {
        if (!on) {
            cut_.erase(node(i));
            return;
        }
        cut_.insert(node(i));
        for (auto& [other, n] : nodes_)
            if (other != node(i)) break_link(i, static_cast<std::uint32_t>(other[0]) << 24 | other[1] << 16 | other[2] << 8 | other[3]);
    }

    // Breaks the link between two nodes now: what is in flight is lost, both ends see it fail.
    void break_link(std::uint32_t a, std::uint32_t b) {
        ++link_epoch_[link_key(node(a), node(b))];
        ++links_broken_;
        schedule(latency(), PeerDown{node(a), node(b)});
        schedule(latency(), PeerDown{node(b), node(a)});
    }

    // Whether the active views of the live nodes, less node `skip` and the link `cut`, form one
    // connected graph.
    bool connected_without(std::uint32_t skip, std::pair<NodeId, NodeId> cut = {}) {
        std::set<NodeId> live;
        for (auto& [id, n] : nodes_)
            if (!dead_.count(id) && id != node(skip)) live.insert(id);
        if (live.empty()) return true;
        std::set<NodeId> seen{*live.begin()};
        std::vector<NodeId> todo{*live.begin()};
        while (!todo.empty()) {
            auto id = todo.back();
            todo.pop_back();
            for (const auto& p : nodes_.at(id).topic->active_view()) {
                if (link_key(id, p) == link_key(cut.first, cut.second)) continue;
                if (live.count(p) && seen.insert(p).second) todo.push_back(p);
            }
        }
        return seen.size() == live.size();
    }

    void run_for(Duration d) {
        const Instant end = now_ + d;
        while (!queue_.empty() && queue_.top().at <= end) step();
        now_ = end;
    }

    std::size_t messages_sent() const { return messages_sent_; }
    std::size_t links_broken() const { return links_broken_; }

private:
    struct Deliver {
        NodeId from, to;
        Message msg;
        std::uint64_t epoch = 0;
    };
    struct Fire {
        NodeId node;
        Timer timer;
    };
    struct PeerDown {
        NodeId node, peer;
    };
    using Event = std::variant<Deliver, Fire, PeerDown>;
    struct Item {
        Instant at;
        std::uint64_t seq;
        std::shared_ptr<Event> ev;
        bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    static std::pair<NodeId, NodeId> link_key(const NodeId& a, const NodeId& b) {
        return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    }

    Duration latency() { return std::chrono::microseconds(std::uniform_int_distribution<int>(500, 5000)(rng_)); }

    void schedule(Duration after, Event ev) { schedule_at(now_ + after, std::move(ev)); }
    void schedule_at(Instant at, Event ev) {
        queue_.push(Item{at, seq_++, std::make_shared<Event>(std::move(ev))});
    }

    void apply(const NodeId& self, Outputs& out) {
        for (auto& o : out) {
            if (auto* s = std::get_if<SendTo>(&o)) {
                send(self, s->to, std::move(s->message));
            } else if (auto* up = std::get_if<NeighborUp>(&o)) {
                nodes_[self].neighbours.insert(up->peer);
            } else if (auto* down = std::get_if<NeighborDown>(&o)) {
                nodes_[self].neighbours.erase(down->peer);
                ++nodes_[self].neighbours_lost;
            } else if (auto* d = std::get_if<Delivered>(&o)) {
                nodes_[self].delivered.push_back(*d);
            } else if (auto* t = std::get_if<ScheduleTimer>(&o)) {
                schedule_at(std::max(t->at, now_), Fire{self, t->timer});
            }
        }
        out.clear();
    }

    void send(const NodeId& from, const NodeId& to, Message m) {
        ++messages_sent_;
        const bool gossip = std::holds_alternative<Push>(m);
        if (gossip) ++nodes_[from].gossip_sent;
        if (!nodes_.count(to) || dead_.count(to) || cut_.count(to) || cut_.count(from)) {
            // The dial or the connection fails.
            schedule(latency(), PeerDown{from, to});
            return;
        }
        const auto key = link_key(from, to);
        if (gossip && link_failure > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < link_failure &&
            connected_without(~0u, {from, to})) {
            ++link_epoch_[key];
            ++links_broken_;
            schedule(latency(), PeerDown{from, to});
            schedule(latency(), PeerDown{to, from});
            return;
        }
        // In order per direction, as on a stream.
        auto& last = link_clock_[{from, to}];
        Instant at = std::max(now_ + latency(), last);
        last = at;
        schedule_at(at, Deliver{from, to, std::move(m), link_epoch_[key]});
    }

    void step() {
        Item it = queue_.top();
        queue_.pop();
        now_ = std::max(now_, it.at);
        Outputs out;
        if (auto* d = std::get_if<Deliver>(it.ev.get())) {
            // A message sent before its sender died still arrives, as on QUIC; one on a link that
            // broke meanwhile does not.
            if (dead_.count(d->to) || link_epoch_[link_key(d->from, d->to)] != d->epoch) return;
            nodes_.at(d->to).topic->on_message(d->from, std::move(d->msg), now_, out);
            apply(d->to, out);
        } else if (auto* f = std::get_if<Fire>(it.ev.get())) {
            if (dead_.count(f->node)) return;
            nodes_.at(f->node).topic->on_timer(f->timer, now_, out);
            apply(f->node, out);
        } else if (auto* p = std::get_if<PeerDown>(it.ev.get())) {
            if (dead_.count(p->node)) return;
            nodes_.at(p->node).topic->on_peer_down(p->peer, now_, out);
            apply(p->node, out);
        }
    }

    gossip::TopicId topic_{1, 2, 3};
    std::mt19937_64 rng_;
    Config cfg_;
    Instant now_{};
    std::uint64_t seq_ = 0;
    std::map<NodeId, Node> nodes_;
    std::set<NodeId> dead_;
    std::set<NodeId> cut_;
    std::map<std::pair<NodeId, NodeId>, Instant> link_clock_;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
    std::map<std::pair<NodeId, NodeId>, std::uint64_t> link_epoch_;
    std::size_t messages_sent_ = 0;
    std::size_t links_broken_ = 0;
};

}  // namespace gossip_sim
