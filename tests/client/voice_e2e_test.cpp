// Voice between two clients: each an App in a GUI run without a window (its messages, tasks and
// subscriptions as in the program), with its own node on loopback and a real audio engine on
// SDL's dummy driver, which captures silence in real time, so an unmuted engine sends a packet
// every 20 ms. The clients share a room; the voice announcements that gossip would carry are
// handed to them as room events.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk_audio.h"
#include "loopback_node.h"
#include "persistence_fixture.h"
#include "platform/gui/program.h"
#include "platform/gui/run.h"
#include "platform/gui/runtime.h"
#include "platform/rt/rt.h"
#include "wake_backend.h"
#include "room_fixture.h"
#include "src/client/app.h"
#include "src/client/handlers.h"
#include "src/client/voice.h"
#include "src/client/voice_session.h"
#include "src/net/endpoint_addr.h"
#include "src/net/iroh_transport.h"
#include "voice_view.h"

namespace {

using namespace std::chrono_literals;
using namespace kelu_client;
using kelu_test::StorageTest;
namespace it = kelu_net::iroh_transport;
namespace kv = kelu_net::voice;

using Backend = kelu_test::WakeBackend;

struct Client : gui::Program<Message> {
    LaunchOptions options;
    std::optional<App> app;
    std::unique_ptr<gui::Runtime<Message>> core;

    Task init() override {
        auto [a, start] = App::create(options, kelu_test::bind_loopback);
        app.emplace(std::move(a));
        return std::move(start);
    }
    Task update(Message m) override { return app->update(std::move(m)); }
    gui::Element view() const override { return app->view(); }
    std::string title() const override { return app->title(); }
    Subscription subscription() const override { return app->subscription(); }
    void on_exit() override { app.reset(); }

    base::NodeId id() const { return app->transport->node_id(); }
    std::shared_ptr<kv::FanoutShared> fanout() const {
        auto s = app->voice_sessions.find(app->rooms.at(0).topic);
        return s == app->voice_sessions.end() ? nullptr : s->second->fanout.shared;
    }
};

using kelu_test::LinkView;

class VoiceBetweenClients : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        REQUIRE_DISK_AUDIO(*data_dir() / "audio");
        gui::detail::set_current_executor(rt_.executor());
        for (std::uint8_t i = 0; i < 2; ++i) {
            auto& c = clients_[i];
            c.options = {std::uint8_t(4 + i), *data_dir() / std::to_string(i), std::nullopt};
            c.core = std::make_unique<gui::Runtime<Message>>(c, backend_, rt_.executor());
            c.core->start(c.init());
            c.core->update_subscriptions();
        }
        ASSERT_TRUE(pump([&] { return a().app->transport && b().app->transport; }));
        // each knows the other's address, and both are in one room that lists the other
        const auto topic = kelu_test::test_room("voice");
        for (auto [me, other] : {std::pair{&a(), &b()}, std::pair{&b(), &a()}}) {
            kelu_test::learn_address(*me->app->transport, *other->app->transport);
            RoomState room = kelu_test::state_of(topic);
            room.peer_ids = {other->id()};
            room.peer_relay_urls = {""};
            room.online = {other->id()};
            me->app->rooms.push_back(std::move(room));
            me->app->selected_room = 0;
        }
    }
    void TearDown() override {
        for (auto& c : clients_) {
            if (!c.core) continue;
            c.core->shutdown();
            std::optional<Transport> node = c.app->transport;
            c.on_exit();
            c.core.reset();
            if (node) rt::block_on(rt_, it::shutdown(*node));
        }
        VoiceSession::wait_until_stopped(5s);
        gui::detail::set_current_executor(std::nullopt);
        rt_.shutdown();
        StorageTest::TearDown();
    }

    Client& a() { return clients_[0]; }
    Client& b() { return clients_[1]; }

    bool pump(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
        return backend_.pump_until([&] { for (auto& c : clients_) c.core->process(); }, pred, limit);
    }

    // `who`'s link to the other client (nothing while `who` has no session).
    LinkView link(Client& who) {
        auto shared = who.fanout();
        if (!shared) return {};
        Client& other = &who == &a() ? b() : a();
        return rt::block_on(rt_, kelu_test::read_link(shared, other.id()));
    }
    std::uint64_t frames(Client& who) {
        auto v = link(who);
        return v.counts ? v.counts->frames.load() : 0;
    }

    // Tells `who` that the other client joined the room's voice channel, as its announcement would.
    void heard_voice_join(Client& who, Client& joiner) {
        who.core->queue(
            msg::RoomEventMsg{std::make_shared<const RoomEvent>(RoomEvent{RoomEvent::VoiceJoined{joiner.id(), "peer"}}),
                              who.app->rooms[0].topic});
    }

    std::string describe() {
        std::string out;
        for (Client* c : {&a(), &b()}) {
            auto v = link(*c);
            out += fmt::format("[present {} live {} outbound {} links {} sessions {} participants {}] ",
                               v.connection.has_value(), v.live, v.outbound, v.links, c->app->voice_sessions.size(),
                               c->app->rooms[0].voice_participants.size());
        }
        for (const auto& r : capture_->records())
            if (r.target.find("voice") != std::string::npos || r.target.find("network") != std::string::npos)
                out += "\n" + r.target + ": " + r.message;
        return out;
    }

    rt::Runtime rt_{4};
    Backend backend_;
    Client clients_[2];
};

