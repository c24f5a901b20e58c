/*
 * Checks how messages that arrive both through a synced document and through gossip reach the room
 * once. Document entries have keys built from time and sender; history picks the newest of them,
 * and the event filter opens the blobs behind new ones. The filter and the gossip forwarder mark
 * each message in one shared seen set, so whichever comes first delivers it and the other drops
 * it. The forwarder also turns address exchanges into steps for its caller to carry out. Many
 * tests compare the exact log records, so the texts and their order are fixed here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "net/room_fixture.h"
#include "src/net/doc_room.h"
#include "src/net/endpoint_addr.h"

namespace {

using namespace kelu_net::doc_room;
using namespace room_test;
using kelu_net::NodeAddress;
using kelu_net::gossip::hex_prefix4;

// The bytes not given stay zero, so tests can spell out just the prefix that matters. The list
// must not be longer than a NodeId.
NodeId id_starting(std::initializer_list<std::uint8_t> first) {
    NodeId id{};
    std::copy(first.begin(), first.end(), id.begin());
    return id;
}

void expect_record(const logging::Record& r, logging::Level level, std::string_view message,
                   std::vector<std::pair<std::string, std::string>> fields = {}) {
    // The qualified name reaches the fixture's version, which also takes the log target; the
    // function here hides it and fills in the target used throughout these tests.
    room_test::expect_record(r, level, "kelu_net::doc_room", message, std::move(fields));
}

// ---- entry keys ----

TEST(MessageKey, TimestampAsSixteenHexDigitsThenTheSendersPrefix) {
    EXPECT_EQ(message_key(1'700'000'000'123'456'789, id_starting({0x0a, 0xbc, 0xde, 0xf0})),
              "msg/17979cfe3d85cd15/0abcdef0");
    EXPECT_EQ(message_key(0, id_starting({0, 0, 0, 1})), "msg/0000000000000000/00000001");
    EXPECT_EQ(message_key(~std::uint64_t{0}, id_starting({0xff, 0xee, 0xdd, 0xcc})), "msg/ffffffffffffffff/ffeeddcc");
    // Keys have a fixed length: 4 for "msg/", 16 hex digits of time, 1 slash and 8 hex digits for
    // the first four sender bytes, 29 in all.
    EXPECT_EQ(message_key(5, NodeId{}).size(), 29u);
}

TEST(MessageKey, ByteOrderOfKeysIsTimeOrder) {
    const NodeId a = id_starting({0xff}), b = id_starting({0x00});
    // Without zero padding "ff" would sort after "100". Padded to sixteen digits the earlier time
    // sorts first, even though its sender has the higher prefix. At equal times, as in the next
    // check, the sender decides.
    EXPECT_LT(message_key(0xff, a), message_key(0x100, b));
    EXPECT_LT(message_key(7, b), message_key(7, a));
}

// The slash belongs to the prefix, which is why "msgs/1" is refused. The bare prefix "msg/" counts
// as a message key although nothing follows it, and case matters.
TEST(MessageKey, OnlyKeysStartingWithMsgSlashAreMessages) {
    EXPECT_TRUE(is_message_key(base::as_bytes("msg/")));
    EXPECT_TRUE(is_message_key(base::as_bytes("msg/0000000000000000/00000001")));
    EXPECT_FALSE(is_message_key(base::as_bytes("msg")));
    EXPECT_FALSE(is_message_key(base::as_bytes("msgs/1")));
    EXPECT_FALSE(is_message_key(base::as_bytes("")));
    EXPECT_FALSE(is_message_key(base::as_bytes("MSG/1")));
}

// ---- seen set ----

SeenKey key(std::uint64_t n, std::uint8_t sender = 1) { return SeenKey{id_starting({sender}), n}; }

TEST(SeenSet, FirstMarkIsNewAndASecondIsNot) {
    SeenSet s;
    EXPECT_TRUE(mark_seen(s, key(1)));
    EXPECT_FALSE(mark_seen(s, key(1)));
    EXPECT_TRUE(mark_seen(s, key(2))) << "one nanosecond apart is another message";
    EXPECT_TRUE(mark_seen(s, key(1, 2))) << "another sender is another message";
    EXPECT_EQ(s.size(), 3u);
}

TEST(SeenSet, BeyondTheCapacityTheOldestKeyIsForgottenFirst) {
    SeenSet s;
    for (std::uint64_t i = 1; i <= kSeenCapacity; ++i) ASSERT_TRUE(mark_seen(s, key(i)));
    EXPECT_EQ(s.size(), kSeenCapacity);
    // The set is full with keys 1 up to the capacity, so one more pushes out key 1 and the size
    // stays the same.
    EXPECT_TRUE(mark_seen(s, key(kSeenCapacity + 1)));
    EXPECT_EQ(s.size(), kSeenCapacity);
    EXPECT_FALSE(s.contains(key(1)));
    EXPECT_TRUE(s.contains(key(2)));
    // The first key counts as new again, and pushes out the second.
    EXPECT_TRUE(mark_seen(s, key(1)));
    EXPECT_FALSE(s.contains(key(2)));
    EXPECT_TRUE(s.contains(key(kSeenCapacity + 1)));
}

TEST(SeenSet, MarkingAHeldKeyAgainDoesNotMakeItYounger) {
    SeenSet s;
    for (std::uint64_t i = 1; i <= kSeenCapacity; ++i) mark_seen(s, key(i));
    // Age is counted from the first mark. Key 1 is marked again here, yet it is still the one to
    // go when the next new key arrives.
    EXPECT_FALSE(mark_seen(s, key(1)));
    EXPECT_TRUE(mark_seen(s, key(kSeenCapacity + 1)));
    EXPECT_FALSE(s.contains(key(1)));
}

TEST(SeenSet, ChatAndFileOfOneSenderWithOneTimestampAreOneMessage) {
    const NodeId bob = id_starting({7});
    const RoomEvent chat{RoomEvent::ChatMessage{bob, "Bob", "hi", 5}};
    const RoomEvent file{RoomEvent::FileMessage{bob, {1}, "a", 1, std::nullopt, 5, "Bob"}};
    // The key is sender and timestamp alone; kind and content play no part. Both events come from
    // the same sender at time 5, so the second counts as a repeat.
    EXPECT_EQ(seen_key(chat), seen_key(file));
    // Events that are not messages have no key, so callers must test the result before
    // dereferencing it.
    EXPECT_FALSE(seen_key(RoomEvent{RoomEvent::Typing{"Bob"}}));
    SharedSeenSet s;
    EXPECT_TRUE(s.mark(*seen_key(chat)));
    EXPECT_FALSE(s.mark(*seen_key(file)));
}

// Four threads each mark the same 2000 keys, 8000 calls in total, and just 2000 may report new.
// Looking up and inserting must therefore be one atomic step. The final size also shows that no
// key was evicted along the way, which would have let it count as new again.
TEST(SeenSet, RacingMarksOfTheSameKeysLetExactlyOneThrough) {
    auto seen = std::make_shared<SharedSeenSet>();
    std::atomic<int> fresh{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < 2000; ++i)
                if (seen->mark(key(i))) fresh.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fresh.load(), 2000);
    EXPECT_EQ(seen->size(), 2000u);
}

TEST(SeenSet, HistoryMarksEveryMessageAndTwoEntriesOfOneKeyOnce) {
    const NodeId bob = id_starting({7});
    // The first two entries share sender and timestamp, so three events leave two keys.
    std::vector<RoomEvent> history = {RoomEvent{RoomEvent::ChatMessage{bob, "Bob", "a", 1}},
                                      RoomEvent{RoomEvent::ChatMessage{bob, "Bob", "b", 1}},
                                      RoomEvent{RoomEvent::ImageMessage{bob, {}, "i", "image/png", 2, "Bob"}}};
    SharedSeenSet s;
    mark_history(s, history);
    EXPECT_EQ(s.size(), 2u);
    EXPECT_FALSE(s.mark(SeenKey{bob, 1}));
    EXPECT_FALSE(s.mark(SeenKey{bob, 2}));
}

// ---- history ----

HistoryEntry entry(std::uint64_t ts, std::uint8_t author = 1, std::uint8_t sender = 1) {
    HistoryEntry e;
    const std::string k = message_key(ts, id_starting({sender}));
    e.key.assign(k.begin(), k.end());
    e.author[0] = author;
    // Holds only the low byte of the timestamp, so entries can share a hash; the key is what tells
    // them apart.
    e.content_hash[0] = static_cast<std::uint8_t>(ts);
    return e;
}

TEST(History, KeepsTheTwoHundredNewestMessagesOldestFirst) {
    std::vector<HistoryEntry> all;
    for (std::uint64_t ts = 1; ts <= 250; ++ts) all.push_back(entry(ts * 1000));
    // A fixed seed keeps the order repeatable, and shuffling shows that the selection does not
    // depend on the order of offers.
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    HistorySelection pick;
    for (auto& e : all) pick.offer(e);
    // take() is called on an rvalue: it ends the selection, which should not be used afterwards.
    auto kept = std::move(pick).take();
    ASSERT_EQ(kept.size(), kHistoryLimit);
    // Of 250 messages the 50 oldest fall out, so index 0 holds number 51 and index 199 holds
    // number 250.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], entry((51 + i) * 1000)) << i;
}

TEST(History, EntriesOutsideMessagesAreIgnoredAndTakeNoPlace) {
    // A limit of 3 makes lost places visible: if either non-message entry took one, fewer than
    // three messages would remain. Offering 4, 1, 3, 2 keeps 2, 3 and 4.
    HistorySelection pick(3);
    HistoryEntry meta;
    const std::string k = "name";
    meta.key.assign(k.begin(), k.end());
    HistoryEntry zzz;
    zzz.key = {'z', 'z', 'z'};
    pick.offer(zzz);  // sorts after every "msg/" key, but is no message
    pick.offer(meta);
    for (std::uint64_t ts : {4, 1, 3, 2}) pick.offer(entry(ts));
    auto kept = std::move(pick).take();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], entry(2));
    EXPECT_EQ(kept[2], entry(4));
}

// Time and sender prefix are compared through the key, and the author only breaks ties between
// equal keys. So author 9 with sender 0x01 comes before author 1 with sender 0x10.
TEST(History, EqualTimestampsOrderBySenderPrefixThenAuthor) {
    HistorySelection pick;
    pick.offer(entry(5, /*author=*/2, /*sender=*/0x10));
    pick.offer(entry(5, 1, 0x10));
    pick.offer(entry(5, 9, 0x01));
    pick.offer(entry(4, 9, 0xff));
    auto kept = std::move(pick).take();
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0], entry(4, 9, 0xff));
    EXPECT_EQ(kept[1], entry(5, 9, 0x01));
    EXPECT_EQ(kept[2], entry(5, 1, 0x10));
    EXPECT_EQ(kept[3], entry(5, 2, 0x10));
}

