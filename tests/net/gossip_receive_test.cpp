/*
 * Drives the receiving side of a room without a network or a real clock: each test hands sealed
 * bytes, a delivering peer and an instant to a ReceiveState and examines what comes back. A
 * message yields a step that may hold events, a change of the member list and a reply to an
 * address exchange. The change is applied in a second call, to a list that the caller supplies.
 * The state keeps what must last between messages, such as the newest accepted list version and
 * the reply limits. Log records are captured and compared, since a dropped message leaves no other
 * trace.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "net/room_fixture.h"
#include "src/net/endpoint_addr.h"
#include "src/net/gossip.h"

namespace {

using namespace kelu_net::gossip;
using namespace room_test;
using namespace std::chrono_literals;
using kelu_core::room::MemberEntry;
using kelu_core::room::MemberList;
using kelu_net::NodeAddress;
using Decision = AddrExchangeLimits::Decision;

// The tests pass time as offsets from this fixed instant, so waiting 61 seconds costs nothing and
// the result does not depend on the machine's speed.
const Instant kT0 = Instant{} + 10h;

struct ReceiveFixture : RoomFixture {
    // Without an endpoint the node has no address to offer. Tests for that case build a second
    // ReceiveState from this configuration, because the fixture's own one is made with an
    // endpoint.
    ReceiveConfig config(bool has_endpoint = true) const {
        return ReceiveConfig{ids.topic_id, ids.room_key, owner.public_key(), me, has_endpoint};
    }
    // Initialised after the base class, whose keys and ids config() reads. Its first window for
    // new contacts opens at kT0.
    ReceiveState state = ReceiveState(config(), kT0);

    // An address exchange sealed by `by` whose record names `record_id`.
    Bytes exchange(const crypto::SigningKey& by, const NodeId& record_id) const {
        // The signer and the named node are separate arguments so that a test can make them
        // disagree. The record lists no addresses, as only the id matters here.
        return seal({RoomPayload::AddrExchange{kelu_net::encode_endpoint_addr(NodeAddress{record_id, {}})}}, by);
    }
    // `by` seals the envelope only. The list carries its own signature, so a member who is not the
    // owner can pass on a list that the owner signed.
    Bytes list_update(const MemberList& list, const crypto::SigningKey& by) const {
        return seal({RoomPayload::MemberListUpdate{kelu_core::room::encode_member_list(list)}}, by);
    }
    std::string topic() const { return hex_prefix4(ids.topic_id); }
};

// Fixes the log target, so a record sent under another target fails the comparison.
void expect_record(const logging::Record& r, logging::Level level, std::string_view message,
                   std::vector<std::pair<std::string, std::string>> fields = {}) {
    room_test::expect_record(r, level, "kelu_net::gossip", message, std::move(fields));
}

// True only if a message had no effect the caller could see: no change, no event and no reply.
bool empty(const MessageStep& s) { return !s.member_change && s.events.empty() && !s.reply; }

// ---- the checks of a received message, in order, each with its record ----

struct CheckCase {
    const char* name;
    std::function<Bytes(const ReceiveFixture&)> make;
    std::string message;
};

class ReceiveCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Each input also fails every later check, so the record shows which check came first.
TEST_P(ReceiveCheckTest, MessageIsDroppedWithOneWarningOfTheFirstFailedCheck) {
    ReceiveFixture f;
    const Bytes bytes = GetParam().make(f);
    logging::Capture cap;
    // Carol delivers the message although Bob sealed it. The expected "from" field therefore names
    // the delivering peer, not the sender claimed in the envelope, which is still unproven when
    // most of these checks fail.
    const MessageStep step = f.state.on_message(bytes, f.carol_id(), kT0);
    EXPECT_TRUE(empty(step));
    auto recs = records_of(cap, kLogTarget);
    // Exactly one record: processing must stop at the first failure and not go on to complain
    // about the later ones.
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Warn, GetParam().message, {{"from", hex_prefix4(f.carol_id())}});
}

const Bytes kChatPlain = encode_payload(RoomPayload{RoomPayload::ChatMessage{"hi", 7, "Bob"}});

// Differs from the fixture's key so that decryption would fail too. A case that expects an earlier
// error thereby proves that decryption had not been tried yet.
kelu_core::room::RoomKey other_room_key() {
    kelu_core::room::RoomKey k;
    k.data()[0] = 0x77;
    return k;
}

INSTANTIATE_TEST_SUITE_P(
    InOrder, ReceiveCheckTest,
    ::testing::Values(
        CheckCase{"size", [](const ReceiveFixture&) { return Bytes(kMaxEnvelopeSize + 1, 0); },
                  "dropping oversized message (20971521 bytes)"},
        // Exactly the limit passes the size check: zeros decode as an envelope whose sender is a small-order point.
        CheckCase{"size_at_the_limit_passes", [](const ReceiveFixture&) { return Bytes(kMaxEnvelopeSize, 0); },
                  "invalid sender public key"},
        CheckCase{"envelope",
                  [](const ReceiveFixture& f) {
                      Bytes b = f.seal_plaintext(kChatPlain, *f.bob);
                      // The envelope has 152 + 33 = 185 bytes. Taking off 65 removes the 64
                      // signature bytes and one byte of their length field, so the decoder runs
                      // out of input while reading that length.
                      b.resize(b.size() - 65);
                      return b;
                  },
                  "failed to deserialize message: unexpected end of input"},
        CheckCase{"sender_key",
                  [](const ReceiveFixture& f) {
                      auto m = seal_raw(kChatPlain, *f.bob, other_room_key());
                      m.sender = not_a_point();
                      // The shortened signature must go unmentioned, as the key is checked first.
                      m.signature.resize(3);
                      return encode_wire_message(m);
                  },
                  "invalid sender public key"},
        CheckCase{"signature_length",
                  [](const ReceiveFixture& f) {
                      auto m = seal_raw(kChatPlain, *f.bob, other_room_key());
                      m.sender = f.carol_id();
                      // Three faults are combined: a foreign sender, 63 signature bytes and a
                      // foreign room key. The length must be reported, since verification needs a
                      // complete signature.
                      m.signature.pop_back();
                      return encode_wire_message(m);
                  },
                  "invalid signature length"},
        CheckCase{"signature",
                  [](const ReceiveFixture& f) {
                      auto m = seal_raw(kChatPlain, *f.bob, other_room_key());
                      // Bob signed but Carol is named. The foreign room key would also fail, but
                      // nothing may be decrypted before the signature holds.
                      m.sender = f.carol_id();
                      return encode_wire_message(m);
                  },
                  "message signature verification failed"},
        CheckCase{"decryption",
                  [](const ReceiveFixture& f) {
                      // Bob signs this envelope properly, so it passes up to decryption. The
                      // invalid variant inside can only be seen after decrypting and must not
                      // appear in the record.
                      return encode_wire_message(seal_raw(unhex("0b000000"), *f.bob, other_room_key()));
                  },
                  "message decryption failed"},
        CheckCase{"payload", [](const ReceiveFixture& f) { return f.seal_plaintext(unhex("0b000000"), *f.bob); },
                  "payload deserialization failed (peer may be running a different version): invalid value: "
                  "integer `11`, expected variant index 0 <= i < 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- acting on each payload kind ----

TEST(ReceivePayloads, EachKindBecomesItsEventsWithTheVerifiedSender) {
    ReceiveFixture f;
    const NodeId bob = f.bob_id();
    struct Case {
        RoomPayload payload;
        std::vector<RoomEvent> events;
    };
    const std::vector<Case> cases = {
        {{RoomPayload::ChatMessage{"hi", 5, "Bob"}}, {{RoomEvent::ChatMessage{bob, "Bob", "hi", 5}}}},
        {{RoomPayload::Typing{"Bob"}}, {{RoomEvent::Typing{"Bob"}}}},
        {{RoomPayload::RoomRenamed{"new"}}, {{RoomEvent::RoomRenamed{bob, "new"}}}},
        {{RoomPayload::VoiceJoined{"Bob"}}, {{RoomEvent::VoiceJoined{bob, "Bob"}}}},
        {{RoomPayload::VoiceLeft{}}, {{RoomEvent::VoiceLeft{bob}}}},
        {{RoomPayload::Image{{1}, "a.png", "image/png", 6, "Bob"}},
         {{RoomEvent::ImageMessage{bob, {1}, "a.png", "image/png", 6, "Bob"}}}},
        {{RoomPayload::File{{2}, "a.txt", 1, "text/plain", 7, "Bob"}},
         {{RoomEvent::FileMessage{bob, {2}, "a.txt", 1, "text/plain", 7, "Bob"}}}},
    };
    for (const auto& c : cases) {
        logging::Capture cap;
        // Bob seals and Carol delivers, so an event that names Carol would show that the wrong
        // identity was taken. These kinds need no list and no reply: the whole outcome is in the
        // events.
        MessageStep step = f.state.on_message(f.seal(c.payload, *f.bob), f.carol_id(), kT0);
        EXPECT_EQ(step.events, c.events) << c.payload.value.index();
        EXPECT_FALSE(step.member_change);
        EXPECT_FALSE(step.reply);
        EXPECT_TRUE(records_of(cap, kLogTarget).empty()) << c.payload.value.index();
    }
}

TEST(ReceivePayloads, OwnMessageIsHandledLikeAnyOther) {
    ReceiveFixture f;
    // on_message has no filter for own messages, unlike open_message, where the caller decides by
    // a flag. A node that should not see its own text again must handle that elsewhere.
    auto step = f.state.on_message(f.seal({RoomPayload::ChatMessage{"me", 1, "Me"}}, *f.me), f.bob_id(), kT0);
    ASSERT_EQ(step.events.size(), 1u);
    EXPECT_EQ(std::get<RoomEvent::ChatMessage>(step.events[0].value).sender, f.me_id());
}

TEST(ReceivePayloads, JoinAndLeaveAreMemberChangesForTheLockedList) {
    ReceiveFixture f;
    auto join = f.state.on_message(f.seal({RoomPayload::Join{"Bob"}}, *f.bob), f.carol_id(), kT0);
    // on_message gets no member list, so it can only describe the change. The events follow from
    // apply_member_change, because they depend on who is already listed; that is why none are
    // present yet.
    ASSERT_TRUE(join.member_change);
    EXPECT_TRUE(join.events.empty());
    const auto& j = std::get<MemberChange::Join>(join.member_change->value);
    EXPECT_EQ(j.sender, f.bob_id());
    EXPECT_EQ(j.display_name, "Bob");

    auto leave = f.state.on_message(f.seal({RoomPayload::Leave{}}, *f.bob), f.carol_id(), kT0);
    ASSERT_TRUE(leave.member_change);
    EXPECT_EQ(std::get<MemberChange::Leave>(leave.member_change->value).sender, f.bob_id());
}

// ---- member list: joins and leaves ----

MemberList list_of(const ReceiveFixture& f, std::vector<MemberEntry> members, std::uint64_t version) {
    // Only the members and the version are set and nothing signs the list. It can serve as the
    // locally held list, but not as an update that is expected to be accepted.
    auto list = kelu_core::room::new_member_list(f.ids.topic_id);
    list.members = std::move(members);
    list.version = version;
    return list;
}

// Performs both steps that a caller must take: receive the message, then apply the resulting
// change to the list, which is modified in place.
std::vector<RoomEvent> apply(ReceiveFixture& f, const Bytes& message, MemberList& list) {
    auto step = f.state.on_message(message, f.carol_id(), kT0);
    EXPECT_TRUE(step.member_change);
    // EXPECT_TRUE records a failure but does not stop, and ASSERT_TRUE cannot be used in a
    // function that returns a value. Without this line an empty optional would be dereferenced.
    if (!step.member_change) return {};
    return f.state.apply_member_change(std::move(*step.member_change), list);
}

TEST(MemberJoin, NewMemberIsAppendedThenJoinedAndUpdatedAreSent) {
    ReceiveFixture f;
    auto list = list_of(f, {{f.me_id(), "Me", 1}}, 1);
    auto events = apply(f, f.seal({RoomPayload::Join{"Bob"}}, *f.bob), list);
    ASSERT_EQ(list.members.size(), 2u);
    EXPECT_EQ(list.members[1].node_id, f.bob_id());
    EXPECT_EQ(list.members[1].name, "Bob");
    EXPECT_EQ(list.version, 2u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (RoomEvent{RoomEvent::MemberJoined{"Bob"}}));
    // Compared with the list after the join: the event must carry version 2 with both members, so
    // it has to be built after the change.
    EXPECT_EQ(events[1], (RoomEvent{RoomEvent::MembersUpdated{list}}));
}

TEST(MemberJoin, RepeatedJoinKeepsOneEntryAndRaisesNoSecondJoinedEvent) {
    ReceiveFixture f;
    auto list = list_of(f, {{f.bob_id(), "Bob", 1}}, 4);
    // The same name again changes nothing, and the version stays at 4. The list is still sent, so
    // a repeated join refreshes the receivers of the event.
    auto same = apply(f, f.seal({RoomPayload::Join{"Bob"}}, *f.bob), list);
    EXPECT_EQ(list.members.size(), 1u);
    EXPECT_EQ(list.version, 4u);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], (RoomEvent{RoomEvent::MembersUpdated{list}}));

    // A new name for a listed node is an edit, not a join: the version goes from 4 to 5, the
    // joining time stays 1 and no MemberJoined is raised.
    auto renamed = apply(f, f.seal({RoomPayload::Join{"Robert"}}, *f.bob), list);
    ASSERT_EQ(list.members.size(), 1u);
    EXPECT_EQ(list.members[0].name, "Robert");
    EXPECT_EQ(list.members[0].joined_at, 1u);
    EXPECT_EQ(list.version, 5u);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0], (RoomEvent{RoomEvent::MembersUpdated{list}}));
}

TEST(MemberLeave, NodeListedTwiceLosesBothEntriesWithOneVersionStep) {
    ReceiveFixture f;
    // Removal must go through the whole list, not stop at the first match. Two entries go but the
    // version rises once, from 7 to 8, and the event takes the name of the first entry, "Bob", not
    // "Bobby".
    auto list = list_of(f, {{f.bob_id(), "Bob", 1}, {f.me_id(), "Me", 1}, {f.bob_id(), "Bobby", 2}}, 7);
    auto events = apply(f, f.seal({RoomPayload::Leave{}}, *f.bob), list);
    ASSERT_EQ(list.members.size(), 1u);
    EXPECT_EQ(list.members[0].node_id, f.me_id());
    EXPECT_EQ(list.version, 8u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (RoomEvent{RoomEvent::MemberLeft{"Bob"}}));
    EXPECT_EQ(events[1], (RoomEvent{RoomEvent::MembersUpdated{list}}));
}

TEST(MemberLeave, UnlistedNodeSendsOnlyTheUnchangedList) {
    ReceiveFixture f;
    auto list = list_of(f, {{f.me_id(), "Me", 1}}, 3);
    const auto before = list;
    // With nothing to remove, the version stays at 3 and nobody is reported as having left.
    auto events = apply(f, f.seal({RoomPayload::Leave{}}, *f.bob), list);
    EXPECT_EQ(list, before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (RoomEvent{RoomEvent::MembersUpdated{before}}));
}

TEST(MemberLeave, EmptyFirstNameSendsNoLeftEventButRemovesTheEntries) {
    ReceiveFixture f;
    // The first entry decides the name even if it is empty; the search does not go on to "Bob". An
    // empty name suppresses the MemberLeft event only, while both entries still go and the version
    // rises to 4.
    auto list = list_of(f, {{f.bob_id(), "", 1}, {f.bob_id(), "Bob", 1}}, 3);
    auto events = apply(f, f.seal({RoomPayload::Leave{}}, *f.bob), list);
    EXPECT_TRUE(list.members.empty());
    EXPECT_EQ(list.version, 4u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<RoomEvent::MembersUpdated>(events[0].value));
}

// ---- member list updates ----

TEST(MemberListUpdate, SignedListOmittingThisNodeRemovesItAndReplacesTheList) {
    ReceiveFixture f;
    const auto update = f.signed_list({f.bob_id(), f.carol_id()}, 5);
    auto list = list_of(f, {{f.me_id(), "Me", 1}, {f.bob_id(), "Bob", 1}}, 2);
    logging::Capture cap;
    // Bob delivers a list that he did not sign, and it is accepted for the owner's signature
    // inside it.
    auto events = apply(f, f.list_update(update, *f.bob), list);
    // Full equality: the received list replaces the local one, version included, and nothing is
    // merged. The local entry for this node does not survive.
    EXPECT_EQ(list, update);
    ASSERT_EQ(events.size(), 2u);
    // The removal comes before the updated list, so a receiver that handles events in order learns
    // the reason first.
    EXPECT_EQ(events[0], (RoomEvent{RoomEvent::RemovedFromRoom{}}));
    EXPECT_EQ(events[1], (RoomEvent{RoomEvent::MembersUpdated{update}}));
    EXPECT_TRUE(records_of(cap, kLogTarget).empty());
}

TEST(MemberListUpdate, SignedListNamingThisNodeOnlyUpdates) {
    ReceiveFixture f;
    const auto update = f.signed_list({f.me_id()}, 5);
    auto list = list_of(f, {{f.me_id(), "Me", 1}, {f.bob_id(), "Bob", 1}}, 2);
    // Carol is in neither list, yet her update is accepted: what counts is the signature on the
    // list, not whether its carrier is a member.
    auto events = apply(f, f.list_update(update, *f.carol), list);
    EXPECT_EQ(list, update);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (RoomEvent{RoomEvent::MembersUpdated{update}}));
}

TEST(MemberListUpdate, JoinAfterAnAcceptedRemovalAppendsToTheNewListAndIsAnnounced) {
    ReceiveFixture f;
    auto list = list_of(f, {{f.me_id(), "Me", 1}, {f.bob_id(), "Bob", 1}}, 2);
    // Bob was listed at version 2 and is gone after this replacement at version 6. His join is
    // therefore judged against the new list: he is appended and announced as new, and the version
    // becomes 7.
    apply(f, f.list_update(f.signed_list({f.me_id()}, 6), *f.carol), list);
    ASSERT_EQ(list.members.size(), 1u);
    auto events = apply(f, f.seal({RoomPayload::Join{"Bob"}}, *f.bob), list);
    EXPECT_EQ(list.members.size(), 2u);
    EXPECT_EQ(list.version, 7u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (RoomEvent{RoomEvent::MemberJoined{"Bob"}}));
}

struct RefusedUpdate {
    const char* name;
    std::function<Bytes(const ReceiveFixture&)> make;
    std::string message;
    // False for a body that cannot be decoded, whose warning is expected without the sender field.
    bool sender_field;
};

class RefusedUpdateTest : public ::testing::TestWithParam<RefusedUpdate> {};

TEST_P(RefusedUpdateTest, UpdateIsDroppedWithAWarningAndChangesNothing) {
    ReceiveFixture f;
    // An accepted list at version 5 first: replays must not go below it.
    auto accepted = f.state.on_message(f.list_update(f.signed_list({f.me_id()}, 5), *f.bob), f.carol_id(), kT0);
    // The change is never applied in this test. The later refusals still name version 5, so the
    // newest accepted version is recorded by on_message itself and not by apply_member_change.
    ASSERT_TRUE(accepted.member_change);

    logging::Capture cap;
    auto step = f.state.on_message(GetParam().make(f), f.carol_id(), kT0);
    EXPECT_TRUE(empty(step));
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    if (GetParam().sender_field) {
        expect_record(recs[0], logging::Level::Warn, GetParam().message, {{"sender", hex_prefix4(f.bob_id())}});
    } else {
        expect_record(recs[0], logging::Level::Warn, GetParam().message);
    }

    // A newer honest list is still accepted afterwards.
    auto newer = f.state.on_message(f.list_update(f.signed_list({f.me_id()}, 6), *f.bob), f.carol_id(), kT0);
    // Some refused lists claimed version 9. If a refused list could raise the recorded version,
    // version 6 would be turned down here, and one forged message could block honest updates.
    EXPECT_TRUE(newer.member_change);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUpdateTest,
    ::testing::Values(
        RefusedUpdate{"forged_by_a_member",
                      [](const ReceiveFixture& f) { return f.list_update(f.signed_list({f.bob_id()}, 9, f.bob.get()), *f.bob); },
                      "member list update signature verification failed", true},
        RefusedUpdate{"tampered_after_signing",
                      [](const ReceiveFixture& f) {
                          auto list = f.signed_list({f.me_id(), f.bob_id()}, 9);
                          // The signature covers the members, so dropping one after signing makes
                          // it invalid.
                          list.members.pop_back();
                          return f.list_update(list, *f.bob);
                      },
                      "member list update signature verification failed", true},
        RefusedUpdate{"another_rooms_id",
                      [](const ReceiveFixture& f) {
                          auto list = f.signed_list({f.bob_id()}, 9);
                          list.room_id[0] ^= 1;
                          // The list is signed again after its room id was changed. The owner's
                          // signature is thus valid and only the comparison of room ids can refuse
                          // it, which stops a list of one room from being used in another with the
                          // same owner.
                          kelu_core::room::sign_member_list(list, f.owner);
                          return f.list_update(list, *f.bob);
                      },
                      "member list update for another room", true},
        RefusedUpdate{"older_version_replayed",
                      [](const ReceiveFixture& f) { return f.list_update(f.signed_list({f.bob_id()}, 4), *f.bob); },
                      "member list update version 4 not newer than 5", true},
        RefusedUpdate{"same_version_replayed",
                      [](const ReceiveFixture& f) { return f.list_update(f.signed_list({f.me_id()}, 5), *f.bob); },
                      "member list update version 5 not newer than 5", true},
        RefusedUpdate{"undecodable",
                      [](const ReceiveFixture& f) { return f.seal({RoomPayload::MemberListUpdate{{1, 2, 3}}}, *f.bob); },
                      "failed to deserialize member list update: unexpected end of input", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- address exchange: report and reply ----

TEST(AddrExchange, OwnRecordIsReportedAndAnsweredAsFirstContact) {
    ReceiveFixture f;
    const Bytes msg = f.exchange(*f.bob, f.bob_id());
    logging::Capture cap;
    auto step = f.state.on_message(msg, f.carol_id(), kT0);
    ASSERT_EQ(step.events.size(), 1u);
    const auto& ev = std::get<RoomEvent::PeerAddrExchanged>(step.events[0].value);
    EXPECT_EQ(ev.peer, f.bob_id());
    // The event passes on the encoded record as it arrived, not a decoded form.
    EXPECT_EQ(ev.endpoint_addr, kelu_net::encode_endpoint_addr(NodeAddress{f.bob_id(), {}}));
    ASSERT_TRUE(step.reply);
    EXPECT_EQ(step.reply->peer, f.bob_id());
    // The first exchange from a peer is marked as such, and each of these uses up a place in the
    // current window.
    EXPECT_TRUE(step.reply->first_contact);
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Debug, "received addr exchange from " + hex_prefix4(f.bob_id()));
}

TEST(AddrExchange, RecordNamingAnotherNodeIsDroppedWithAWarning) {
    ReceiveFixture f;
    logging::Capture cap;
    // Bob's seal is valid, but the record inside names Carol. Without this comparison a member
    // could spread addresses in another node's name.
    auto step = f.state.on_message(f.exchange(*f.bob, f.carol_id()), f.carol_id(), kT0);
    EXPECT_TRUE(empty(step));
    // A dropped exchange must not enter the peer either, or Bob's next honest one would no longer
    // count as a first contact.
    EXPECT_FALSE(f.state.limits().knows(f.bob_id()));
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Warn, "dropping addr exchange whose record names another node",
                  {{"peer", hex_prefix4(f.bob_id())}, {"record", hex_prefix4(f.carol_id())}});
}

TEST(AddrExchange, UndecodableRecordIsPassedOnUndecoded) {
    ReceiveFixture f;
    // With no readable id there is nothing to compare with the sender, so the bytes go out
    // unchanged and the receiver of the event has to cope with them.
    auto step = f.state.on_message(f.seal({RoomPayload::AddrExchange{{1, 2, 3}}}, *f.bob), f.carol_id(), kT0);
    ASSERT_EQ(step.events.size(), 1u);
    EXPECT_EQ(std::get<RoomEvent::PeerAddrExchanged>(step.events[0].value).endpoint_addr, (Bytes{1, 2, 3}));
}

TEST(AddrExchange, WithoutAnEndpointEveryExchangeIsReportedButNoneAnswered) {
    ReceiveFixture f;
    ReceiveState st(f.config(false), kT0);
    for (int i = 0; i < 3; ++i) {
        // The exchanges are 100 seconds apart, longer than the interval between replies to one
        // peer. The missing replies are therefore due to the missing endpoint and not to the
        // limits.
        auto step = st.on_message(f.exchange(*f.bob, f.bob_id()), f.carol_id(), kT0 + std::chrono::seconds(100 * i));
        EXPECT_EQ(step.events.size(), 1u);
        EXPECT_FALSE(step.reply);
    }
    auto up = st.on_neighbor_up(f.bob_id());
    // Without an address there is nothing to announce, but the new neighbour is still handed back
    // for joining.
    EXPECT_FALSE(up.announce);
    EXPECT_EQ(up.join, f.bob_id());
}

TEST(AddrExchange, SixthFirstContactInAWindowIsRefusedWithTheTopicInTheWarning) {
    ReceiveFixture f;
    std::vector<std::shared_ptr<const crypto::SigningKey>> peers;
    for (std::uint8_t i = 0; i < 6; ++i) peers.push_back(node_key(static_cast<std::uint8_t>(40 + i)));
    // These five contacts use up the window that opened at kT0.
    for (int i = 0; i < 5; ++i) {
        auto step = f.state.on_message(f.exchange(*peers[i], peers[i]->public_key()), f.carol_id(), kT0 + 1s);
        ASSERT_TRUE(step.reply) << i;
    }
    logging::Capture cap;
    auto sixth = f.state.on_message(f.exchange(*peers[5], peers[5]->public_key()), f.carol_id(), kT0 + 2s);
    EXPECT_EQ(sixth.events.size(), 1u) << "reported whatever the limit decides";
    EXPECT_FALSE(sixth.reply);
    auto recs = records_of(cap, kLogTarget);
    // The first record is the ordinary note about the received exchange; the warning comes second.
    ASSERT_EQ(recs.size(), 2u);
    expect_record(recs[1], logging::Level::Warn, "first-contact rate limit reached (5/30s)", {{"topic", f.topic()}});

    // Its next exchange is answered at once, inside the same window.
    auto again = f.state.on_message(f.exchange(*peers[5], peers[5]->public_key()), f.carol_id(), kT0 + 3s);
    ASSERT_TRUE(again.reply);
    EXPECT_FALSE(again.reply->first_contact);
}

// ---- address exchange: the limits with a test clock ----

NodeId peer_id(std::uint16_t n) {
    // Spreads the number over two bytes, so each 16-bit value gives a different id. These ids need
    // not be real keys because the limits only tell them apart.
    NodeId id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = 0xee;
    return id;
}

TEST(AddrExchangeLimits, WindowCountsWholeSecondsAndRestartsAtThirtyOne) {
    // Elapsed time is cut to whole seconds and compared with "more than 30", so the window lasts
    // until second 31.
    AddrExchangeLimits limits(kT0);
    for (std::uint16_t i = 0; i < 5; ++i) EXPECT_EQ(limits.on_exchange(peer_id(i), kT0 + 1s).decision, Decision::Reply);
    // 30.9 s after the window opened is still 30 whole seconds: inside.
    EXPECT_EQ(limits.on_exchange(peer_id(5), kT0 + 30900ms).decision, Decision::RateLimited);
    // 31.0 s opens a new window, which this contact is the first of.
    const auto v = limits.on_exchange(peer_id(6), kT0 + 31s);
    EXPECT_EQ(v.decision, Decision::Reply);
    EXPECT_TRUE(v.first_contact);
    // Peers 7 to 10 fill the window that peer 6 opened at 31 s, making five. Peer 11 comes 10
    // seconds into that window and is refused.
    for (std::uint16_t i = 7; i < 11; ++i) EXPECT_EQ(limits.on_exchange(peer_id(i), kT0 + 40s).decision, Decision::Reply);
    EXPECT_EQ(limits.on_exchange(peer_id(11), kT0 + 41s).decision, Decision::RateLimited);
}

TEST(AddrExchangeLimits, KnownPeerIsAnsweredAgainOnlyAfterSixtyOneWholeSeconds) {
    AddrExchangeLimits limits(kT0);
    ASSERT_EQ(limits.on_exchange(peer_id(1), kT0).decision, Decision::Reply);
    auto early = limits.on_exchange(peer_id(1), kT0 + 30s);
    EXPECT_EQ(early.decision, Decision::Skip);
    EXPECT_FALSE(early.first_contact);
    // 60.9 s count as 60, which is not yet more than 60. The skipped exchanges do not restart the
    // interval either: if they did, the one at 61 s would be skipped as well.
    EXPECT_EQ(limits.on_exchange(peer_id(1), kT0 + 60900ms).decision, Decision::Skip);
    auto later = limits.on_exchange(peer_id(1), kT0 + 61s);
    EXPECT_EQ(later.decision, Decision::Reply);
    EXPECT_FALSE(later.first_contact);
    // The interval now runs from the reply at 61 s, so one second later the peer has to wait
    // again.
    EXPECT_EQ(limits.on_exchange(peer_id(1), kT0 + 62s).decision, Decision::Skip);
}

TEST(AddrExchangeLimits, ForgottenPeerIsAFirstContactAgainAndUsesAPlace) {
    AddrExchangeLimits limits(kT0);
    ASSERT_EQ(limits.on_exchange(peer_id(1), kT0).decision, Decision::Reply);
    limits.forget(peer_id(1));
    EXPECT_FALSE(limits.knows(peer_id(1)));
    auto v = limits.on_exchange(peer_id(1), kT0 + 1s);
    EXPECT_EQ(v.decision, Decision::Reply);
    EXPECT_TRUE(v.first_contact);
    // Peer 1 counts twice, before and after being forgotten. With peers 2, 3 and 4 that makes five
    // places, so peer 9 is refused. Forgetting a peer gives its place in the window back to
    // nobody.
    for (std::uint16_t i = 2; i < 5; ++i) EXPECT_EQ(limits.on_exchange(peer_id(i), kT0 + 2s).decision, Decision::Reply);
    EXPECT_EQ(limits.on_exchange(peer_id(9), kT0 + 3s).decision, Decision::RateLimited);
}

TEST(AddrExchangeLimits, ClockReadingEarlierCountsAsNoTimePassed) {
    AddrExchangeLimits limits(kT0);
    ASSERT_EQ(limits.on_exchange(peer_id(1), kT0 + 100s).decision, Decision::Reply);
    // The difference is -90 s and must count as zero. Read as an unsigned number it would be huge,
    // and the peer would be answered again at once.
    EXPECT_EQ(limits.on_exchange(peer_id(1), kT0 + 10s).decision, Decision::Skip);
}

TEST(AddrExchangeLimits, InstantsFurtherApartThanTheClocksRangeCountAsLongElapsed) {
    // The difference of the two ends of the clock does not fit its own count type.
    AddrExchangeLimits limits(Instant::min());
    for (std::uint16_t i = 0; i < 5; ++i) ASSERT_EQ(limits.on_exchange(peer_id(i), Instant::min()).decision, Decision::Reply);
    ASSERT_EQ(limits.on_exchange(peer_id(5), Instant::min()).decision, Decision::RateLimited);
    // Wrapping arithmetic would make the distance from min to max come out as -1, which reads as
    // no time passed. The window would then still be full and peer 6 refused.
    EXPECT_EQ(limits.on_exchange(peer_id(6), Instant::max()).decision, Decision::Reply) << "a new window";
    EXPECT_EQ(limits.on_exchange(peer_id(5), Instant::max()).decision, Decision::Reply);
}

TEST(AddrExchangeLimits, PeersSilentForTheReplyIntervalAreForgotten) {
    AddrExchangeLimits limits(kT0);
    limits.on_exchange(peer_id(1), kT0);
    limits.on_exchange(peer_id(2), kT0 + 30s);
    EXPECT_EQ(limits.tracked(), 2u);
    // The next exchange, even from another peer, clears out old entries. Peer 1 was last heard 61
    // seconds before and goes; peer 2 was heard 31 seconds before and stays.
    limits.on_exchange(peer_id(3), kT0 + 61s);
    EXPECT_FALSE(limits.knows(peer_id(1)));
    EXPECT_TRUE(limits.knows(peer_id(2)));
    EXPECT_EQ(limits.tracked(), 2u);
}

TEST(AddrExchangeLimits, TableNeverHoldsMoreThanItsCapAndForgetsTheLongestSilent) {
    AddrExchangeLimits limits(kT0);
    const auto n = static_cast<std::uint16_t>(kMaxTrackedPeers + 10);
    // One peer per millisecond, so the age order is the number order. Peers are entered whether or
    // not they get a reply, which is why a flood of new ids could fill the table if it had no cap.
    for (std::uint16_t i = 0; i < n; ++i) limits.on_exchange(peer_id(i), kT0 + std::chrono::milliseconds(i));
    EXPECT_EQ(limits.tracked(), kMaxTrackedPeers);
    // The ten entries above the cap push out the ten oldest, 0 to 9, so peer 10 is the oldest one
    // left.
    for (std::uint16_t i = 0; i < 10; ++i) EXPECT_FALSE(limits.knows(peer_id(i))) << i;
    EXPECT_TRUE(limits.knows(peer_id(10)));
    EXPECT_TRUE(limits.knows(peer_id(n - 1)));
}

// ---- neighbours, errors, cancellation ----

TEST(ReceiveEvents, NeighborUpSendsOneIdJoinsItAndAnnounces) {
    ReceiveFixture f;
    logging::Capture cap;
    // The result only says what is to be done: the event to pass on, the peer to join and whether
    // to announce the own address. The caller carries this out and reports the outcome through the
    // recording methods tested further down.
    auto up = f.state.on_neighbor_up(f.bob_id());
    EXPECT_EQ(up.event, (RoomEvent{RoomEvent::NeighborUp{{f.bob_id()}}}));
    EXPECT_EQ(up.join, f.bob_id());
    EXPECT_TRUE(up.announce);
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Info, "neighbor UP", {{"topic", f.topic()}, {"peer", hex_prefix4(f.bob_id())}});
}

TEST(ReceiveEvents, NeighborDownForgetsThePeerForTheAddressExchange) {
    ReceiveFixture f;
    f.state.on_message(f.exchange(*f.bob, f.bob_id()), f.carol_id(), kT0);
    ASSERT_TRUE(f.state.limits().knows(f.bob_id()));
    logging::Capture cap;
    // A neighbour that went away may return with another address. Forgetting it makes its next
    // exchange a first contact, answered after 1 second here, where a known peer would be skipped
    // for the rest of the interval.
    EXPECT_EQ(f.state.on_neighbor_down(f.bob_id()), (RoomEvent{RoomEvent::NeighborDown{f.bob_id()}}));
    EXPECT_FALSE(f.state.limits().knows(f.bob_id()));
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    expect_record(recs[0], logging::Level::Info, "neighbor DOWN", {{"topic", f.topic()}, {"peer", hex_prefix4(f.bob_id())}});
    auto next = f.state.on_message(f.exchange(*f.bob, f.bob_id()), f.carol_id(), kT0 + 1s);
    ASSERT_TRUE(next.reply);
    EXPECT_TRUE(next.reply->first_contact);
}

TEST(ReceiveEvents, LoopRecordsForErrorsLagAndCancellation) {
    ReceiveFixture f;
    logging::Capture cap;
    f.state.on_receiver_error("stream broke");
    f.state.on_lagged();
    f.state.on_cancelled();
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 3u);
    expect_record(recs[0], logging::Level::Warn, "gossip receiver error: stream broke");
    expect_record(recs[1], logging::Level::Warn, "gossip receiver lagged — some messages may have been missed");
    // Cancellation is a normal end and is logged as information, while an error or a lag means
    // that messages may be lost and is a warning.
    expect_record(recs[2], logging::Level::Info, "receive_loop cancelled — exiting cleanly", {{"topic", f.topic()}});
}

// ---- the own address: announcement and reply ----

p2p::EndpointAddr own_addr(const ReceiveFixture& f, std::optional<std::string> relay) {
    p2p::EndpointAddr a;
    a.id = f.me_id();
    a.relay_url = std::move(relay);
    a.direct.emplace_back(asio::ip::make_address("127.0.0.1"), 4433);
    return a;
}

TEST(OwnAddress, AnnouncementCarriesTheNodesRecordSealedByItsKey) {
    ReceiveFixture f;
    const auto own = own_addr(f, "https://relay.example/");
    auto bytes = f.state.announcement_envelope(own);
    ASSERT_TRUE(bytes);
    auto opened = open_envelope(*bytes, f.ids.room_key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sender, f.me_id());
    const auto& body = std::get<RoomPayload::AddrExchange>(opened->payload.value).endpoint_addr;
    auto record = kelu_net::decode_endpoint_addr(body);
    ASSERT_TRUE(record);
    // Decoding the announced record must give back the complete address, relay and direct address
    // included, not just the id.
    EXPECT_EQ(kelu_net::to_endpoint_addr(*record), own);

    // A member receiving it reports it and answers.
    ReceiveState bob(ReceiveConfig{f.ids.topic_id, f.ids.room_key, f.owner.public_key(), f.bob, true}, kT0);
    auto step = bob.on_message(*bytes, f.me_id(), kT0);
    EXPECT_EQ(step.events.size(), 1u);
    EXPECT_TRUE(step.reply);
}

TEST(OwnAddress, AddressThatCannotBeEncodedStopsAnnouncementWithAWarningAndReplySilently) {
    ReceiveFixture f;
    const auto own = own_addr(f, "not a url");
    logging::Capture cap;
    EXPECT_FALSE(f.state.announcement_envelope(own));
    // Fails for the same reason as the announcement but must add no record, so the single record
    // expected below belongs to the call before it.
    EXPECT_FALSE(f.state.reply_envelope(own));
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Warn);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    // The rest is the encoder's own text and is left open.
    EXPECT_EQ(recs[0].message.rfind("failed to serialize endpoint addr: ", 0), 0u) << recs[0].message;
}

TEST(OwnAddress, OutcomeRecordsOfAnnouncementAndReply) {
    ReceiveFixture f;
    logging::Capture cap;
    f.state.join_peers_failed("no route");
    f.state.announcement_failed("closed");
    f.state.announcement_sent(own_addr(f, "https://relay.example/"));
    f.state.reply_failed("closed");
    // An address without a relay is logged as "none", so the field is present in either case.
    f.state.reply_sent(AddrReply{f.bob_id(), true}, own_addr(f, std::nullopt));
    f.state.reply_sent(AddrReply{f.bob_id(), false}, own_addr(f, "https://relay.example/"));
    auto recs = records_of(cap, kLogTarget);
    ASSERT_EQ(recs.size(), 6u);
    expect_record(recs[0], logging::Level::Warn, "join_peers on NeighborUp failed: no route");
    expect_record(recs[1], logging::Level::Warn, "failed to broadcast addr exchange: closed");
    expect_record(recs[2], logging::Level::Debug, "broadcast fresh addr exchange on neighbor up",
                  {{"relay_url", "https://relay.example/"}});
    expect_record(recs[3], logging::Level::Warn, "addr exchange response failed: closed");
    expect_record(recs[4], logging::Level::Info, "responded to addr exchange",
                  {{"topic", f.topic()}, {"peer", hex_prefix4(f.bob_id())}, {"first_contact", "true"}, {"relay_url", "none"}});
    expect_record(recs[5], logging::Level::Info, "responded to addr exchange",
                  {{"topic", f.topic()},
                   {"peer", hex_prefix4(f.bob_id())},
                   {"first_contact", "false"},
                   {"relay_url", "https://relay.example/"}});
}

TEST(OwnAddress, RetrySealIsSilentAndOpensLikeTheAnnouncement) {
    ReceiveFixture f;
    logging::Capture cap;
    auto bytes = seal_own_addr(own_addr(f, std::nullopt), *f.me, f.ids.room_key);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(open_envelope(*bytes, f.ids.room_key));
    // seal_own_addr returns its error with the stage at which it failed and leaves the logging to
    // the caller. Here the relay is no URL, so it stops at encoding, before anything is sealed.
    auto bad = seal_own_addr(own_addr(f, "::"), *f.me, f.ids.room_key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().stage, AddrSealError::Stage::Encode);
    EXPECT_TRUE(records_of(cap, kLogTarget).empty());
}

}  // namespace
