// A room's document side without the stores: the entry key of a stored message, the duplicate
// filter shared by everything that delivers messages (SeenSet), the choice and order of the
// history, and the per-item decisions of the room's two document tasks (the document event loop
// and the gossip event forwarder) as synchronous units those tasks drive.
//
// Entry key: "msg/{:016x}/{}", the message's timestamp_ns as 16 lower-case hex digits, then
// hex_prefix4 of the sender: 29 bytes, ascending byte order is time order. The value is the sealed
// envelope, byte for byte what is broadcast on the room's topic.
//
// A message reaches a member twice, by gossip and by document sync; the room's SeenSet, keyed by
// (sender, timestamp_ns), lets the first copy through and drops the second:
//
//   auto seen = std::make_shared<SharedSeenSet>();
//   DocEventFilter docs(room_key, own_id, seen);       // doc_room::doc_event_loop
//   GossipForwarder gossip(seen);                      // doc_room::forward_gossip_events
//
// SharedSeenSet takes its lock for one mark at a time and never across a wait; the filter and the
// forwarder write their own log records (target kelu_net::doc_room) and hold no other state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/bytes.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"

namespace kelu_net::doc_room {

using gossip::RoomEvent;
using gossip::RoomKey;

inline constexpr std::string_view kLogTarget = "kelu_net::doc_room";
// The prefix that marks a document entry as a room message.
inline constexpr std::string_view kMessagePrefix = "msg/";
// Keys a SeenSet holds before it forgets the oldest.
inline constexpr std::size_t kSeenCapacity = 10'000;
// Message entries loaded as a room's history when it opens.
inline constexpr std::size_t kHistoryLimit = 200;

// ---- entry keys -------------------------------------------------------------------------------

// "msg/{timestamp_ns:016x}/{hex_prefix4(sender)}"
std::string message_key(std::uint64_t timestamp_ns, const base::NodeId& sender);
// True when the key starts with the 4 bytes "msg/".
bool is_message_key(base::ByteView key);

// ---- seen set ---------------------------------------------------------------------------------

// A message's identity: the same sender and timestamp_ns are the same message, whatever its kind.
struct SeenKey {
    base::NodeId sender{};
    std::uint64_t timestamp_ns = 0;
    bool operator==(const SeenKey&) const = default;
};

// The key of a chat, image or file event; nothing for other kinds.
std::optional<SeenKey> seen_key(const RoomEvent& event);

// A first-in-first-out set of at most kSeenCapacity keys: marking a new key past the capacity
// forgets the oldest one; marking a held key again does not make it younger. The hash is keyed at
// random per set, so senders cannot choose colliding keys. Not locked: see SharedSeenSet.
class SeenSet {
public:
    SeenSet();
    std::size_t size() const { return order_.size(); }
    bool contains(const SeenKey& key) const { return set_.contains(key); }

private:
    friend bool mark_seen(SeenSet& set, const SeenKey& key);
    struct Hash {
        std::array<std::uint8_t, 32> key{};
        std::size_t operator()(const SeenKey& k) const noexcept;
    };
    std::unordered_set<SeenKey, Hash> set_;
    std::deque<SeenKey> order_;
};

// True when the key was new (it is now held), false when it was held already (nothing changes).
bool mark_seen(SeenSet& set, const SeenKey& key);

// A room's SeenSet behind its plain mutex, shared by the history load and the two document tasks.
class SharedSeenSet {
public:
    // mark_seen under the lock, for this one call.
    bool mark(const SeenKey& key);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    SeenSet set_;
};

using SeenSetHandle = std::shared_ptr<SharedSeenSet>;

// ---- history ----------------------------------------------------------------------------------

// One document entry as the history query reports it.
struct HistoryEntry {
    base::Bytes key;
    std::array<std::uint8_t, 32> author{};
    base::Hash32 content_hash{};
    bool operator==(const HistoryEntry&) const = default;
};

// Picks a room's history from the document's entries, offered in any order: the kHistoryLimit
// message entries ("msg/" keys) with the highest (key, author), that is the newest messages, handed
// back oldest first. Other entries are ignored and take no place. Memory stays at the limit
// however many entries are offered.
//
//   HistorySelection pick;
//   for (entry : query results) pick.offer(std::move(entry));
//   for (const auto& e : std::move(pick).take()) { read blob e.content_hash; open_message(..., true); }
class HistorySelection {
public:
    explicit HistorySelection(std::size_t limit = kHistoryLimit) : limit_(limit) {}
    void offer(HistoryEntry entry);
    // Ascending by key, then author.
    std::vector<HistoryEntry> take() &&;

private:
    std::size_t limit_;
    std::vector<HistoryEntry> heap_;  // a min-heap: the oldest kept entry on top
};

// The history load's records.
void log_history_query_failed(std::string_view error);                     // WARN, then an empty history
void log_history_entry_error(std::string_view error);                      // WARN, that item is skipped
void log_blob_read_failed(const base::Hash32& hash, std::string_view error);  // WARN, that entry is skipped

// Marks every history message as seen (results unused: every history event is shown).
void mark_history(SharedSeenSet& seen, const std::vector<RoomEvent>& history);

// ---- document event loop ----------------------------------------------------------------------

enum class ContentStatus { Complete, Incomplete, Missing };
// "Complete", "Incomplete", "Missing"
std::string_view to_string(ContentStatus status);

// The two roads by which a stored message arrives.
enum class DocRoad { DocSync, ContentReady };

// The decisions of doc_room::doc_event_loop, one live event at a time:
//
//   error(text)                   -> f.on_error(text)
//   remote insert(key, hash, st)  -> if (auto h = f.on_insert_remote(key, hash, st)) read blob *h,
//                                    then (read ok) send f.on_blob(DocRoad::DocSync, bytes) if any
//   content ready(hash)           -> f.on_content_ready(hash); read blob hash,
//                                    then (read ok) send f.on_blob(DocRoad::ContentReady, bytes) if any
//   anything else                 -> ignored; a failed blob read is skipped without a record
class DocEventFilter {
public:
    DocEventFilter(RoomKey room_key, const base::NodeId& own_id, SeenSetHandle seen);