TEST(History, LoadRecordsNameTheirFailure) {
    logging::Capture cap;
    log_history_query_failed("closed");
    log_history_entry_error("bad row");
    base::Hash32 h{};
    h[0] = 0xab;
    log_blob_read_failed(h, "not found");
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 3u);
    expect_record(recs[0], logging::Level::Warn, "failed to load doc history: closed");
    expect_record(recs[1], logging::Level::Warn, "error reading doc entry: bad row");
    // The hash is logged in full as 64 hex digits: "ab" for the first byte and 62 zeros for the
    // rest.
    expect_record(recs[2], logging::Level::Warn, "failed to read blob ab" + std::string(62, '0') + ": not found");
}

// ---- document event loop ----

struct DocFixture : RoomFixture {
    // Shared by the filter and the forwarder, which is what makes removing duplicates across both
    // paths work. It must be declared before them, because members are initialised in declaration
    // order and both take this handle.
    SeenSetHandle seen = std::make_shared<SharedSeenSet>();
    DocEventFilter filter{ids.room_key, me_id(), seen};
    GossipForwarder forwarder{seen};
};

// The key is checked before anything is logged, so unrelated document entries leave no trace.
TEST(DocEvents, RemoteInsertOutsideMessagesIsIgnoredWithoutARecord) {
    DocFixture f;
    logging::Capture cap;
    for (std::string_view k : {"msg", "msgs/1", "name"}) {
        EXPECT_FALSE(f.filter.on_insert_remote(base::as_bytes(k), base::Hash32{}, ContentStatus::Complete)) << k;
    }
    EXPECT_TRUE(records_of(cap, kLogTarget).empty());
}

