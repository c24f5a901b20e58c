// Rooms for the handler tests: new rooms added to an App with their keys and topics, and nothing else.
#pragma once

#include <string>
#include <vector>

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

}  // namespace kelu_test
