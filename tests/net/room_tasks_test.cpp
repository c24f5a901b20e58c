// The room's tasks and operations on real loopback nodes, watched from a bare peer: a node that
// subscribes to the room's topic without a room of its own and sees exactly what goes out on it.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/room_fixture.h"
#include "net/room_net.h"
#include "platform/log/log.h"

namespace {

using namespace room_net;
using kelu_net::gossip::ChatRoom;
using kelu_net::gossip::hex_prefix4;
using kelu_net::gossip::open_envelope;
using kelu_net::gossip::ReceiveConfig;
using kelu_net::gossip::ReceiveLoopInputs;
using kelu_net::gossip::StartedChatRoom;
namespace gossip = kelu_net::gossip;
namespace doc_room = kelu_net::doc_room;

// What a bare subscription saw.
struct TopicLog {
    // Guards both vectors: read_topic appends from a runtime thread while the test reads.
    std::mutex mu;
    std::condition_variable cv;
    // Envelopes are kept as they arrived and opened only on request, so tests can also check raw
    // bytes and sizes.
    std::vector<::gossip::Received> received;
    std::vector<base::NodeId> up;

    // The predicate runs with `mu` held, so it must use payloads_locked; calling payloads there
    // would lock the same non-recursive mutex twice. Returns false when the limit passes first.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return pred(*this); });
    }

    // The opened payloads of what was received, in order, leaving out address exchanges when asked.
    std::vector<RoomPayload> payloads(const kelu_core::room::RoomKey& key, bool with_addr = false) {
        std::lock_guard lk(mu);
        return payloads_locked(key, with_addr);
    }
    // The caller must hold `mu`. The result can be shorter than `received`, because envelopes the
    // key does not open and, by default, address exchanges are left out.
    std::vector<RoomPayload> payloads_locked(const kelu_core::room::RoomKey& key, bool with_addr = false) const {
        std::vector<RoomPayload> out;
        for (const auto& r : received) {
            auto opened = open_envelope(r.content, key);
            if (!opened) continue;
            // A chat room broadcasts its address by itself when a neighbour appears and repeats it
            // later, so these would land at unpredictable places among the payloads a test sends.
            if (!with_addr && std::holds_alternative<RoomPayload::AddrExchange>(opened->payload.value)) continue;
            out.push_back(std::move(opened->payload));
        }
        return out;
    }
};

// Runs until the subscription ends or its handle aborts it. Both parameters are taken by value, so
// the coroutine frame keeps the receiver and the log alive after the caller has returned.
rt::Task<void> read_topic(::gossip::Receiver rx, std::shared_ptr<TopicLog> log) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        if (!*item) continue;
        {
            // The lock covers only the append; it is released before the notify and is never held
            // across a co_await.
            std::lock_guard lk(log->mu);
            if (auto* r = std::get_if<::gossip::Received>(&**item)) log->received.push_back(std::move(*r));
            // NeighborDown is not recorded, so a non-empty `up` means a link was seen at some
            // time, not that it still exists.
            if (auto* u = std::get_if<::gossip::NeighborUp>(&**item)) log->up.push_back(u->node);
        }
        log->cv.notify_all();
    }
}

// Fixture for one room seen from two sides: `x_` runs the code under test and `y_` only listens on
// the topic. Tests drive `x_`, wait on `seen_` for what reached the wire, then compare the opened
// payloads. `watcher_sender_` lets a test speak as the bare peer.
class RoomTasks : public RoomNet {
protected:
    // Runs before ~RoomNet stops the nodes, so the room handle is dropped and the watcher task
    // aborted while their nodes still exist.
    ~RoomTasks() override {
        chat_.room.reset();
        watcher_ = {};
    }