TEST(DocEvents, CompleteInsertIsReadAndAnIncompleteOneWaitsForItsContent) {
    DocFixture f;
    base::Hash32 h{};
    h[1] = 3;
    logging::Capture cap;
    // A returned hash tells the caller to read that blob now. Incomplete and missing content give
    // nothing here and are picked up once the content is ready.
    EXPECT_EQ(f.filter.on_insert_remote(base::as_bytes("msg/"), h, ContentStatus::Complete), h);
    EXPECT_FALSE(f.filter.on_insert_remote(base::as_bytes("msg/a"), h, ContentStatus::Incomplete));
    EXPECT_FALSE(f.filter.on_insert_remote(base::as_bytes("msg/b"), h, ContentStatus::Missing));
    f.filter.on_content_ready(h);
    f.filter.on_error("stream broke");
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 5u);
    expect_record(recs[0], logging::Level::Debug, "doc InsertRemote", {{"key", "msg/"}, {"content_status", "Complete"}});
    expect_record(recs[1], logging::Level::Debug, "doc InsertRemote", {{"key", "msg/a"}, {"content_status", "Incomplete"}});
    expect_record(recs[2], logging::Level::Debug, "doc InsertRemote", {{"key", "msg/b"}, {"content_status", "Missing"}});
    expect_record(recs[3], logging::Level::Debug, "doc ContentReady: 0003" + std::string(60, '0'));
    expect_record(recs[4], logging::Level::Warn, "doc event error: stream broke");
}

