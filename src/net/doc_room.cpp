/*
 * Runs an open chat room on top of a replicated document and a gossip topic. Opening subscribes to
 * live document events, loads stored history, marks it as seen, then starts two background tasks
 * that feed one broadcast channel. Both tasks and the history share one duplicate filter, so a
 * message that arrives by several roads is normally forwarded once. Sending goes the other way: a
 * payload is sealed once, stored in the document and then broadcast with the same bytes. A
 * cancellation token held by the room ends both tasks when the room closes.
 */
#include "src/net/doc_room.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/rt/select.h"
#include "src/net/iroh_transport.h"
#include "src/net/supervised.h"
#include "platform/text/utf8.h"

namespace kelu_net::doc_room {

using gossip::hex_prefix4;

// ---- entry keys -------------------------------------------------------------------------------

std::string message_key(std::uint64_t timestamp_ns, const base::NodeId& sender) {
    // The zero padding to 16 digits makes byte order equal time order. Unpadded, 16 would be
    // written "10" and sort before 9, written "9"; padded, 9 ends in "09" and comes first. The
    // history query and HistorySelection both rely on this order.
    return fmt::format("{}{:016x}/{}", kMessagePrefix, timestamp_ns, hex_prefix4(sender));
}

// The size test must come first, because taking the first 4 bytes of a shorter key is out of
// range. Only the prefix is checked: a key of just "msg/" passes, and the digits after it are not
// parsed.
bool is_message_key(base::ByteView key) {
    return key.size() >= kMessagePrefix.size() && base::as_text(key.first(kMessagePrefix.size())) == kMessagePrefix;
}

// ---- seen set ---------------------------------------------------------------------------------

std::optional<SeenKey> seen_key(const RoomEvent& event) {
    if (const auto* e = std::get_if<RoomEvent::ChatMessage>(&event.value)) return SeenKey{e->sender, e->timestamp_ns};
    if (const auto* e = std::get_if<RoomEvent::ImageMessage>(&event.value)) return SeenKey{e->sender, e->timestamp_ns};
    if (const auto* e = std::get_if<RoomEvent::FileMessage>(&event.value)) return SeenKey{e->sender, e->timestamp_ns};
    return std::nullopt;
}

// Lays the key out as 40 bytes, the sender in 0 to 31 and the timestamp in 32 to 39 with its
// lowest byte first, and takes a keyed BLAKE3 digest just long enough to fill a size_t. Equal keys
// give equal bytes and so the same hash, as the unordered set requires.
std::size_t SeenSet::Hash::operator()(const SeenKey& k) const noexcept {
    std::array<std::uint8_t, 40> bytes{};
    std::copy(k.sender.begin(), k.sender.end(), bytes.begin());
    for (std::size_t i = 0; i < 8; ++i) bytes[32 + i] = static_cast<std::uint8_t>(k.timestamp_ns >> (8 * i));
    std::size_t h = 0;
    std::array<std::uint8_t, sizeof(std::size_t)> out{};
    crypto::blake3_keyed(key, bytes, out);
    std::memcpy(&h, out.data(), out.size());
    return h;
}

// The random hash key is drawn once and handed to the set with its hasher. It has to stay the same
// for the life of the set, since a changed key would send lookups to the wrong buckets.
SeenSet::SeenSet() : set_(0, Hash{crypto::random_array<32>()}) {}

// The set answers whether a key is held and the queue remembers the order of arrival; both must
// hold exactly the same keys. That is why a new key enters both here and a forgotten one leaves
// both below.
bool mark_seen(SeenSet& set, const SeenKey& key) {
    if (!set.set_.insert(key).second) return false;  // a held key keeps its place in the queue
    set.order_.push_back(key);
    // With a capacity of 10,000, the 10,001st new key pushes out the first. The erase reads the
    // key from the front of the queue, so it has to run before the pop. A forgotten key counts as
    // new if it is marked again.
    while (set.order_.size() > kSeenCapacity) {
        set.set_.erase(set.order_.front());
        set.order_.pop_front();
    }
    return true;
}

// Test and insert happen under one lock, so when both tasks bring the same message at the same
// moment, exactly one of them gets true.
bool SharedSeenSet::mark(const SeenKey& key) {
    std::lock_guard lock(mu_);
    return mark_seen(set_, key);
}

std::size_t SharedSeenSet::size() const {
    std::lock_guard lock(mu_);
    return set_.size();
}

// ---- history ----------------------------------------------------------------------------------

namespace {

// Compares keys first, which is time order for message keys, and falls back on the author so that
// entries with the same key still have a fixed order.
bool older(const HistoryEntry& a, const HistoryEntry& b) {
    return std::tie(a.key, a.author) < std::tie(b.key, b.author);
}
// The heap's order puts the oldest kept entry on top.
bool newer(const HistoryEntry& a, const HistoryEntry& b) { return older(b, a); }

}  // namespace

// Keeps the newest entries in a heap of at most limit_ items. With a limit of 2 and times 5, 9, 7
// offered, the heap fills with 5 and 9, then 7 beats the top entry 5 and replaces it. A later 3 is
// refused, and so is an entry equal to the top one.
void HistorySelection::offer(HistoryEntry entry) {
    // A limit of zero must stop here: the heap would count as full while empty, and reading its
    // front would be undefined.
    if (!is_message_key(entry.key) || limit_ == 0) return;
    if (heap_.size() == limit_) {
        if (!older(heap_.front(), entry)) return;  // older than everything kept
        // pop_heap only moves the oldest entry to the back of the vector; pop_back then removes
        // it. Both heap calls must use the same comparison, or the front would no longer be the
        // oldest entry.
        std::pop_heap(heap_.begin(), heap_.end(), newer);
        heap_.pop_back();
    }
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), newer);
}