TEST_F(VoiceBetweenClients, AJoinGivesOneLinkEachWayMutedSendsNothingAndVolumesGoLive) {
    // A mutes before joining, then joins alone
    a().core->queue(msg::ToggleMute{});
    a().core->queue(msg::JoinVoice{});
    ASSERT_TRUE(pump([&] { return a().fanout() != nullptr; }));
    // B hears A's announcement, joins and dials A
    heard_voice_join(b(), a());
    b().core->queue(msg::JoinVoice{});
    ASSERT_TRUE(pump([&] { return link(a()).live && link(b()).live; }));
    EXPECT_EQ(link(a()).links, 1u);
    EXPECT_EQ(link(b()).links, 1u);
    EXPECT_FALSE(link(a()).outbound) << "A accepted";
    EXPECT_TRUE(link(b()).outbound) << "B dialled";
    EXPECT_TRUE(a().app->rooms[0].voice_participants.count(b().id())) << "the caller is a participant";

    // half a second of B's voice reaches A; nothing of the muted A reaches B
    ASSERT_TRUE(pump([&] { return frames(a()) >= 25; }));
    EXPECT_EQ(frames(b()), 0u);
    a().core->queue(msg::ToggleMute{});
    ASSERT_TRUE(pump([&] { return frames(b()) >= 5; })) << "unmuted, A is heard";

    // a volume change reaches A's live link to B
    a().core->queue(msg::PeerVolumeChanged{b().id(), 0.35f});
    ASSERT_TRUE(pump([&] { return link(a()).volume == 0.35f; }));
    EXPECT_EQ(link(b()).volume, 0.8f);

    // A leaves: B's link ends, B's tick dials A again, and A, out of voice, turns the call away
    logging::Capture cap;
    a().core->queue(msg::LeaveVoice{});
    ASSERT_TRUE(pump(
        [&] { return !cap.find("incoming voice connection from unknown peer", voice::kVoiceTarget).empty(); }, 30s));
    EXPECT_FALSE(cap.find("dead voice link detected, attempting reconnection", network::kNetworkTarget).empty());
}

TEST_F(VoiceBetweenClients, BothDiallingAtOnceEndOnOneConnection) {
    heard_voice_join(a(), b());
    heard_voice_join(b(), a());
    ASSERT_TRUE(pump([&] {
        return a().app->rooms[0].voice_participants.size() == 1 && b().app->rooms[0].voice_participants.size() == 1;
    }));
    a().core->queue(msg::JoinVoice{});
    b().core->queue(msg::JoinVoice{});
    // both keep the connection the smaller id dialled, and hear each other on it
    const bool a_small = a().id() < b().id();
    auto settled = [&] {
        auto la = link(a()), lb = link(b());
        return la.live && lb.live && la.outbound == a_small && lb.outbound == !a_small && la.links == 1 &&
               lb.links == 1;
    };
    ASSERT_TRUE(pump(settled)) << describe();
    ASSERT_TRUE(pump([&] { return frames(a()) >= 25 && frames(b()) >= 25; }));
    EXPECT_TRUE(settled()) << "still the same single link on both";
}

}  // namespace
