// Rooms for the handler tests: new rooms added to an App with their keys and topics, and nothing else.
#pragma once

#include <string>
#include <vector>

#include "platform/base/bytes.h"
#include "src/client/app.h"
#include "src/core/room.h"

namespace kelu_test {

// Creates one room per name, appends each to `app.rooms` (key and topic set), and returns them.
inline std::vector<kelu_core::room::CreatedRoom> add_new_rooms(kelu_client::App& app, const std::vector<std::string>& names) {
    std::vector<kelu_core::room::CreatedRoom> out;
    for (const auto& name : names) {
        out.push_back(kelu_core::room::create_room(name));
        kelu_client::RoomState s;
        s.room_public_key = out.back().room.public_key;
        s.topic = out.back().room.topic_id;
        app.rooms.push_back(std::move(s));
    }
    return out;
}

// A new room with its signed version-2 invite (carrying `bootstrap` when given).
struct TestRoom {
    kelu_core::room::CreatedRoom created;
    std::string invite;
};
inline TestRoom test_room(const std::string& name, base::Bytes bootstrap = {}) {
    TestRoom t{kelu_core::room::create_room(name), {}};
    kelu_core::room::RoomInvite inv;
    inv.room_name = name;
    inv.room_key = t.created.room.public_key;
    inv.bootstrap = std::move(bootstrap);
    t.invite = kelu_core::room::encode_invite_v2(inv, t.created.signing_key);
    return t;
}
// The room as the App lists it once joined: name, invite, key and topic.
inline kelu_client::RoomState state_of(const TestRoom& t) {
    kelu_client::RoomState r;
    r.name = t.created.room.name;
    r.invite = t.invite;
    r.room_public_key = t.created.room.public_key;
    r.topic = t.created.room.topic_id;
    return r;
}

}  // namespace kelu_test