// The heap is only partly ordered, so it is sorted before it is handed out. The entries are moved
// out, which is why this can be called only on a selection that is being given up.
std::vector<HistoryEntry> HistorySelection::take() && {
    std::sort(heap_.begin(), heap_.end(), older);
    return std::move(heap_);
}

void log_history_query_failed(std::string_view error) {
    logging::warn(kLogTarget, "failed to load doc history: {}", error);
}

void log_history_entry_error(std::string_view error) { logging::warn(kLogTarget, "error reading doc entry: {}", error); }

void log_blob_read_failed(const base::Hash32& hash, std::string_view error) {
    logging::warn(kLogTarget, "failed to read blob {}: {}", crypto::hex_encode(hash), error);
}

// Events without a seen key are passed over. This has to run before the two tasks start, or a
// message shown in the history could be forwarded again as a live one.
void mark_history(SharedSeenSet& seen, const std::vector<RoomEvent>& history) {
    for (const auto& event : history) {
        if (auto key = seen_key(event)) seen.mark(*key);
    }
}

// ---- document event loop ----------------------------------------------------------------------

std::string_view to_string(ContentStatus status) {
    switch (status) {
        case ContentStatus::Complete: return "Complete";
        case ContentStatus::Incomplete: return "Incomplete";
        case ContentStatus::Missing: return "Missing";
    }
    // Reached only by a value outside the enumerators; it gives an empty text.
    return {};
}

namespace {

// The text of a key for a log record: each ill-formed stretch becomes one U+FFFD (maximal subparts).
std::string lossy_text(base::ByteView bytes) {
    const std::string_view whole = base::as_text(bytes);
    // Well-formed keys, the normal case for message keys, are copied whole and skip the
    // byte-by-byte scan.
    if (text::is_utf8(whole)) return std::string(whole);
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // len stays 0 for a byte that cannot start a sequence: a lone continuation byte, 0xC0,
        // 0xC1, or 0xF5 and above. lo and hi bound the second byte only. The narrowed bounds below
        // exclude overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED) and values above
        // U+10FFFF (after 0xF4).
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // j counts the bytes accepted so far, the lead byte included, so i always moves on by at
        // least one. For E2 82 41 the lead wants 3 bytes, 82 fits and 41 does not: j stops at 2,
        // one replacement is written, and the scan resumes at 41, which comes out as "A".
        std::size_t j = 1;
        if (len != 0) {
            for (; j < len && i + j < bytes.size(); ++j) {
                const std::uint8_t d = bytes[i + j];
                if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) break;
            }
        }
        if (len != 0 && j == len) {
            out.append(whole.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        i += j;
    }
    return out;
}

}  // namespace