TEST(DocEvents, KeyThatIsNotUtf8IsLoggedWithReplacementCharacters) {
    DocFixture f;
    logging::Capture cap;
    // 0xff can never occur in UTF-8 and becomes one replacement character. 0xe2 0x82 starts a
    // three-byte sequence that "b" cuts short, and the two bytes together become one replacement.
    // The last four bytes are a valid character and stay.
    const Bytes k = {'m', 's', 'g', '/', 0xff, 'a', 0xe2, 0x82, 'b', 0xf0, 0x9f, 0x98, 0x80};
    f.filter.on_insert_remote(k, base::Hash32{}, ContentStatus::Missing);
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    // The literal is split before "a" and "b" because both are hex digits and would otherwise be
    // read as part of the preceding escape.
    EXPECT_EQ(field(recs[0], "key"), "msg/\xEF\xBF\xBD" "a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80");
}

TEST(DocEvents, FirstRoadDeliversAndTheSecondIsDedupedWithItsOwnText) {
    DocFixture f;
    const Bytes msg = f.seal({RoomPayload::ChatMessage{"hi", 7, "Bob"}}, *f.bob);
    const Bytes img = f.seal({RoomPayload::Image{{1}, "a.png", "image/png", 8, "Bob"}}, *f.bob);
    const std::string bob = hex_prefix4(f.bob_id());
    logging::Capture cap;
    // The first blob to open marks its key, and the second path then finds it held. The chat
    // message arrives by document sync first and the image by content ready first, so both orders
    // and all four log texts are covered.
    auto first = f.filter.on_blob(DocRoad::DocSync, msg);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (RoomEvent{RoomEvent::ChatMessage{f.bob_id(), "Bob", "hi", 7}}));
    EXPECT_FALSE(f.filter.on_blob(DocRoad::ContentReady, msg));
    EXPECT_TRUE(f.filter.on_blob(DocRoad::ContentReady, img));
    EXPECT_FALSE(f.filter.on_blob(DocRoad::DocSync, img));
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 4u);
    expect_record(recs[0], logging::Level::Debug, "forwarding doc sync event (new)", {{"sender", bob}});
    expect_record(recs[1], logging::Level::Debug, "ContentReady event deduped", {{"sender", bob}});
    expect_record(recs[2], logging::Level::Debug, "forwarding ContentReady event (new)", {{"sender", bob}});
    expect_record(recs[3], logging::Level::Debug, "doc sync event deduped (already seen via gossip)", {{"sender", bob}});
}

