// A room's document side: the entry key of a stored message, the duplicate filter shared by
// everything that delivers messages (SeenSet), the choice and order of the history, the per-item
// decisions of the room's two document tasks (the document event loop and the gossip event
// forwarder) as synchronous units, and the live DocRoom that opens the room's document, loads its
// history and runs those two tasks.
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
//
// The live room (needs the runtime):
//
//   auto opened = co_await doc_room::open(doc, author, blobs, chat, std::move(gossip_events), book);
//   show(opened->history);                          // newest 200 messages, oldest first
//   read(std::move(opened->events));                // room_events: everything that comes later
//   co_await doc_room::write_message(opened->room, RoomPayload::ChatMessage{text, timestamp_ns_now(), name});
//   opened->room->close();                          // or drop the last handle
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
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/blobs/blobs.h"
#include "platform/docs/docs.h"
#include "platform/p2p/address_book.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/cancel.h"
#include "platform/rt/task.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"

namespace kelu_net::doc_room {

using gossip::EventReceiver;
using gossip::EventSender;
using gossip::RoomEvent;
using gossip::RoomKey;
using gossip::RoomPayload;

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

// ---- the live room ------------------------------------------------------------------------------
//
// open() subscribes to the document's live events, loads the history, marks it seen, and starts
// two supervised tasks: "doc_room::forward_gossip_events" (the chat room's gossip_events into
// room_events, through GossipForwarder) and "doc_room::doc_event_loop" (the document's live events
// into room_events, through DocEventFilter). room_events is a broadcast of 2048 slots: a send never
// waits, a reader more than 2048 events behind is told how many it lost.
//
// Closing: close() (or dropping the last handle) cancels both tasks, closes the room's chat room
// (its receive loop and retry tasks stop, see gossip.h) and releases the room's own sender of
// room_events, so room_events ends for its readers once the tasks have stopped.
//
// Threads: every method and operation may be called from any thread. The operations below take
// what they need when they are called (the handle for write_message), so the returned task never
// refers to a handle that was let go.

// A stored message's payload: only chat messages, images and files go into the room document.
using StoredPayload = std::variant<RoomPayload::ChatMessage, RoomPayload::Image, RoomPayload::File>;

class DocRoom {
public:
    struct Parts {
        docs::Doc doc;
        blobs::Store blobs;
        std::shared_ptr<gossip::ChatRoom> chat;
        EventSender events;
        SeenSetHandle seen;
        docs::AuthorId author{};
        rt::CancellationToken cancel;
    };
    explicit DocRoom(Parts parts);
    ~DocRoom();
    DocRoom(const DocRoom&) = delete;
    DocRoom& operator=(const DocRoom&) = delete;

    const docs::Doc& doc() const { return doc_; }
    const blobs::Store& blobs() const { return blobs_; }
    const std::shared_ptr<gossip::ChatRoom>& chat() const { return chat_; }
    const std::shared_ptr<const crypto::SigningKey>& node_key() const { return chat_->node_key(); }
    // The node's own id: the public key of its node key.
    const base::NodeId& node_id() const { return chat_->node_id(); }
    const gossip::TopicId& topic() const { return chat_->topic_id(); }
    const RoomKey& room_key() const { return chat_->room_key(); }
    // The author under which this node writes entries into the room document.
    const docs::AuthorId& author() const { return author_; }
    const SeenSetHandle& seen() const { return seen_; }

    // A reader of room_events that sees the events sent from now on; after close, one that
    // reports the channel's end.
    EventReceiver subscribe() const;

    // Stops the room's tasks and its chat room (see above). Idempotent; never waits.
    void close();
    bool is_closed() const { return cancel_.is_cancelled(); }

private:
    docs::Doc doc_;
    blobs::Store blobs_;
    std::shared_ptr<gossip::ChatRoom> chat_;
    SeenSetHandle seen_;
    docs::AuthorId author_{};
    rt::CancellationToken cancel_;
    mutable std::mutex mu_;
    std::optional<EventSender> events_;  // guarded by mu_; released by close
};

struct OpenedRoom {
    std::shared_ptr<DocRoom> room;
    std::vector<RoomEvent> history;  // chat, image and file messages, oldest first
    EventReceiver events;            // the first reader of room_events, made before either task started
};

// Opens a room's document side over `doc` (written under `author`) for the room's chat room, whose
// `gossip_events` reader it hands to the forwarder; exchanged peer addresses go into
// `address_book`. Fails only when the live-event subscription fails: kind Node,
// "doc subscribe failed: {}"; nothing is left running then. A failed history read only shortens
// the history (each failure with its WARN record).
rt::Task<NetResult<OpenedRoom>> open(docs::Doc doc, docs::AuthorId author, blobs::Store blobs,
                                     std::shared_ptr<gossip::ChatRoom> chat, EventReceiver gossip_events,
                                     std::shared_ptr<p2p::AddressBook> address_book);

// Asks the room document to sync with these peers. No peers: success, no request. Refused: kind
// Node, "doc start_sync: {}".
rt::Task<NetResult<void>> start_sync(const DocRoom& room, std::vector<NodeAddress> peers);

// The chat room's send operations, through the document room.
rt::Task<NetResult<void>> announce_join(const DocRoom& room, std::string display_name);
rt::Task<NetResult<void>> send_typing(const DocRoom& room, std::string name);
rt::Task<NetResult<void>> send_leave(const DocRoom& room);
rt::Task<NetResult<void>> join_peers(const DocRoom& room, std::vector<base::NodeId> peers);

// Stores one message and then broadcasts it, byte for byte the same on both roads:
//   1. seal the payload (its timestamp_ns as given; a failure is returned, nothing is written);
//   2. write the envelope under message_key(timestamp_ns, own id) for the room's author and wait
//      for it (failure: kind Node, "doc set_bytes failed: {}", nothing is broadcast);
//   3. broadcast the envelope on the room's topic; the outcome is only logged (DEBUG
//      "{kind}gossip broadcast ok for key={}" or WARN "{kind}gossip broadcast FAILED for key={}: {}",
//      kind "" for chat, "image " and "file "): the message is in the document already and reaches
//      the other members by sync.
// Returns the message as its room event from this node, for the sender's own list.
rt::Task<NetResult<RoomEvent>> write_message(std::shared_ptr<const DocRoom> room, StoredPayload message);

// The two tasks' bodies (open starts them). Each ends when its input ends or `cancel` is
// cancelled, without a record of its own.
rt::Task<void> forward_gossip_events(EventReceiver gossip_events, EventSender room_events, SeenSetHandle seen,
                                     docs::Doc doc, std::shared_ptr<p2p::AddressBook> address_book,
                                     ::gossip::Sender topic, rt::CancellationToken cancel);
rt::Task<void> doc_event_loop(docs::EventStream live, blobs::Store blobs, EventSender room_events, RoomKey room_key,
                              base::NodeId own_id, SeenSetHandle seen, rt::CancellationToken cancel);

}  // namespace kelu_net::doc_room