DocEventFilter::DocEventFilter(RoomKey room_key, const base::NodeId& own_id, SeenSetHandle seen)
    : room_key_(std::move(room_key)), own_id_(own_id), seen_(std::move(seen)) {}

void DocEventFilter::on_error(std::string_view error) const { logging::warn(kLogTarget, "doc event error: {}", error); }

std::optional<base::Hash32> DocEventFilter::on_insert_remote(base::ByteView key, const base::Hash32& content_hash,
                                                             ContentStatus status) const {
    // Keys outside the message prefix leave before the log call, so other document entries cause
    // neither a record nor a blob read.
    if (!is_message_key(key)) return std::nullopt;
    logging::debug(kLogTarget, {{"key", lossy_text(key)}, {"content_status", to_string(status)}}, "doc InsertRemote");
    // Content still on its way is read once its content-ready event comes.
    if (status != ContentStatus::Complete) return std::nullopt;
    return content_hash;
}

void DocEventFilter::on_content_ready(const base::Hash32& content_hash) const {
    logging::debug(kLogTarget, "doc ContentReady: {}", crypto::hex_encode(content_hash));
}

// The blob is opened before its key is marked, so bytes that do not open take no place in the seen
// set. Marking also decides between the roads: whichever of gossip, document sync or content-ready
// marks the key first delivers the message, and the others return nothing.
std::optional<RoomEvent> DocEventFilter::on_blob(DocRoad road, base::ByteView blob) const {
    auto event = gossip::open_message(blob, room_key_, own_id_, /*accept_own=*/false);
    if (!event) return std::nullopt;
    const SeenKey key = *seen_key(*event);
    const bool fresh = seen_->mark(key);
    const logging::Field sender("sender", hex_prefix4(key.sender));
    const bool sync = road == DocRoad::DocSync;
    if (!fresh) {
        logging::debug(kLogTarget, {sender}, "{}",
                       sync ? "doc sync event deduped (already seen via gossip)" : "ContentReady event deduped");
        return std::nullopt;
    }
    logging::debug(kLogTarget, {sender}, "{}",
                   sync ? "forwarding doc sync event (new)" : "forwarding ContentReady event (new)");
    return event;
}

// ---- gossip event forwarder -------------------------------------------------------------------

ForwardStep GossipForwarder::on_event(RoomEvent event) const {
    // The step starts with nothing to do, so returning it early drops the event: nothing is
    // registered, joined or sent.
    ForwardStep step;
    if (auto key = seen_key(event)) {
        const bool fresh = seen_->mark(*key);
        const logging::Field sender("sender", hex_prefix4(key->sender));
        if (!fresh) {
            logging::debug(kLogTarget, {sender}, "deduped gossip event (already seen)");
            return step;
        }
        logging::debug(kLogTarget, {sender}, "forwarding gossip event (new)");
        step.send = std::move(event);
        return step;
    }

    if (const auto* x = std::get_if<RoomEvent::PeerAddrExchanged>(&event.value)) {
        // A record that does not decode passes on untouched and nothing acts on it.
        if (auto record = decode_endpoint_addr(x->endpoint_addr)) {
            const logging::Field peer("peer", hex_prefix4(x->peer));
            // Only a node's own record is registered: one naming another node would redirect its traffic.
            if (record->id != x->peer) {
                logging::warn(kLogTarget, {peer, {"record", hex_prefix4(record->id)}},
                              "dropping addr exchange whose record names another node");
                return step;
            }
            const auto relay = record->relay_url();
            logging::info(kLogTarget,
                          {peer, {"relay_url", gossip::relay_field(relay ? std::optional(relay->href()) : std::nullopt)}},
                          "forward_gossip_events: handling PeerAddrExchanged directly");
            // x points into event, so everything needed from it is taken here, before the event
            // itself is moved into the step at the end.
            step.peer = x->peer;
            step.register_addr = std::move(*record);
            // The record decoded, so its id (the peer) is a valid public key: the join can go ahead.
            step.join = x->peer;
        }
    }
    step.send = std::move(event);
    return step;
}