// Covers the sender's own message, a payload kind that is not a stored message, and bytes that do
// not open. All are dropped before marking; a key marked for a dropped event could suppress a
// later delivery.
TEST(DocEvents, OwnMessagesAndBlobsThatDoNotOpenGiveNothingAndNoRecord) {
    DocFixture f;
    logging::Capture cap;
    EXPECT_FALSE(f.filter.on_blob(DocRoad::DocSync, f.seal({RoomPayload::ChatMessage{"me", 1, "Me"}}, *f.me)));
    EXPECT_FALSE(f.filter.on_blob(DocRoad::DocSync, f.seal({RoomPayload::Join{"Bob"}}, *f.bob)));
    EXPECT_FALSE(f.filter.on_blob(DocRoad::ContentReady, Bytes{1, 2, 3}));
    EXPECT_TRUE(records_of(cap, kLogTarget).empty());
    EXPECT_EQ(f.seen->size(), 0u) << "nothing marked";
}

// ---- gossip event forwarder ----

TEST(Forwarder, MessageSeenByTheDocumentIsDroppedAndANewOneForwarded) {
    DocFixture f;
    const Bytes msg = f.seal({RoomPayload::ChatMessage{"hi", 7, "Bob"}}, *f.bob);
    ASSERT_TRUE(f.filter.on_blob(DocRoad::DocSync, msg));
    const RoomEvent same{RoomEvent::ChatMessage{f.bob_id(), "Bob", "hi", 7}};
    const RoomEvent next{RoomEvent::ChatMessage{f.bob_id(), "Bob", "again", 8}};
    // Capturing starts after the document delivery above, which logs a record of its own; the
    // count of three below covers the forwarder alone.
    logging::Capture cap;
    auto dup = f.forwarder.on_event(same);
    EXPECT_FALSE(dup.send);
    auto fresh = f.forwarder.on_event(next);
    ASSERT_TRUE(fresh.send);
    EXPECT_EQ(*fresh.send, next);
    EXPECT_FALSE(fresh.register_addr || fresh.join);
    EXPECT_FALSE(f.forwarder.on_event(next).send) << "the second copy of one message";
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 3u);
    const std::string bob = hex_prefix4(f.bob_id());
    expect_record(recs[0], logging::Level::Debug, "deduped gossip event (already seen)", {{"sender", bob}});
    expect_record(recs[1], logging::Level::Debug, "forwarding gossip event (new)", {{"sender", bob}});
    expect_record(recs[2], logging::Level::Debug, "deduped gossip event (already seen)", {{"sender", bob}});
}

TEST(Forwarder, HistoryMessageRedeliveredByGossipIsDropped) {
    DocFixture f;
    const RoomEvent ev{RoomEvent::FileMessage{f.bob_id(), {1}, "a", 1, std::nullopt, 9, "Bob"}};
    // Marking the loaded history first keeps gossip from showing those messages a second time.
    mark_history(*f.seen, {ev});
    EXPECT_FALSE(f.forwarder.on_event(ev).send);
}

TEST(Forwarder, OtherKindsPassEveryTimeWithoutTouchingTheSeenSet) {
    DocFixture f;
    logging::Capture cap;
    for (const RoomEvent& ev : {RoomEvent{RoomEvent::Typing{"Bob"}}, RoomEvent{RoomEvent::NeighborUp{{f.bob_id()}}},
                                RoomEvent{RoomEvent::MembersUpdated{}}, RoomEvent{RoomEvent::RemovedFromRoom{}}}) {
        // Runs each event twice, since a kind without a seen key must never be treated as a
        // repeat.
        for (int i = 0; i < 2; ++i) {
            auto step = f.forwarder.on_event(ev);
            ASSERT_TRUE(step.send);
            EXPECT_EQ(*step.send, ev);
            EXPECT_FALSE(step.register_addr || step.join);
        }
    }
    EXPECT_EQ(f.seen->size(), 0u);
    EXPECT_TRUE(records_of(cap, kLogTarget).empty());
}

// Takes the peer and the record separately, so a test can pair one node's event with another
// node's address.
RoomEvent exchanged(const NodeId& peer, const NodeAddress& record) {
    return RoomEvent{RoomEvent::PeerAddrExchanged{peer, kelu_net::encode_endpoint_addr(record)}};
}

