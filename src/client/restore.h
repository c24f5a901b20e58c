// Restoring one saved room once the node runs: the saved peers made reachable, the room's topic
// joined, its document opened, its chat room and document room started, and three background
// tasks left behind (document syncs with the saved peers, re-joins of the room's peers, the Join
// announcement).
//
//   RestoreInputs in = restore_inputs(saved, display_name, node, index, identity.signing_key);
//   Task t = Task::perform(restore_rooms(std::move(in), RestoreDeps{}), restore_message);
//
// The restore runs on the asynchronous runtime; the background tasks are detached tasks on it
// that keep their handles until they end. Log records go to kelu_client::app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/rt/task.h"
#include "platform/rt/time.h"
#include "src/client/message.h"
#include "src/client/persistence.h"

namespace kelu_client::app {

struct RestoreInputs {
    std::string invite;
    std::vector<base::NodeId> peer_ids;      // saved ids that decode to 32 bytes, in saved order
    std::vector<std::string> relay_urls;     // as many as peer_ids; entry i belongs to peer i
    std::string display_name;
    Transport transport;
    std::uint64_t index = 0;                 // position in the saved list
    std::shared_ptr<const crypto::SigningKey> node_key;
    std::optional<crypto::Seed> room_secret_key;
    std::uint64_t app_number = 0;            // App::number, carried into the result
};

// The waits of a restore, replaceable in tests.
struct RestoreDeps {
    std::function<rt::Task<void>(rt::Duration)> sleep;                   // default: the runtime's timer
    std::function<rt::Task<NodeAddress>(Transport)> wait_for_relay;     // default: the node's relay wait
    std::chrono::seconds spacing{2};                                     // room n > 0 sleeps n × spacing
    std::vector<std::chrono::seconds> join_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4), std::chrono::seconds(8),
                                                  std::chrono::seconds(15)};
    std::chrono::seconds sync_interval{15};
    int sync_attempts = 4;
};

// The inputs of one saved room: peer ids kept when they hex-decode to 32 bytes, relay URLs padded
// or cut to match, the secret key when it decodes to 32 bytes.
RestoreInputs restore_inputs(const persistence::SavedRoom& saved, std::string display_name, Transport transport,
                             std::uint64_t index, std::shared_ptr<const crypto::SigningKey> node_key);

// Restores one room; a failure is its text ("bad saved invite: {}" or the node's error text).
rt::Task<tl::expected<RestoredRoom, std::string>> restore_rooms(RestoreInputs in, RestoreDeps deps);

// Message::RoomRestored or Message::RoomRestoreFailed.
Message restore_message(tl::expected<RestoredRoom, std::string> r);

// The background tasks (detached by the restore; exposed for tests).
rt::Task<void> doc_sync_retry(std::vector<NodeAddress> bare, RoomHandle room, RestoreDeps deps);
rt::Task<void> join_peers_retry(std::string room_name, std::vector<base::NodeId> peers, ::gossip::Sender sender,
                                RestoreDeps deps);
rt::Task<void> announce_restored_room(std::string display_name, RoomHandle room);

}  // namespace kelu_client::app