void GossipForwarder::on_lagged(std::uint64_t missed) const {
    logging::warn(kLogTarget, "gossip event forwarder lagged by {}", missed);
}

void GossipForwarder::sync_failed(const base::NodeId& peer, std::string_view error) const {
    logging::warn(kLogTarget, {{"peer", hex_prefix4(peer)}}, "doc start_sync failed: {}", error);
}

void GossipForwarder::join_failed(const base::NodeId& peer, std::string_view error) const {
    logging::warn(kLogTarget, {{"peer", hex_prefix4(peer)}}, "gossip join_peers failed: {}", error);
}

// ---- the live room ------------------------------------------------------------------------------

DocRoom::DocRoom(Parts parts)
    : doc_(std::move(parts.doc)),
      blobs_(std::move(parts.blobs)),
      chat_(std::move(parts.chat)),
      seen_(std::move(parts.seen)),
      author_(parts.author),
      cancel_(std::move(parts.cancel)),
      events_(std::move(parts.events)) {}

DocRoom::~DocRoom() { close(); }

// After close there is no sender left to subscribe to. The caller then gets the receiver of a
// fresh channel whose sender is gone by the end of the statement, so it still holds a valid
// receiver but no event can arrive.
EventReceiver DocRoom::subscribe() const {
    std::lock_guard lock(mu_);
    if (events_) return events_->subscribe();
    return rt::broadcast::channel<RoomEvent>(1).second;
}

// Signals both tasks to stop, closes the chat, then gives up the room's own sender. The destructor
// calls this again after an explicit close; by then events_ is already empty and the swap changes
// nothing.
void DocRoom::close() {
    cancel_.cancel();
    chat_->close();
    // Declared outside the locked block so that the sender is destroyed after mu_ is released.
    // Whatever its destruction sets off does not run under the room's lock.
    std::optional<EventSender> released;
    {
        std::lock_guard lock(mu_);
        released.swap(events_);
    }
}

namespace {

ContentStatus status_of(docs::ContentStatus s) {
    switch (s) {
        case docs::ContentStatus::Complete: return ContentStatus::Complete;
        case docs::ContentStatus::Incomplete: return ContentStatus::Incomplete;
        case docs::ContentStatus::Missing: return ContentStatus::Missing;
    }
    return ContentStatus::Missing;
}

// A stored envelope, read whole: nothing when the blob is larger than any envelope that opens
// (it is never read into memory then), or the store's error.
rt::Task<blobs::Result<std::optional<base::Bytes>>> read_envelope(blobs::Store store, base::Hash32 hash) {
    auto size = co_await store.size(hash);
    if (!size) co_return tl::unexpected(size.error());
    // The outer optional tells whether the store knows a size, the inner value is the size. A blob
    // of exactly kMaxEnvelopeSize is still read.
    if (*size && **size > gossip::kMaxEnvelopeSize) co_return std::optional<base::Bytes>{};
    auto bytes = co_await store.read_to_bytes(hash);
    if (!bytes) co_return tl::unexpected(bytes.error());
    co_return std::optional<base::Bytes>(std::move(*bytes));
}

// The room's history: the newest kHistoryLimit message entries, oldest first, each opened (the
// node's own messages included). Never fails; a failure leaves an entry out, with its record.
rt::Task<std::vector<RoomEvent>> load_history(docs::Doc doc, blobs::Store store, RoomKey room_key,
                                              base::NodeId own_id) {
    std::vector<RoomEvent> history;
    // Newest first and limited: the same entries HistorySelection would keep from the whole
    // document, without reading the rest of it.
    docs::Query query;
    query.key_prefix = base::Bytes(kMessagePrefix.begin(), kMessagePrefix.end());
    // Descending order makes the limit cut off the oldest entries; ascending order would return
    // the first 200 messages ever stored.
    query.direction = docs::SortDirection::Desc;
    query.limit = kHistoryLimit;
    query.include_empty = false;
    auto rows = co_await doc.get_many(std::move(query));
    if (!rows) {
        log_history_query_failed(to_string(rows.error()));
        co_return history;
    }
    // The rows come newest first. Passing them through the selection turns them round to oldest
    // first and applies the same key check as everywhere else.
    HistorySelection pick;
    for (auto& row : *rows) {
        pick.offer(HistoryEntry{std::move(row.entry.key), row.entry.author, row.entry.record.content_hash});
    }
    for (const auto& entry : std::move(pick).take()) {
        auto bytes = co_await read_envelope(store, entry.content_hash);
        if (!bytes) {
            log_blob_read_failed(entry.content_hash, to_string(bytes.error()));
            continue;
        }
        if (!*bytes) continue;  // too large to open
        // The limit was applied to entries, not to opened events, so each entry that cannot be
        // read or opened makes the history shorter than 200. Older entries are not fetched to fill
        // the gap.
        if (auto event = gossip::open_message(**bytes, room_key, own_id, /*accept_own=*/true)) {
            history.push_back(std::move(*event));
        }
    }
    co_return history;
}

// Reads a blob for the event loop and turns it into the event to send, if any; a failed read is
// skipped without a record.
rt::Task<std::optional<RoomEvent>> read_and_filter(const DocEventFilter& filter, DocRoad road, blobs::Store store,
                                                   base::Hash32 hash) {
    // The filter is held by reference across this wait. That holds because the event loop owns the
    // filter and awaits this task before it goes on.
    auto bytes = co_await read_envelope(std::move(store), hash);
    if (!bytes || !*bytes) co_return std::nullopt;
    co_return filter.on_blob(road, **bytes);
}

}  // namespace