    // A bare subscription on `peer` to the room's topic through `via`.
    std::shared_ptr<TopicLog> watch(Node& peer, Node& via) {
        // subscribe below is given only an id, so the address needed to dial `via` has to be in
        // the peer's address book first.
        peer.t->address_book()->insert(kelu_net::to_endpoint_addr(via.record()));
        auto sub = run(peer.t->gossip().subscribe(room_.topic(), {via.id()})).value();
        watcher_sender_ = sub.sender;
        auto log = std::make_shared<TopicLog>();
        // AbortOnDrop ties the reader to `watcher_`: clearing that handle ends the task even
        // though the subscription is still open.
        watcher_ = rt::spawn(rt_.executor(), read_topic(std::move(sub.receiver), log), rt::AbortOnDrop::Yes);
        return log;
    }

    ::gossip::Sender subscribe(Node& n) { return subscribe_with_receiver(n).sender; }
    ::gossip::Subscription subscribe_with_receiver(Node& n) { return run(n.t->gossip().subscribe(room_.topic(), {})).value(); }

    // A chat room on `n` (started on the runtime, as the room tasks start it).
    StartedChatRoom start_chat(Node& n) {
        auto sub = subscribe_with_receiver(n);
        // start_chat_room is an ordinary call, so it is wrapped in a coroutine to be executed on
        // the runtime. Capturing by reference works because run blocks here while `sub`, `n` and
        // `body` are all still in scope.
        auto body = [&]() -> rt::Task<StartedChatRoom> {
            co_return gossip::start_chat_room(room_.topic(), sub.sender, std::move(sub.receiver), room_.room_key(),
                                              room_.public_key(), kelu_core::room::new_member_list(room_.topic()),
                                              n.key, n.ep());
        };
        return run(body());
    }

    // `x` with a chat room, `y` a bare watcher linked to it.
    void chat_and_watcher() {
        x_ = &node();
        y_ = &node();
        // The chat room has to be on the topic before the watcher, which joins through `x_`.
        chat_ = start_chat(*x_);
        seen_ = watch(*y_, *x_);
        // Without this wait a test could broadcast before the link exists and the watcher would
        // miss the payload. A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(seen_->wait([](auto& l) { return !l.up.empty(); }));
    }

    TestRoom room_;
    // Both pointers are borrowed from the base fixture's `nodes_`, which owns the nodes and stops
    // them.
    Node* x_ = nullptr;
    Node* y_ = nullptr;
    StartedChatRoom chat_;
    std::shared_ptr<TopicLog> seen_;
    std::optional<::gossip::Sender> watcher_sender_;
    rt::JoinHandle<void> watcher_;
};

TEST_F(RoomTasks, EachSendOperationBroadcastsItsOnePayloadSealedByTheNode) {
    chat_and_watcher();
    const ChatRoom& room = *chat_.room;
    auto list = kelu_core::room::new_member_list(room_.topic());
    list.members.push_back({x_->id(), "Ada", 7});
    // Signed only after the member is added, since the signature has to match the final contents.
    kelu_core::room::sign_member_list(list, room_.owner());

    ASSERT_TRUE(run(gossip::announce_join(room, "Ada")));
    // An empty name is still announced, as a Join carrying "".
    ASSERT_TRUE(run(gossip::announce_join(room, "")));
    ASSERT_TRUE(run(gossip::send_typing(room, "Ada")));
    ASSERT_TRUE(run(gossip::announce_rename(room, "New name")));
    ASSERT_TRUE(run(gossip::send_member_list(room, list)));
    ASSERT_TRUE(run(gossip::announce_voice_joined(room, "Ada")));
    ASSERT_TRUE(run(gossip::announce_voice_left(room)));
    ASSERT_TRUE(run(gossip::announce_leave(room)));

    // Listed in sending order; the comparison below fails on a missing, repeated, reordered or
    // extra payload.
    const std::vector<RoomPayload> expected = {
        {RoomPayload::Join{"Ada"}},
        {RoomPayload::Join{""}},
        {RoomPayload::Typing{"Ada"}},
        {RoomPayload::RoomRenamed{"New name"}},
        {RoomPayload::MemberListUpdate{kelu_core::room::encode_member_list(list)}},
        {RoomPayload::VoiceJoined{"Ada"}},
        {RoomPayload::VoiceLeft{}},
        {RoomPayload::Leave{}},
    };
    // Waiting for at least the expected number lets a surplus payload through to the exact
    // comparison, which then reports it.
    ASSERT_TRUE(seen_->wait([&](auto& l) { return l.payloads_locked(room_.room_key()).size() >= expected.size(); }));
    EXPECT_EQ(seen_->payloads(room_.room_key()), expected);
    // Taken only after payloads, which locks `mu` itself. It is needed because the reader task may
    // still be appending.
    std::lock_guard lk(seen_->mu);
    // Goes over the raw envelopes, so address exchanges are checked too: everything on the topic
    // must be signed as `x_`.
    for (const auto& r : seen_->received) EXPECT_EQ(open_envelope(r.content, room_.room_key())->sender, x_->id());
    // A Leave envelope carries the 4-byte payload: 152 + 4 bytes.
    EXPECT_EQ(seen_->received.back().content.size(), 156u);
}

