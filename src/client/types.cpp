/*
 * Keeps a room's chat items in time order and marks runs by the same sender as grouped. A live
 * event goes through insert_message_event, which notes the author as a member and calls the insert
 * function for its content; that one finds the position and insert_at repairs the flags around it.
 * A whole history loaded into an empty list is built and sorted in one go instead, with the same
 * outcome.
 */
#include "src/client/types.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "src/net/gossip.h"

namespace kelu_client {

std::uint64_t next_image_id() {
    // fetch_add returns the old value, so the first id is 1 and 0 is left to a default ImageRef.
    // Relaxed order is enough, since only uniqueness matters.
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace types {

// Gives the time of day in UTC, with no time zone applied. Second 47,100 of a day is hour 13,
// minute 5, and reads "1:05 PM"; second 0 reads "12:00 AM".
std::string time_text(std::uint64_t timestamp_ns) {
    const std::uint64_t s = timestamp_ns / 1'000'000'000ULL;
    const std::uint64_t d = s % 86'400;
    const std::uint64_t hour = d / 3'600;
    const std::uint64_t minute = (s % 3'600) / 60;
    std::uint64_t hour12 = hour % 12;
    if (hour12 == 0) hour12 = 12;
    return fmt::format("{}:{:02} {}", hour12, minute, d < 43'200 ? "AM" : "PM");
}

// Binary search for the first item later than the timestamp, so equal times keep their order of
// arrival. With times 10, 20, 20, 30 and a new 20, base moves to 2, stays there, and the result is
// 3.
std::size_t insert_position(const RoomItems& items, std::uint64_t timestamp_ns) {
    if (items.empty()) return 0;
    std::size_t size = items.size(), base = 0;
    while (size > 1) {
        const std::size_t half = size / 2, mid = base + half;
        if (items[mid].timestamp_ns <= timestamp_ns) base = mid;
        size -= half;
    }
    return items[base].timestamp_ns <= timestamp_ns ? base + 1 : base;
}

namespace {

void insert_at(RoomItems& items, std::size_t pos, ChatItem item) {
    const bool named = !item.sender.empty();
    // Only a named item can be grouped, so consecutive notices without a sender stay separate.
    item.grouped = named && pos > 0 && items[pos - 1].sender == item.sender;
    auto it = items.insert(items.begin() + static_cast<std::ptrdiff_t>(pos), std::move(item));
    auto next = it + 1;
    // The item after the insertion now has a different predecessor, so its flag is worked out
    // again. insert returns a fresh iterator, as the old ones may be invalid.
    if (named && next != items.end()) next->grouped = next->sender == it->sender;
}

ChatItem make_item(ChatContent content, std::string sender, std::string text, std::uint64_t ts) {
    ChatItem item;
    item.content = std::move(content);
    item.sender = std::move(sender);
    item.text = std::move(text);
    item.time_text = time_text(ts);
    item.timestamp_ns = ts;
    return item;
}

}  // namespace

void insert_chat_item(RoomItems& items, std::string sender, std::string text, std::uint64_t timestamp_ns) {
    // An item without a sender is a notice and goes last whatever its timestamp. The position is
    // worked out before sender is moved from.
    const std::size_t pos = sender.empty() ? items.size() : insert_position(items, timestamp_ns);
    insert_at(items, pos,
              make_item(ChatContent{content::Text{}}, std::move(sender), std::move(text), timestamp_ns));
}

void insert_image_item(RoomItems& items, std::string sender, std::string file_name, SharedBytes data,
                       std::uint64_t timestamp_ns) {
    // Null becomes an empty payload, so the stored item has bytes that can be dereferenced.
    if (!data) data = share_bytes({});
    const std::size_t pos = insert_position(items, timestamp_ns);
    content::Image img{make_image_ref(std::move(data)), std::move(file_name)};
    insert_at(items, pos, make_item(ChatContent{std::move(img)}, std::move(sender), {}, timestamp_ns));
}

void insert_file_item(RoomItems& items, std::string sender, std::string file_name, SharedBytes data,
                      std::uint64_t timestamp_ns) {
    if (!data) data = share_bytes({});
    const std::size_t pos = insert_position(items, timestamp_ns);
    // Read before data is moved into the file content on the next line.
    const std::uint64_t size = data->size();
    content::File file{std::move(data), std::move(file_name), size};
    insert_at(items, pos, make_item(ChatContent{std::move(file)}, std::move(sender), {}, timestamp_ns));
}

std::string message_sender(std::string_view author_name, const base::NodeId& sender) {
    if (!author_name.empty()) return std::string(author_name);
    return kelu_net::gossip::hex_prefix4(sender);
}

MemberEntry::MemberEntry(Members& members, const base::NodeId& id)
    : members_(&members), it_(members.find(id)), id_(id) {}

// Keeps a name that is already there; the argument is used only for a new member. The iterator is
// updated, so a second call finds the same entry.
std::string& MemberEntry::or_insert(std::string name) {
    if (!occupied()) it_ = members_->emplace(id_, std::move(name)).first;
    return it_->second;
}

MemberEntry lookup_member(Members& members, const base::NodeId& id) { return MemberEntry(members, id); }

namespace {

void note_member(Members& members, const base::NodeId& sender, const std::string& author_name) {
    // Without this an empty name would occupy the entry, and a real name arriving later would not
    // replace it.
    if (author_name.empty()) return;
    lookup_member(members, sender).or_insert(author_name);
}

}  // namespace

// Returns false, with both lists untouched, for an event that is not a message; apply_history
// relies on this to skip it.
bool insert_message_event(RoomItems& items, Members& members, const RoomEvent& event) {
    if (const auto* m = std::get_if<RoomEvent::ChatMessage>(&event.value)) {
        note_member(members, m->sender, m->author_name);
        insert_chat_item(items, message_sender(m->author_name, m->sender), m->text, m->timestamp_ns);
        return true;
    }
    if (const auto* m = std::get_if<RoomEvent::ImageMessage>(&event.value)) {
        note_member(members, m->sender, m->author_name);
        insert_image_item(items, message_sender(m->author_name, m->sender), m->file_name, share_bytes(m->data),
                          m->timestamp_ns);
        return true;
    }
    if (const auto* m = std::get_if<RoomEvent::FileMessage>(&event.value)) {
        note_member(members, m->sender, m->author_name);
        insert_file_item(items, message_sender(m->author_name, m->sender), m->file_name, share_bytes(m->data),
                         m->timestamp_ns);
        return true;
    }
    return false;
}

void apply_history(RoomItems& items, Members& members, const std::vector<RoomEvent>& history) {
    // Existing items have to keep their places among the new ones, so each event is inserted
    // singly here.
    if (!items.empty()) {
        items.reserve(items.size() + history.size());
        for (const RoomEvent& e : history) insert_message_event(items, members, e);
        return;
    }
    // Into an empty list, one insert after another is a stable sort by timestamp: every history item
    // has a sender (a name or a short id), so each goes to the upper bound of its timestamp and the
    // grouping flags end as "same sender as the item before". Build the list once, then sort it.
    RoomItems built;
    built.reserve(history.size());
    for (const RoomEvent& e : history) {
        // A scratch list of one item reuses the conversion for live events. Members are noted in
        // history order, before the sort, so the first name in that order wins.
        RoomItems one;
        if (!insert_message_event(one, members, e)) continue;
        built.push_back(std::move(one.front()));
    }
    // A plain sort could swap messages with equal timestamps; the stable one keeps their history
    // order.
    std::stable_sort(built.begin(), built.end(),
                     [](const ChatItem& a, const ChatItem& b) { return a.timestamp_ns < b.timestamp_ns; });
    // Each item was alone in its scratch list and so came out ungrouped; the flags can be set only
    // once the final order is known.
    for (std::size_t i = 0; i < built.size(); ++i)
        built[i].grouped = !built[i].sender.empty() && i > 0 && built[i - 1].sender == built[i].sender;
    items = std::move(built);
}

}  // namespace types
}  // namespace kelu_client