// Handles one live event at a time until the stream ends or the token is cancelled. Cancellation
// is looked at only while waiting for the next event: a blob read already under way finishes, and
// its event is still sent, before the loop ends.
rt::Task<void> doc_event_loop(docs::EventStream live, blobs::Store blobs, EventSender room_events, RoomKey room_key,
                              base::NodeId own_id, SeenSetHandle seen, rt::CancellationToken cancel) {
    const DocEventFilter filter(std::move(room_key), own_id, std::move(seen));
    for (;;) {
        auto next_item = live.next();
        auto cancelled = cancel.cancelled();
        auto next = co_await rt::select(std::move(next_item), std::move(cancelled));
        if (next.index() == 1) co_return;
        auto& item = std::get<0>(next);
        // Two layers are tested in turn: an empty optional means the stream has ended, while an
        // error inside it concerns one item only, so the loop logs it and continues.
        if (!item) co_return;  // the document handle or the store was closed
        if (!*item) {
            filter.on_error(to_string(item->error()));
            continue;
        }
        std::optional<RoomEvent> event;
        if (auto* insert = std::get_if<docs::InsertRemote>(&**item)) {
            const auto& entry = insert->entry.entry;
            auto hash = filter.on_insert_remote(entry.key, entry.record.content_hash, status_of(insert->content_status));
            if (!hash) continue;
            event = co_await read_and_filter(filter, DocRoad::DocSync, blobs, *hash);
        } else if (auto* ready = std::get_if<docs::ContentReady>(&**item)) {
            filter.on_content_ready(ready->hash);
            event = co_await read_and_filter(filter, DocRoad::ContentReady, blobs, ready->hash);
        }
        if (event) room_events.send(std::move(*event));
    }
}

