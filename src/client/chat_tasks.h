// The conversation's network work: the task that sends a chat message, the room notices (leave,
// typing, member removed, rename, voice joined and left), the owner's member list after a removal,
// and the small helpers the chat arms share with them.
//
//   return chat::send_message_task(room, text, app.display_name, own_id, room->topic());
//   chat::spawn_typing_notice(app.display_name, room);         // detached, reports nothing
//   return chat::kick_member_task(room, *state.room_secret_key, kept_members);   // ends in Tick
//
// Threads: the handlers make the tasks on the GUI thread; the tasks run on the asynchronous
// runtime and touch no App state: each owns copies of its texts, ids and one room reference, which
// keeps the room's document and chat room alive until the task is done (also after the room left
// the App). No notice is written to the room document, retried, timed out or logged; a failed
// notice is dropped. Cancellation: dropping a task before it ran sends nothing further.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/rt/task.h"
#include "src/client/app.h"
#include "src/core/room.h"

namespace kelu_client::chat {

// The user's own node id: the first 32 bytes of the identity's public key (zero-filled), all zero
// without identity.
base::NodeId own_node_id(const App& app);

// The room's Ed25519 signing key from its 32-byte secret (seed); wiped when it goes out of scope.
crypto::SigningKey room_signing_key(const crypto::Seed& secret);

// Whether a link from a message may be handed to the desktop: it parses as an absolute http or
// https URL and holds no control character (C0, DEL or C1).
bool link_may_open(std::string_view link);

// Writes the text to the standard clipboard; no message comes back.
Task clipboard_write_task(std::string text);

// Sends one chat message: takes a unique timestamp when it runs, seals the message, writes it to
// the room document and broadcasts it (doc_room::write_message). Success:
// Message::RoomEventMsg with the chat event (sender = `own_id`, the text and author as given) and
// `topic`, by which the message enters the sender's own list; failure: Message::NetError with the
// error's display text (nothing broadcast when the document write failed).
Task send_message_task(RoomHandle room, std::string text, std::string author_name, base::NodeId own_id,
                       TopicId topic);

// ---- notices -----------------------------------------------------------------------------------

// Detached on the runtime, ending without a message.
rt::Task<void> gossip_send_task(RoomHandle room);                        // the user left the room
rt::Task<void> typing_notice_task(std::string name, RoomHandle room);   // the user is typing
void spawn_leave_notice(RoomHandle room);
void spawn_typing_notice(std::string name, RoomHandle room);

// The owner's member list after removing a member, built from what the room knows: room id = the
// topic, the kept members (node id, name) with the join time the room's live list holds for them
// (now for one it does not hold), signed with the room key. Its version is one above the known
// list's, and at least `now_seconds` (Unix seconds): the known list starts afresh when the owner's
// program restarts, while members keep the higher version they accepted before, and refuse any
// list that is not newer.
kelu_core::room::MemberList kick_list(const kelu_core::room::MemberList& known, const Members& kept,
                                      const TopicId& topic, const crypto::SigningKey& room_key,
                                      std::uint64_t now_seconds = app::unix_seconds_now());

// Under the room's live member-list lock: builds kick_list from the live list and `kept`, makes it
// the room's live list (so the owner's next list counts from it), then broadcasts it as the member
// list update. Ends in Message::Tick whatever the broadcast did. The secret is wiped when done.
Task kick_member_task(RoomHandle room, crypto::Seed room_secret, Members kept);
// Broadcasts the room's new name; ends in Message::Tick whatever the broadcast did.
Task rename_room_task(std::string name, RoomHandle room);

}  // namespace kelu_client::chat
