// A room's conversation: the chat items (texts, images, files and system lines) kept in time order
// with their 12-hour time texts and same-sender grouping, the inserts that keep that order, and
// the application of a room's history when the room enters the application.
//
//   RoomItems items;  Members members;
//   types::insert_chat_item(items, "Ada", "hi", ts);      // placed by timestamp, grouping fixed
//   types::insert_chat_item(items, "", "Bob joined", now); // a system line: always appended
//   types::apply_history(items, members, history);         // chat/image/file events only
//
// GUI thread only (the items live in the App). An image insert never decodes: the item keeps the
// bytes and an ImageRef that the views decode when they draw it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "src/client/shared_bytes.h"
#include "src/net/gossip.h"

namespace kelu_client {

using kelu_net::gossip::RoomEvent;

namespace content {
struct Text {};
struct Image {
    ImageRef handle;  // the undecoded image; handle.bytes are the received bytes
    std::string name;
    const base::Bytes& bytes() const { return *handle.bytes; }
};
struct File {
    SharedBytes bytes;
    std::string name;
    std::uint64_t size = 0;  // always bytes->size()
};
}  // namespace content

struct ChatContent {
    using Kind = std::variant<content::Image, content::File, content::Text>;
    Kind value;
};

struct ChatItem {
    ChatContent content;
    std::string sender;  // display name as carried; empty for system lines
    std::string text;    // empty for images and files
    std::string time_text;
    std::uint64_t timestamp_ns = 0;
    bool grouped = false;  // the item before has the same non-empty sender
};

using RoomItems = std::vector<ChatItem>;
// A room's members: node id -> display name.
using Members = std::map<base::NodeId, std::string>;

namespace types {

// "h:mm AM" on the 12-hour clock, UTC, from UNIX nanoseconds.
std::string time_text(std::uint64_t timestamp_ns);

// The index a timestamped insert goes to: after every item whose timestamp is not greater.
std::size_t insert_position(const RoomItems& items, std::uint64_t timestamp_ns);

void insert_chat_item(RoomItems& items, std::string sender, std::string text, std::uint64_t timestamp_ns);
void insert_image_item(RoomItems& items, std::string sender, std::string file_name, SharedBytes data,
                       std::uint64_t timestamp_ns);
void insert_file_item(RoomItems& items, std::string sender, std::string file_name, SharedBytes data,
                      std::uint64_t timestamp_ns);

// The sender text a peer's chat, image or file message is shown under: its author name, or the
// sender's short id (8 hex digits) when the name is empty, so that no peer's message can pass for
// a system line.
std::string message_sender(std::string_view author_name, const base::NodeId& sender);

// A member's entry: the existing one, or a vacant place ready for one insertion.
class MemberEntry {
public:
    MemberEntry(Members& members, const base::NodeId& id);
    bool occupied() const { return it_ != members_->end(); }
    // The held name (occupied only).
    std::string& get() { return it_->second; }
    // The held name, after inserting `name` if the place was vacant.
    std::string& or_insert(std::string name);

private:
    Members* members_;
    Members::iterator it_;
    base::NodeId id_;
};
MemberEntry lookup_member(Members& members, const base::NodeId& id);

// Inserts every chat, image and file event of `history` in list order (other kinds are dropped);
// a message whose author name is not empty adds its sender to `members` unless already there.
void apply_history(RoomItems& items, Members& members, const std::vector<RoomEvent>& history);

// The live handler's insert of one chat, image or file event (the same steps as the history's);
// false for any other kind.
bool insert_message_event(RoomItems& items, Members& members, const RoomEvent& event);

}  // namespace types
}  // namespace kelu_client