    void on_error(std::string_view error) const;
    // A message entry inserted by a peer: logs it; the hash to read when its content is here (an
    // incomplete one arrives later as content ready). Other keys: nothing, no record.
    std::optional<base::Hash32> on_insert_remote(base::ByteView key, const base::Hash32& content_hash,
                                                 ContentStatus status) const;
    void on_content_ready(const base::Hash32& content_hash) const;
    // The event to send on room_events for a read blob: a peer's chat, image or file message not
    // seen before. Blobs that do not open, and the node's own messages, give nothing and no record.
    std::optional<RoomEvent> on_blob(DocRoad road, base::ByteView blob) const;

private:
    RoomKey room_key_;
    base::NodeId own_id_{};
    SeenSetHandle seen_;
};

// ---- gossip event forwarder -------------------------------------------------------------------

// What to do with one gossip event, in this order:
//   1. register: add the record to the node's address book, then ask the document to sync with
//      [*register_addr]; on an error, sync_failed(peer, text);
//   2. join: join_peers([*join]) on the room's topic; on an error, join_failed(peer, text);
//   3. send: send it on room_events (no receiver: dropped silently).
struct ForwardStep {
    base::NodeId peer{};  // the exchanged peer, for the failure records
    std::optional<NodeAddress> register_addr;
    std::optional<base::NodeId> join;
    std::optional<RoomEvent> send;
};

// The decisions of doc_room::forward_gossip_events.
//
//   value      -> ForwardStep (above) from fw.on_event(std::move(value))
//   lagged(n)  -> fw.on_lagged(n)
//   closed     -> end, no record
class GossipForwarder {
public:
    explicit GossipForwarder(SeenSetHandle seen) : seen_(std::move(seen)) {}

    // Chat, image and file messages pass once (by the seen set); an address exchange is registered,
    // synced and joined before it passes; every other kind passes unchanged.
    ForwardStep on_event(RoomEvent event) const;
    void on_lagged(std::uint64_t missed) const;
    void sync_failed(const base::NodeId& peer, std::string_view error) const;
    void join_failed(const base::NodeId& peer, std::string_view error) const;

private:
    SeenSetHandle seen_;
};

}  // namespace kelu_net::doc_room