TEST(Forwarder, AddressExchangeIsRegisteredSyncedAndJoinedBeforeItPasses) {
    DocFixture f;
    auto relay = url::Url::parse("https://relay.example/");
    ASSERT_TRUE(relay);
    const NodeAddress record{f.bob_id(), {kelu_net::AddrEntry{kelu_net::endpoint_addr::RelayEntry{*relay}}}};
    const RoomEvent ev = exchanged(f.bob_id(), record);
    logging::Capture cap;
    // The forwarder does not act itself: the returned step names the address to register, the peer
    // to sync with and join, and the event to send on. A field left empty means that action is
    // skipped.
    auto step = f.forwarder.on_event(ev);
    EXPECT_EQ(step.peer, f.bob_id());
    EXPECT_EQ(step.register_addr, record);
    EXPECT_EQ(step.join, f.bob_id());
    EXPECT_EQ(step.send, ev);
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Info, "forward_gossip_events: handling PeerAddrExchanged directly",
                  {{"peer", hex_prefix4(f.bob_id())}, {"relay_url", "https://relay.example/"}});
}

TEST(Forwarder, RecordWithoutRelayIsHandledWithRelayRecordedAsNone) {
    DocFixture f;
    logging::Capture cap;
    auto step = f.forwarder.on_event(exchanged(f.bob_id(), NodeAddress{f.bob_id(), {}}));
    // An address without a relay still triggers every action; just the log field changes, to
    // "none".
    EXPECT_TRUE(step.register_addr && step.join && step.send);
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(field(recs[0], "relay_url"), "none");
}

// Three bytes do not decode as an address, so no action is requested, but the event still goes on
// unchanged for its receivers.
TEST(Forwarder, GarbageAddressPassesUnchangedWithNoActionAndNoRecord) {
    DocFixture f;
    const RoomEvent ev{RoomEvent::PeerAddrExchanged{f.bob_id(), {1, 2, 3}}};
    logging::Capture cap;
    auto step = f.forwarder.on_event(ev);
    EXPECT_FALSE(step.register_addr || step.join);
    EXPECT_EQ(step.send, ev);
    EXPECT_TRUE(records_of(cap, kLogTarget).empty());
}

// The event comes from one peer while the record inside names another. Unlike bytes that do not
// decode, this drops the event as well, so one node cannot set the address of another.
TEST(Forwarder, RecordOfAnotherNodeIsDroppedWithAWarningAndNeverRegistered) {
    DocFixture f;
    logging::Capture cap;
    auto step = f.forwarder.on_event(exchanged(f.bob_id(), NodeAddress{f.carol_id(), {}}));
    EXPECT_FALSE(step.register_addr || step.join || step.send);
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Warn, "dropping addr exchange whose record names another node",
                  {{"peer", hex_prefix4(f.bob_id())}, {"record", hex_prefix4(f.carol_id())}});
}

TEST(Forwarder, PeerThatIsNotAPublicKeyIsNeitherRegisteredNorJoined) {
    DocFixture f;
    // A record carrying such an id does not decode, so nothing acts on it.
    const NodeId bad = not_a_point();
    // Writes the record by hand, the id bytes and then a zero u64, because the id is deliberately
    // not a valid public key. The outcome is the same as for other bytes that do not decode.
    Bytes record(bad.begin(), bad.end());
    put_u64(record, 0);
    const RoomEvent ev{RoomEvent::PeerAddrExchanged{bad, record}};
    auto step = f.forwarder.on_event(ev);
    EXPECT_FALSE(step.register_addr || step.join);
    EXPECT_EQ(step.send, ev);
}

// The caller carries out the sync and join steps and reports failures back through these calls.
// Each leaves one warning, with the peer as a field where there is one.
TEST(Forwarder, LagAndFailedStepsAreWarnings) {
    DocFixture f;
    logging::Capture cap;
    f.forwarder.on_lagged(5);
    f.forwarder.sync_failed(f.bob_id(), "refused");
    f.forwarder.join_failed(f.bob_id(), "closed");
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 3u);
    const std::string bob = hex_prefix4(f.bob_id());
    expect_record(recs[0], logging::Level::Warn, "gossip event forwarder lagged by 5");
    expect_record(recs[1], logging::Level::Warn, "doc start_sync failed: refused", {{"peer", bob}});
    expect_record(recs[2], logging::Level::Warn, "gossip join_peers failed: closed", {{"peer", bob}});
}

}  // namespace