TEST_F(RoomTasks, BroadcastRefusedByTheOverlayIsANodeErrorAndTheRoomStaysUsable) {
    chat_and_watcher();
    // 2 << 20 is 2097152, so this is one byte over the limit. broadcast takes finished bytes and
    // does not need them to be a valid envelope.
    auto refused = run(gossip::broadcast(*chat_.room, base::Bytes((2u << 20) + 1, 0)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "iroh error: message of 2097153 bytes exceeds the maximum of 2097152 bytes");
    ASSERT_TRUE(run(gossip::send_typing(*chat_.room, "still")));
    ASSERT_TRUE(seen_->wait([&](auto& l) { return !l.payloads_locked(room_.room_key()).empty(); }));
    EXPECT_EQ(seen_->payloads(room_.room_key()).front(), RoomPayload{RoomPayload::Typing{"still"}});
}

TEST_F(RoomTasks, NeighbourUpIsReportedJoinedAndAnsweredWithTheAddressThreeTimes) {
    x_ = &node();
    y_ = &node();
    // The loop started by hand, with short pauses between the address broadcasts.
    auto sub = subscribe_with_receiver(*x_);
    // The test makes the channel, member list and token that start_chat_room would otherwise hide,
    // so that it can read the loop's events, inspect the list and cancel the loop.
    auto [events_tx, events] = rt::broadcast::channel<RoomEvent>(gossip::kEventChannelSlots);
    auto members = std::make_shared<gossip::SharedMemberList>();
    members->list = kelu_core::room::new_member_list(room_.topic());
    rt::CancellationToken cancel;
    auto key = std::make_shared<const crypto::SigningKey>(x_->key);
    // The closing 20ms is the pause between address broadcasts; it keeps the wait for all three
    // short.
    ReceiveLoopInputs in{std::move(sub.receiver),
                         sub.sender,
                         events_tx,
                         members,
                         ReceiveConfig{room_.topic(), room_.room_key(), room_.public_key(), key, true},
                         x_->ep(),
                         cancel,
                         20ms};
    // Starts before the loop is spawned, so that none of its lines can be missed.
    logging::Capture cap;
    auto loop = rt::spawn(rt_.executor(), gossip::receive_loop(std::move(in)));

    seen_ = watch(*y_, *x_);
    // Address exchanges are exactly what is being counted here, hence with_addr is true.
    ASSERT_TRUE(seen_->wait([&](auto& l) { return l.payloads_locked(room_.room_key(), true).size() >= 3; }));
    for (const auto& p : seen_->payloads(room_.room_key(), true)) {
        const auto* a = std::get_if<RoomPayload::AddrExchange>(&p.value);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(kelu_net::decode_endpoint_addr(a->endpoint_addr)->id, x_->id());
    }
    // Events are read in the order sent, so this also shows that nothing was reported before the
    // neighbour.
    auto first = run(events.recv());
    ASSERT_TRUE(first.is_value());
    EXPECT_EQ(first.value(), RoomEvent{RoomEvent::NeighborUp{{y_->id()}}});

    // A Join from the peer goes into the shared list, with its two events in order.
    const auto join = kelu_net::gossip::seal_message_inner(RoomPayload{RoomPayload::Join{"Yan"}}, y_->key, room_.room_key());
    // The Join is sealed with y_'s key and sent as raw bytes, since `y_` has no chat room to send
    // it through.
    ASSERT_TRUE(run(watcher_sender_->broadcast(*join)));
    auto joined = run(events.recv());
    auto updated = run(events.recv());
    ASSERT_TRUE(joined.is_value() && updated.is_value());
    EXPECT_EQ(joined.value(), RoomEvent{RoomEvent::MemberJoined{"Yan"}});
    {
        // The loop shares this list, so the test takes the same lock. It is an asynchronous mutex,
        // so run waits for it, and the guard holds it until the block ends.
        auto guard = run(members->mutex.lock());
        ASSERT_EQ(members->list.members.size(), 1u);
        EXPECT_EQ(members->list.members[0].node_id, y_->id());
        // The event carries the complete list as it stands after the join, not just the new
        // member.
        EXPECT_EQ(updated.value(), RoomEvent{RoomEvent::MembersUpdated{members->list}});
    }

    // The loop was spawned without AbortOnDrop, so the test ends it through the token and joins it
    // before looking at the log.
    cancel.cancel();
    auto ended = run(loop.join());
    ASSERT_TRUE(ended.is_ok());
    // A cancelled loop returns true.
    EXPECT_TRUE(ended.value());
    auto recs = cap.find("receive_loop cancelled", gossip::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(room_test::field(recs[0], "topic"), hex_prefix4(room_.topic()));
    EXPECT_EQ(cap.find("broadcast fresh addr exchange on neighbor up", gossip::kLogTarget).size(), 1u);
    // Exactly three: the announcement and its two retries (the peer sent no exchange to answer).
    EXPECT_EQ(seen_->payloads(room_.room_key(), true).size(), 3u);
}

TEST_F(RoomTasks, CancelledRetryTaskEndsAtOnceWithoutSending) {
    chat_and_watcher();
    rt::CancellationToken cancel;
    auto retry = rt::spawn(rt_.executor(),
                           gossip::retry_addr_exchange(chat_.room->topic_sender(), x_->ep(), chat_.room->node_key(),
                                                       room_.room_key(), cancel, 1h));
    // With a pause of an hour and a join limit of five seconds, only the cancellation can end the
    // task in time.
    cancel.cancel();
    EXPECT_TRUE(run(retry.join(), 5s).is_ok());
}

// ---- the document writer ----

TEST_F(RoomTasks, WrittenMessageIsStoredUnderItsKeyAndBroadcastByteForByte) {
    chat_and_watcher();
    // Starts once the link is up, and the two records expected at the end also cover opening the
    // document: open must log nothing under this target.
    logging::Capture cap;
    auto doc = run(x_->docs().create()).value();
    const auto author = run(x_->docs().author_default()).value();
    auto opened = run(doc_room::open(doc, author, x_->blobs(), chat_.room, std::move(chat_.events),
                                     x_->t->address_book()));
    ASSERT_TRUE(opened);
    std::shared_ptr<const DocRoom> room = opened->room;

    const std::uint64_t ts = 1'700'000'000'123'456'789;
    auto event = run(doc_room::write_message(room, RoomPayload::ChatMessage{"hello", ts, "Ada"}));
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (RoomEvent{RoomEvent::ChatMessage{x_->id(), "Ada", "hello", ts}}));

    // The key is built from the timestamp and the sender's id, so the test can work it out without
    // asking the document.
    const std::string key = doc_room::message_key(ts, x_->id());
    ASSERT_TRUE(seen_->wait([&](auto& l) { return !l.payloads_locked(room_.room_key()).empty(); }));
    // The raw envelope is kept, not just its payload, because the final check compares bytes.
    base::Bytes broadcast_bytes;
    {
        std::lock_guard lk(seen_->mu);
        for (const auto& r : seen_->received) {
            auto o = open_envelope(r.content, room_.room_key());
            if (o && std::holds_alternative<RoomPayload::ChatMessage>(o->payload.value)) broadcast_bytes = r.content;
        }
    }
    docs::Query q;
    // The whole key serves as the prefix, so exactly one row may match.
    q.key_prefix = base::Bytes(key.begin(), key.end());
    auto rows = run(doc.get_many(q)).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.author, author);
    // The entry holds only a content hash; the bytes come from the blob store. Equality means that
    // a member reading the document and one listening on the topic get the identical envelope.
    EXPECT_EQ(run(x_->blobs().read_to_bytes(rows[0].entry.record.content_hash)).value(), broadcast_bytes);

    auto recs = room_test::records_of(cap, doc_room::kLogTarget);
    // The order of the two records shows that the message is stored before it is broadcast.
    ASSERT_EQ(recs.size(), 2u);
    room_test::expect_record(recs[0], logging::Level::Debug, doc_room::kLogTarget, "message written to iroh-doc (key=" + key + ")");
    room_test::expect_record(recs[1], logging::Level::Debug, doc_room::kLogTarget,
                             "gossip broadcast ok for key=" + key);
}