// Events are handled strictly one after another, and a sync or join request is awaited before the
// event is passed on, so a slow request holds back the events behind it. The document sync and the
// join are separate: a failure of either is logged and the event still goes out.
rt::Task<void> forward_gossip_events(EventReceiver gossip_events, EventSender room_events, SeenSetHandle seen,
                                     docs::Doc doc, std::shared_ptr<p2p::AddressBook> address_book,
                                     ::gossip::Sender topic, rt::CancellationToken cancel) {
    const GossipForwarder forwarder(std::move(seen));
    for (;;) {
        auto next_value = gossip_events.recv();
        auto cancelled = cancel.cancelled();
        auto next = co_await rt::select(std::move(next_value), std::move(cancelled));
        if (next.index() == 1) co_return;
        auto& received = std::get<0>(next);
        if (received.is_closed()) co_return;
        // Lagging means some events were lost to this receiver, not that the channel ended, so the
        // loop records the count and carries on.
        if (received.is_lagged()) {
            forwarder.on_lagged(received.lagged());
            continue;
        }
        ForwardStep step = forwarder.on_event(std::move(received).value());
        // Each step is tried whatever the one before it did.
        if (step.register_addr) {
            // The node's own registration: every relay URL and direct address, merged.
            if (address_book) {
                iroh_transport::detail::insert_record(*address_book, *step.register_addr,
                                                      std::chrono::system_clock::now());
            }
            std::vector<p2p::EndpointAddr> peers{to_endpoint_addr(*step.register_addr)};
            auto synced = co_await doc.start_sync(std::move(peers));
            if (!synced) forwarder.sync_failed(step.peer, to_string(synced.error()));
        }
        if (step.join) {
            std::vector<base::NodeId> peers{*step.join};
            auto joined = co_await topic.join_peers(std::move(peers));
            if (!joined) forwarder.join_failed(step.peer, ::gossip::to_string(joined.error()));
        }
        if (step.send) room_events.send(std::move(*step.send));
    }
}

// The order of steps matters: subscribe, load the history, mark it, create the caller's reader,
// then start the tasks. A message that arrives during the load may be both in the history and in
// the live stream; because it is marked first, the task drops the live copy.
rt::Task<NetResult<OpenedRoom>> open(docs::Doc doc, docs::AuthorId author, blobs::Store blobs,
                                     std::shared_ptr<gossip::ChatRoom> chat, EventReceiver gossip_events,
                                     std::shared_ptr<p2p::AddressBook> address_book) {
    auto [event_tx, unused_reader] = rt::broadcast::channel<RoomEvent>(gossip::kEventChannelSlots);
    // The channel starts with no reader: events sent before the caller's reader exists are dropped.
    { auto drop = std::move(unused_reader); }
    auto seen = std::make_shared<SharedSeenSet>();
    const base::NodeId own_id = chat->node_id();

    // Live events first: whatever arrives while the history loads waits in the subscription.
    auto live = co_await doc.subscribe();
    // Failing here leaves nothing to undo, since neither task has been started.
    if (!live) co_return tl::unexpected(NetError::node(fmt::format("doc subscribe failed: {}", live.error())));

    std::vector<RoomEvent> history = co_await load_history(doc, blobs, chat->room_key(), own_id);
    // Results unused: every history event is shown, and the two tasks drop later copies.
    mark_history(*seen, history);

    // Taken before the tasks start, so the first event they forward already has a reader.
    EventReceiver events = event_tx.subscribe();
    rt::CancellationToken cancel;
    supervised::spawn("doc_room::forward_gossip_events",
                      forward_gossip_events(std::move(gossip_events), event_tx, seen, doc, std::move(address_book),
                                            chat->topic_sender(), cancel));
    supervised::spawn("doc_room::doc_event_loop",
                      doc_event_loop(std::move(*live), blobs, event_tx, chat->room_key(), own_id, seen, cancel));

    // Built last because it moves in the handles that the tasks were given copies of above. The
    // room's token and the tasks' tokens are copies of one another, which is how closing the room
    // reaches them.
    auto room = std::make_shared<DocRoom>(DocRoom::Parts{std::move(doc), std::move(blobs), std::move(chat),
                                                         std::move(event_tx), std::move(seen), author,
                                                         std::move(cancel)});
    co_return OpenedRoom{std::move(room), std::move(history), std::move(events)};
}

namespace {

rt::Task<NetResult<void>> sync_with(docs::Doc doc, std::vector<p2p::EndpointAddr> peers) {
    auto started = co_await doc.start_sync(std::move(peers));
    if (!started) co_return tl::unexpected(NetError::node(fmt::format("doc start_sync: {}", started.error())));
    co_return NetResult<void>{};
}

rt::Task<NetResult<void>> no_request() { co_return NetResult<void>{}; }

}  // namespace

