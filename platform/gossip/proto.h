// The overlay's protocol for one topic, without any I/O: membership in the manner of HyParView (a
// small active view of neighbours, a larger passive view of known members) and broadcast in the
// manner of Plumtree (eager push along a spanning tree of the active view, lazy announcements of
// message ids to the other neighbours, graft on a miss, prune on a duplicate).
//
// Beyond the two papers, for a small overlay that must not lose messages: an active view with room
// takes a node announced by a forward join at once (so a small topic meshes fully); every new link
// shares a sample of both sides' views; a node whose link failed tells the nodes it links to next how far
// back it may have missed broadcasts, and they announce the ids they received in that span; a
// node left without neighbours joins again through the peers it was told to join.
//
// A Topic is driven by inputs (a command, a message from a peer, a due timer, a peer that went
// away) and answers each with outputs appended to a vector: messages to send, events for the
// subscribers, and timers to hand back to `on_timer` when due. It never reads a clock and draws
// randomness from its own seeded generator, so a test can run many topics against a simulated
// network deterministically.
//
//   proto::Topic t(topic, me, cfg, seed);
//   proto::Outputs out;
//   t.start(now, out);
//   t.join({bootstrap}, now, out);
//   for (auto& o : out) ... SendTo → transmit, NeighborUp/NeighborDown/Delivered → subscribers,
//                          ScheduleTimer → call t.on_timer(timer, now, out) at or after `at`
//
// Not thread-safe: one owner drives it. Everything a peer can grow is bounded by Config.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/gossip/message.h"