TEST_F(RoomTasks, FailedBroadcastOfAStoredMessageIsOnlyAWarningNamingItsKind) {
    chat_and_watcher();
    auto doc = run(x_->docs().create()).value();
    auto opened = run(doc_room::open(doc, run(x_->docs().author_default()).value(), x_->blobs(), chat_.room,
                                     std::move(chat_.events), x_->t->address_book()));
    ASSERT_TRUE(opened);
    logging::Capture cap;
    // Larger than the overlay carries, small enough for the document.
    RoomPayload::Image image{base::Bytes(3u << 20, 0x5a), "big.png", "image/png", 11, "Ada"};
    // Succeeds although the broadcast fails: once the entry is stored the message counts as
    // written, and the event still carries the full image.
    auto event = run(doc_room::write_message(opened->room, image));
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<RoomEvent::ImageMessage>(event->value).data.size(), 3u << 20);
    // Timestamp 12 instead of 11 gives the file a key of its own, so both entries exist at the
    // end.
    RoomPayload::File file{base::Bytes(3u << 20, 1), "big.bin", 3u << 20, std::nullopt, 12, "Ada"};
    ASSERT_TRUE(run(doc_room::write_message(opened->room, file)));

    auto recs = room_test::records_of(cap, doc_room::kLogTarget);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, logging::Level::Warn);
    // rfind with position 0 is a starts-with test. The prefix stops before the size, which
    // includes the envelope's overhead.
    EXPECT_EQ(recs[0].message.rfind("image gossip broadcast FAILED for key=" + doc_room::message_key(11, x_->id()) +
                                        ": iroh error: message of ",
                                    0),
              0u)
        << recs[0].message;
    EXPECT_EQ(recs[1].message.rfind("file gossip broadcast FAILED for key=" + doc_room::message_key(12, x_->id()), 0), 0u)
        << recs[1].message;
    // An empty query matches the whole document, so two rows means that both messages were stored
    // and nothing else was.
    auto rows = run(doc.get_many(docs::Query{})).value();
    EXPECT_EQ(rows.size(), 2u);
}