// Not a coroutine itself: the addresses are converted and the document handle is passed by value
// before the task is returned, so the task does not refer back to the room. An empty list makes no
// request and succeeds.
rt::Task<NetResult<void>> start_sync(const DocRoom& room, std::vector<NodeAddress> peers) {
    if (peers.empty()) return no_request();
    std::vector<p2p::EndpointAddr> addrs;
    addrs.reserve(peers.size());
    for (const auto& p : peers) addrs.push_back(to_endpoint_addr(p));
    return sync_with(room.doc(), std::move(addrs));
}

rt::Task<NetResult<void>> announce_join(const DocRoom& room, std::string display_name) {
    return gossip::announce_join(*room.chat(), std::move(display_name));
}

rt::Task<NetResult<void>> send_typing(const DocRoom& room, std::string name) {
    return gossip::send_typing(*room.chat(), std::move(name));
}

rt::Task<NetResult<void>> send_leave(const DocRoom& room) { return gossip::announce_leave(*room.chat()); }

rt::Task<NetResult<void>> join_peers(const DocRoom& room, std::vector<base::NodeId> peers) {
    return gossip::join_peers(*room.chat(), std::move(peers));
}

namespace {

struct StoredKind {
    std::string_view prefix;  // of the broadcast records
    bool record_write;        // a DEBUG record after the document write (chat messages)
};

// The prefix completes the log text, for example "image gossip broadcast ok for key=...", and is
// empty for chat messages.
StoredKind kind_of(const StoredPayload& message) {
    if (std::holds_alternative<RoomPayload::Image>(message)) return {"image ", false};
    if (std::holds_alternative<RoomPayload::File>(message)) return {"file ", false};
    return {"", true};
}

}  // namespace

// Seals, stores, then broadcasts. A failed seal or document write returns an error before anything
// is broadcast. Once the entry is stored, a failed broadcast is only logged and the call still
// succeeds, since peers can receive the message by document sync. The room is held by shared
// pointer so that it outlives every wait in here.
rt::Task<NetResult<RoomEvent>> write_message(std::shared_ptr<const DocRoom> room, StoredPayload message) {
    const StoredKind kind = kind_of(message);
    const std::uint64_t timestamp_ns = std::visit([](const auto& m) { return m.timestamp_ns; }, message);
    // Moves the message into the wider payload variant. The kind and timestamp are read beforehand
    // because message is left moved-from here.
    RoomPayload payload{std::visit([](auto&& m) { return RoomPayload::Kind(std::move(m)); }, std::move(message))};

    auto sealed = gossip::seal_envelope(payload, *room->node_key(), room->room_key());
    if (!sealed) co_return tl::unexpected(std::move(sealed).error());
    base::Bytes envelope = gossip::encode_wire_message(*sealed);
    const std::string key = message_key(timestamp_ns, room->node_id());

    // The document gets a copy of the envelope because the same bytes are moved into the broadcast
    // afterwards.
    auto written = co_await room->doc().set_bytes(room->author(), base::Bytes(key.begin(), key.end()), envelope);
    if (!written) co_return tl::unexpected(NetError::node(fmt::format("doc set_bytes failed: {}", written.error())));
    if (kind.record_write) logging::debug(kLogTarget, "message written to iroh-doc (key={})", key);

    auto sent = co_await gossip::broadcast(*room->chat(), std::move(envelope));
    if (sent) {
        logging::debug(kLogTarget, "{}gossip broadcast ok for key={}", kind.prefix, key);
    } else {
        logging::warn(kLogTarget, "{}gossip broadcast FAILED for key={}: {}", kind.prefix, key, sent.error());
    }
    // The event goes back to the caller rather than onto the room's channel. The document loop
    // refuses the node's own messages, so this return value is what lets the sender show what it
    // sent.
    co_return *gossip::message_event(room->node_id(), std::move(payload));
}

}  // namespace kelu_net::doc_room
