#include "src/net/doc_room.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"

namespace kelu_net::doc_room {

using gossip::hex_prefix4;

// ---- entry keys -------------------------------------------------------------------------------

std::string message_key(std::uint64_t timestamp_ns, const base::NodeId& sender) {
    return fmt::format("{}{:016x}/{}", kMessagePrefix, timestamp_ns, hex_prefix4(sender));
}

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

SeenSet::SeenSet() : set_(0, Hash{crypto::random_array<32>()}) {}

bool mark_seen(SeenSet& set, const SeenKey& key) {
    if (!set.set_.insert(key).second) return false;  // a held key keeps its place in the queue
    set.order_.push_back(key);
    while (set.order_.size() > kSeenCapacity) {
        set.set_.erase(set.order_.front());
        set.order_.pop_front();
    }
    return true;
}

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

bool older(const HistoryEntry& a, const HistoryEntry& b) {
    return std::tie(a.key, a.author) < std::tie(b.key, b.author);
}
// The heap's order puts the oldest kept entry on top.
bool newer(const HistoryEntry& a, const HistoryEntry& b) { return older(b, a); }

}  // namespace

void HistorySelection::offer(HistoryEntry entry) {
    if (!is_message_key(entry.key) || limit_ == 0) return;
    if (heap_.size() == limit_) {
        if (!older(heap_.front(), entry)) return;  // older than everything kept
        std::pop_heap(heap_.begin(), heap_.end(), newer);
        heap_.pop_back();
    }
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), newer);
}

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
    return {};
}

namespace {

// The text of a key for a log record: each ill-formed stretch becomes one U+FFFD (maximal subparts).
std::string lossy_text(base::ByteView bytes) {
    const std::string_view whole = base::as_text(bytes);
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
    if (!is_message_key(key)) return std::nullopt;
    logging::debug(kLogTarget, {{"key", lossy_text(key)}, {"content_status", to_string(status)}}, "doc InsertRemote");
    // Content still on its way is read once its content-ready event comes.
    if (status != ContentStatus::Complete) return std::nullopt;
    return content_hash;
}

void DocEventFilter::on_content_ready(const base::Hash32& content_hash) const {
    logging::debug(kLogTarget, "doc ContentReady: {}", crypto::hex_encode(content_hash));
}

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

}  // namespace kelu_net::doc_room