TEST_F(RoomTasks, MessageThatCannotBeStoredIsNotBroadcast) {
    chat_and_watcher();
    // A document this node may only read.
    auto other = crypto::SigningKey::generate();
    // Importing with only the other key's public half gives read access: the document opens
    // normally and the failure comes at the write.
    auto doc = run(x_->docs().import(docs::Capability::read(other.public_key()))).value();
    auto opened = run(doc_room::open(doc, run(x_->docs().author_default()).value(), x_->blobs(), chat_.room,
                                     std::move(chat_.events), x_->t->address_book()));
    ASSERT_TRUE(opened);
    auto failed = run(doc_room::write_message(opened->room, RoomPayload::ChatMessage{"lost", 5, "Ada"}));
    // The error reaches the caller here, unlike a failed broadcast, which only logs a warning.
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()),
              "iroh error: doc set_bytes failed: document is read-only: " + crypto::hex_encode(other.public_key()));
    // What goes out next is the first thing the peer sees.
    ASSERT_TRUE(run(doc_room::send_typing(*opened->room, "Ada")));
    ASSERT_TRUE(seen_->wait([&](auto& l) { return !l.payloads_locked(room_.room_key()).empty(); }));
    EXPECT_EQ(seen_->payloads(room_.room_key()).front(), RoomPayload{RoomPayload::Typing{"Ada"}});
}