namespace gossip::proto {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

struct Config {
    // ---- membership
    std::size_t active_view_capacity = 5;
    std::size_t passive_view_capacity = 30;
    // Hops of a forward-join walk, and the hop at which it puts the new node in passive views.
    std::uint8_t active_random_walk_length = 6;
    std::uint8_t passive_random_walk_length = 3;
    // A topic of at most this many members (as far as a node knows) becomes fully connected: the
    // active view then holds up to `full_mesh_threshold - 1` neighbours.
    std::size_t full_mesh_threshold = 8;
    std::chrono::milliseconds shuffle_interval{60'000};
    // The first shuffle comes sooner, to learn of members beyond the node we joined through.
    std::chrono::milliseconds first_shuffle_delay{2'000};
    std::size_t shuffle_active_count = 3;
    std::size_t shuffle_passive_count = 4;
    // Replies to shuffles whose origin is not linked to this node (each needs a connection of its
    // own, to a node a peer named): at most this many per `shuffle_interval`.
    std::size_t max_shuffle_replies = 16;
    // Time a Join or Neighbor request may wait for its reply (a dial included).
    std::chrono::milliseconds neighbor_request_timeout{10'000};
    // Pause between attempts to fill an active view below capacity from the passive view.
    std::chrono::milliseconds repair_interval{1'000};
    // Join and Neighbor requests waiting for a reply.
    std::size_t max_pending_requests = 16;
    // A node left without neighbours joins again through the peers it was told to join, first
    // after `rejoin_interval`, then at doubling intervals up to `max_rejoin_interval`.
    std::chrono::milliseconds rejoin_interval{1'000};
    std::chrono::milliseconds max_rejoin_interval{60'000};
    // Peers remembered for that (the most recent ones).
    std::size_t max_join_peers = 32;

    // ---- broadcast
    // Delay before announcing received ids to lazy neighbours (collects several in one IHave).
    std::chrono::milliseconds ihave_delay{10};
    // Wait after the first announcement of a missing message before grafting, and between grafts
    // to further announcers.
    std::chrono::milliseconds graft_timeout_1{80};
    std::chrono::milliseconds graft_timeout_2{40};
    // Ids of received messages remembered to drop duplicates: at most this many, for this long.
    std::size_t max_message_ids = 32'768;
    std::chrono::milliseconds message_id_retention{120'000};
    // Contents kept to answer grafts (at most `max_message_ids` of them).
    std::size_t message_cache_bytes = 32u << 20;
    std::chrono::milliseconds message_cache_retention{30'000};
    // Missing ids tracked (announced, not received), each with at most `max_announcers` peers.
    std::size_t max_missing = 4096;
    std::size_t max_announcers = 8;
    // Grafts sent for one missing message before waiting for a new announcement.
    std::size_t max_graft_attempts = 6;
    std::chrono::milliseconds missing_retention{30'000};
    // A member that re-links after a neighbour failed asks its new neighbour for the ids of what
    // it received since the failure (at most this far back), plus a margin for what was in flight.
    std::chrono::milliseconds history_window{30'000};
    std::chrono::milliseconds history_margin{2'000};
    // Period of the expiry sweep over the tables above.
    std::chrono::milliseconds housekeeping_interval{1'000};
};

// ---- timers a topic asks for

struct NeighborTimeout {
    NodeId peer{};
    std::uint64_t seq = 0;
};
struct GraftTimer {
    MessageId id{};
};
struct LazyDispatch {};
struct ShuffleTimer {};
struct RepairTimer {};
struct RejoinTimer {};
struct Housekeeping {};
using Timer =
    std::variant<NeighborTimeout, GraftTimer, LazyDispatch, ShuffleTimer, RepairTimer, RejoinTimer, Housekeeping>;

// ---- outputs

struct SendTo {
    NodeId to{};
    Message message;
};
struct NeighborUp {
    NodeId peer{};
};
struct NeighborDown {
    NodeId peer{};
};
// A broadcast message seen for the first time, from the neighbour that delivered it.
struct Delivered {
    std::shared_ptr<const base::Bytes> content;
    NodeId from{};
};
struct ScheduleTimer {
    Instant at{};
    Timer timer;
};
using Output = std::variant<SendTo, NeighborUp, NeighborDown, Delivered, ScheduleTimer>;
using Outputs = std::vector<Output>;

class Topic {
public:
    Topic(const TopicId& topic, const NodeId& me, Config cfg, std::uint64_t seed);

    // This node's addressing data, sent in Join, Neighbor, replies and shuffles.
    void set_own_data(base::Bytes data) { own_data_ = std::move(data); }

    // Schedules the periodic timers. Call once, first.
    void start(Instant now, Outputs& out);
    // Sends Join to each peer that is not already a neighbour or asked. The peers are remembered:
    // when the node is left without neighbours, it joins through them again.
    void join(std::span<const NodeId> peers, Instant now, Outputs& out);
    // Sends new content to every neighbour (eagerly or by announcement). The content is not
    // delivered to this node. Returns its id.
    MessageId broadcast(std::shared_ptr<const base::Bytes> content, Instant now, Outputs& out);
    void on_message(const NodeId& from, Message message, Instant now, Outputs& out);
    void on_timer(const Timer& timer, Instant now, Outputs& out);
    // The connection to `peer` failed, ended, or could not be made.
    void on_peer_down(const NodeId& peer, Instant now, Outputs& out);
    // Leaves the topic: tells every neighbour (Disconnect, not alive) and empties the views.
    void quit(Outputs& out);

    const TopicId& id() const { return topic_; }
    const std::vector<NodeId>& active_view() const { return active_; }
    const std::vector<NodeId>& passive_view() const { return passive_; }
    bool is_active(const NodeId& p) const;
    bool is_pending(const NodeId& p) const { return pending_.count(p) != 0; }
    // Whether this topic still needs a connection to `p` (a neighbour or an awaited reply).
    bool wants(const NodeId& p) const { return is_active(p) || is_pending(p); }
    bool is_eager(const NodeId& p) const { return eager_.count(p) != 0; }
    bool is_lazy(const NodeId& p) const { return lazy_.count(p) != 0; }
    // The active view's current target size (larger while the topic is small).
    std::size_t capacity() const;
    std::size_t remembered_ids() const { return received_.size(); }
    std::size_t missing_count() const { return missing_.size(); }

private:
    struct Pending {
        bool high = false;
        std::uint64_t seq = 0;
    };
    struct Missing {
        NodeId first{};  // the announcer that made it tracked
        std::deque<NodeId> announcers;
        bool timer = false;
        std::size_t grafts = 0;
        Instant since{};
    };
    struct Cached {
        std::shared_ptr<const base::Bytes> content;
    };
    struct IdHash {
        std::size_t operator()(const base::Hash32& h) const noexcept {
            std::size_t v = 0;
            for (int i = 0; i < 8; ++i) v = (v << 8) | h[static_cast<std::size_t>(i)];
            return v;
        }
    };

    // Membership.
    void on_join(const NodeId& from, Join m, Instant now, Outputs& out);
    void on_forward_join(const NodeId& from, ForwardJoin m, Instant now, Outputs& out);
    void on_neighbor(const NodeId& from, Neighbor m, Instant now, Outputs& out);
    void on_neighbor_reply(const NodeId& from, NeighborReply m, Instant now, Outputs& out);
    void on_disconnect(const NodeId& from, Disconnect m, Instant now, Outputs& out);
    void on_shuffle(const NodeId& from, Shuffle m, Instant now, Outputs& out);
    bool may_answer_shuffle(const NodeId& origin, Instant now);
    void on_shuffle_reply(ShuffleReply m);
    void do_shuffle(Instant now, Outputs& out);
    void repair(Instant now, Outputs& out);

    bool add_active(const NodeId& p, bool force, Instant now, Outputs& out);
    void remove_active(const NodeId& p, Instant now, Outputs& out);
    void add_passive(const NodeId& p);
    void remove_passive(const NodeId& p);
    void request(const NodeId& p, bool join, bool high, Instant now, Outputs& out);
    void integrate(const std::vector<PeerInfo>& nodes, const std::vector<NodeId>& sent);
    void remember_data(const NodeId& p, base::Bytes data);
    void forget_if_unknown(const NodeId& p);
    PeerInfo info_of(const NodeId& p) const;
    void schedule_repair(Instant at, Outputs& out);
    void schedule_rejoin(Instant now, Outputs& out);
    void rejoin(Instant now, Outputs& out);
    // How far back this node may have missed broadcasts (0: nothing lost).
    std::uint32_t missing_ms(Instant now) const;
    // Announces to `p` the ids received in the last `ms` milliseconds.
    void announce_history(const NodeId& p, std::uint32_t ms, Instant now, Outputs& out);
    // Tells a new neighbour about some others it may link to later.
    void share_view(const NodeId& to, Outputs& out);
    std::size_t max_active() const;

    // Broadcast.
    void on_push(const NodeId& from, Push m, Instant now, Outputs& out);
    void on_ihave(const NodeId& from, IHave m, Instant now, Outputs& out);
    void on_graft(const NodeId& from, const Graft& m, Outputs& out);
    void on_prune(const NodeId& from);
    void on_graft_timer(const MessageId& id, Instant now, Outputs& out);
    using MissingMap = std::unordered_map<MessageId, Missing, IdHash>;
    void erase_missing(MissingMap::iterator it);
    bool make_missing_room(const NodeId& from);
    void push(const MessageId& id, const std::shared_ptr<const base::Bytes>& content, const NodeId* except,
              Instant now, Outputs& out);
    void remember(const MessageId& id, const std::shared_ptr<const base::Bytes>& content, Instant now, Outputs& out);
    void dispatch_lazy(Outputs& out);
    void housekeeping(Instant now, Outputs& out);
    void schedule_housekeeping(Instant now, Outputs& out);
    void make_eager(const NodeId& p);

    template <class T>
    const T& pick(const std::vector<T>& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
    }
    std::vector<NodeId> sample(std::vector<NodeId> from, std::size_t n);
    void send(const NodeId& to, Message m, Outputs& out) { out.push_back(SendTo{to, std::move(m)}); }

    TopicId topic_;
    NodeId me_;
    Config cfg_;
    std::mt19937_64 rng_;
    base::Bytes own_data_;

    std::vector<NodeId> active_;
    std::vector<NodeId> passive_;
    std::map<NodeId, Pending> pending_;
    std::map<NodeId, base::Bytes> data_;  // addressing data of nodes in a view or pending
    std::vector<NodeId> last_shuffle_sent_;
    std::deque<Instant> stranger_replies_;  // when shuffles of unlinked origins were answered
    std::uint64_t seq_ = 0;
    bool repair_scheduled_ = false;
    std::deque<NodeId> join_peers_;
    bool rejoin_scheduled_ = false;
    Duration rejoin_backoff_{};
    std::optional<Instant> last_failure_;  // when a neighbour's link last failed

    std::set<NodeId> eager_;
    std::set<NodeId> lazy_;
    std::unordered_set<MessageId, IdHash> received_;
    std::deque<std::pair<Instant, MessageId>> received_order_;
    std::unordered_map<MessageId, Cached, IdHash> cache_;
    std::deque<std::pair<Instant, MessageId>> cache_order_;
    std::size_t cache_bytes_ = 0;
    MissingMap missing_;
    std::map<NodeId, std::size_t> missing_per_peer_;  // tracked ids by the announcer that made them so
    std::map<NodeId, std::vector<MessageId>> lazy_queue_;
    bool dispatch_scheduled_ = false;
    bool housekeeping_scheduled_ = false;
};

}  // namespace gossip::proto