// ---- opening ----

TEST_F(RoomTasks, HistoryHoldsTheStoredMessagesOfEveryoneOldestFirstAndNothingElse) {
    x_ = &node();
    auto doc = run(x_->docs().create()).value();
    const auto author = run(x_->docs().author_default()).value();
    // Used only for the keys of `bob` and `carol`. The envelopes below are sealed with room_'s
    // key, not with that of the fixture's own room.
    room_test::RoomFixture others;
    // All entries are written with x_'s document author, whoever signed the envelope inside. An
    // ASSERT that fails here leaves only the lambda.
    auto put = [&](std::string key, base::Bytes value) {
        ASSERT_TRUE(run(doc.set_bytes(author, base::Bytes(key.begin(), key.end()), std::move(value))));
    };
    auto seal = [&](RoomPayload p, const crypto::SigningKey& by) {
        return gossip::seal_message_inner(std::move(p), by, room_.room_key()).value();
    };
    // Stored as 30, 10, 20, so the expected order cannot come from the order of insertion.
    put(doc_room::message_key(30, others.bob_id()), seal({RoomPayload::ChatMessage{"third", 30, "Bob"}}, *others.bob));
    put(doc_room::message_key(10, x_->id()), seal({RoomPayload::ChatMessage{"first (own)", 10, "Me"}}, x_->key));
    put(doc_room::message_key(20, others.carol_id()),
        seal({RoomPayload::Image{{1, 2, 3}, "a.png", "image/png", 20, "Carol"}}, *others.carol));
    // This and the next two entries must be left out, each for a different reason: a key outside
    // the message prefix, a valid envelope whose payload is not a message, and bytes that are no
    // envelope at all.
    put("note/1", seal({RoomPayload::ChatMessage{"not a message entry", 1, "Bob"}}, *others.bob));
    put(doc_room::message_key(40, others.bob_id()), seal({RoomPayload::Join{"Bob"}}, *others.bob));
    put(doc_room::message_key(50, others.bob_id()), base::Bytes{1, 2, 3});
    // The payload says 60, the latest time of all, yet the entry is expected first: history
    // follows the order of the keys, not the timestamps inside.
    put("msg/", seal({RoomPayload::ChatMessage{"odd key", 60, "Bob"}}, *others.bob));

    auto chat = start_chat(*x_);
    logging::Capture cap;
    auto opened = run(doc_room::open(doc, author, x_->blobs(), chat.room, std::move(chat.events), x_->t->address_book()));
    ASSERT_TRUE(opened);
    std::vector<std::string> texts;
    for (const auto& e : opened->history) {
        if (const auto* c = std::get_if<RoomEvent::ChatMessage>(&e.value)) texts.push_back(c->text);
        if (const auto* i = std::get_if<RoomEvent::ImageMessage>(&e.value)) texts.push_back(i->file_name);
    }
    // "msg/" alone sorts first and is a message entry like any other.
    EXPECT_EQ(texts, (std::vector<std::string>{"odd key", "first (own)", "a.png", "third"}));
    // Entries that are passed over leave no trace in the log.
    EXPECT_TRUE(room_test::records_of(cap, doc_room::kLogTarget).empty());
    // Each history message is held by the room's seen set.
    EXPECT_EQ(opened->room->seen()->size(), 4u);
}

TEST_F(RoomTasks, OpeningAClosedDocumentFailsAndLeavesNothingRunning) {
    x_ = &node();
    auto doc = run(x_->docs().create()).value();
    ASSERT_TRUE(run(doc.close()));
    auto chat = start_chat(*x_);
    logging::Capture cap;
    auto opened = run(doc_room::open(doc, {}, x_->blobs(), chat.room, std::move(chat.events), x_->t->address_book()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), "iroh error: doc subscribe failed: document closed");
    // Neither the room nor the task supervisor may have logged anything, as a task started and
    // then torn down might.
    EXPECT_TRUE(room_test::records_of(cap, doc_room::kLogTarget).empty());
    EXPECT_TRUE(room_test::records_of(cap, "kelu_net::supervised").empty());
}

TEST_F(RoomTasks, SyncWithNoPeersSucceedsWithoutARequest) {
    x_ = &node();
    auto doc = run(x_->docs().create()).value();
    auto chat = start_chat(*x_);
    auto opened = run(doc_room::open(doc, {}, x_->blobs(), chat.room, std::move(chat.events), x_->t->address_book()));
    ASSERT_TRUE(opened);
    // Closed only after open, which needs a live document to subscribe to.
    ASSERT_TRUE(run(doc.close()));
    // A request would fail now that the document is closed.
    EXPECT_TRUE(run(doc_room::start_sync(*opened->room, {})));
    // The contrast to the empty list: one peer is enough to reach the document, which refuses
    // because it is closed.
    auto refused = run(doc_room::start_sync(*opened->room, {x_->record()}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "iroh error: doc start_sync: document closed");
}

// ---- the forwarder ----

TEST_F(RoomTasks, ForwarderThatFellBehindReportsHowManyItLostAndForwardsTheRest) {
    x_ = &node();
    auto doc = run(x_->docs().create()).value();
    auto [gossip_tx, gossip_rx] = rt::broadcast::channel<RoomEvent>(gossip::kEventChannelSlots);
    // Everything is sent before the forwarder starts, five more than the channel holds, so the
    // oldest five, "0" to "4", are overwritten and "5" is the first one left.
    for (std::size_t i = 0; i < gossip::kEventChannelSlots + 5; ++i) gossip_tx.send(RoomEvent{RoomEvent::Typing{std::to_string(i)}});
    // Drops the only sender, without which the input would never end and the join below would time
    // out.
    gossip_tx = {};
    auto [room_tx, room_rx] = rt::broadcast::channel<RoomEvent>(gossip::kEventChannelSlots);
    logging::Capture cap;
    auto task = rt::spawn(rt_.executor(),
                          doc_room::forward_gossip_events(std::move(gossip_rx), room_tx, std::make_shared<doc_room::SharedSeenSet>(),
                                                          doc, x_->t->address_book(), subscribe(*x_),
                                                          rt::CancellationToken()));
    // The input ends once its only sender is gone and the rest is read: the task ends by itself.
    ASSERT_TRUE(run(task.join()).is_ok());
    auto recs = room_test::records_of(cap, doc_room::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    room_test::expect_record(recs[0], logging::Level::Warn, doc_room::kLogTarget, "gossip event forwarder lagged by 5");
    // The output channel has the same number of slots, so the forwarded events fill it exactly and
    // none are lost although nobody reads until the task is done.
    EXPECT_EQ(room_rx.len(), gossip::kEventChannelSlots);
    auto first = run(room_rx.recv());
    EXPECT_EQ(first.value(), RoomEvent{RoomEvent::Typing{"5"}});
}

TEST_F(RoomTasks, ClosedChatRoomStopsItsLoopAndItsEventsEnd) {
    x_ = &node();
    auto chat = start_chat(*x_);
    logging::Capture cap;
    // A second reader, besides the one start_chat returned, because the two depend on different
    // senders.
    auto reader = chat.room->subscribe();
    chat.room->close();
    // Both readers see the end: the loop's sender went with the loop, the room's with close.
    EXPECT_TRUE(run(chat.events.recv()).is_closed());
    EXPECT_TRUE(run(reader.recv()).is_closed());
    // Subscribing after close is allowed and gives a reader that is already at its end.
    EXPECT_TRUE(run(chat.room->subscribe().recv()).is_closed());
    EXPECT_EQ(cap.find("receive_loop cancelled — exiting cleanly", gossip::kLogTarget).size(), 1u);
}

}  // namespace
