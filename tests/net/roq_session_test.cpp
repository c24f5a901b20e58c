// RoQ sessions over real QUIC connections: two loopback endpoints in this process, the dialling
// side writing datagrams and streams by hand, the accepting side running the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/p2p/endpoint.h"
#include "platform/p2p/quic_internal.h"
#include "platform/rt/rt.h"
#include "platform/rt/rt_test_util.h"
#include "net/node_fixture.h"
#include "src/net/roq/session.h"
#include "src/net/voice.h"

namespace {

using namespace std::chrono_literals;
using base::Bytes;
using kelu_net::SharedBytes;
namespace roq = kelu_net::roq;
namespace rtp = kelu_net::rtp;
using rt_test::eventually;

constexpr std::string_view kTarget = roq::kSessionTarget;

// A voice packet whose payload is `size` bytes of `fill`.
rtp::Packet voice(std::uint16_t seq, std::size_t size = 20, std::uint8_t fill = 0xA5) {
    rtp::Packet p;
    p.header.payload_type = 111;
    p.header.sequence_number = seq;
    p.header.timestamp = 960u * seq;
    p.header.ssrc = 0x01020304;
    p.payload = SharedBytes(Bytes(size, fill));
    return p;
}

// The buffer gets its exact size first, so the count returned by the write adds nothing. The
// header takes 12 bytes: a default voice packet of 20 payload bytes makes 32.
Bytes marshal(const rtp::Packet& p) {
    Bytes out(p.marshal_size());
    (void)p.marshal_to(out);
    return out;
}

// Puts the flow id, as a QUIC varint, in front of the RTP bytes. For flow 0 that is one byte, so a
// default voice packet makes a datagram of 33 bytes.
Bytes datagram(std::uint64_t flow, std::uint16_t seq) {
    return roq::RoqDatagram{flow, SharedBytes(marshal(voice(seq)))}.encode();
}

// The stream form: the flow id, then each packet behind its length.
Bytes stream_of(std::uint64_t flow, const std::vector<Bytes>& packets) {
    Bytes out;
    // Ids and lengths below 64 take one byte each. Two default packets on flow 0 therefore make 1
    // + (1 + 32) * 2 = 67 bytes, a layout the truncation cases below depend on.
    roq::encode_varint(flow, out);
    for (const auto& p : packets) {
        roq::encode_varint(p.size(), out);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Compares the whole message, so a record whose text merely begins with `message` is not counted.
// Tests that know only the start of a message use Capture::find instead.
std::size_t count(const logging::Capture& cap, std::string_view message, logging::Level level) {
    std::size_t n = 0;
    for (const auto& r : cap.records())
        if (r.target == kTarget && r.message == message && r.level == level) ++n;
    return n;
}

// The marker for an absent field makes a comparison fail with readable text. It is not an empty
// string, which could pass for a field that is present but blank.
std::string field(const logging::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
        if (f.name == name) return f.value;
    return "<missing>";
}

// Gives each test its own pair of endpoints and one open connection between them. `dialled_` is
// the side the tests write to by hand, `accepted_` the side the session under test reads from.
class RoqSessionTest : public node_test::NodeTest {
protected:
    void SetUp() override {
        p2p::EndpointConfig cfg;
        // Port 0 lets the system choose a free port, and the address given to connect below takes
        // the real one from bound_addrs().
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.alpns = {std::string(kelu_net::voice::kVoiceAlpn)};
        server_ = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
        client_ = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
        p2p::EndpointAddr to{server_.node_id(), std::nullopt, server_.bound_addrs()};
        auto c = run(client_.connect(to, std::string(kelu_net::voice::kVoiceAlpn)));
        // A fatal failure here keeps the test body from running, so the tests can use `dialled_`
        // without checking it again.
        ASSERT_TRUE(c) << to_string(c.error());
        dialled_ = *c;
        accepted_ = *run(server_.accept());
    }

    // Lets go of both connection handles before closing the endpoints they came from. Sessions are
    // locals of the test bodies, so they are gone by now.
    void TearDown() override {
        dialled_ = {};
        accepted_ = {};
        run(client_.close());
        run(server_.close());
    }

    roq::RoqSession session() { return roq::RoqSession(rt_.executor(), accepted_); }

    void send(std::uint64_t flow, std::uint16_t seq) { send_raw(datagram(flow, seq)); }
    // ASSERT returns only from this helper. A refused datagram marks the test as failed, but the
    // body goes on and will usually fail again at its next read.
    void send_raw(Bytes d) { ASSERT_TRUE(dialled_.send_datagram(std::move(d))); }

    // Opens a stream from the dialling side, writes `bytes` and finishes it. The reader may give
    // up on the stream first (and stop it), so the write and the finish may fail.
    void write_stream(const Bytes& bytes) {
        auto s = run(dialled_.open_uni());
        ASSERT_TRUE(s);
        if (run(s->write_all(bytes))) (void)run(s->finish());
    }

    // The sequence number of the flow's next packet.
    std::uint16_t next_seq(roq::ReceiveFlow& flow) {
        // Waits for the next packet, so tests also use it as a barrier: once a late packet on one
        // flow has been read, the session has dealt with the datagrams sent before it.
        auto p = run(flow.read_rtp_packet());
        EXPECT_TRUE(p) << to_string(p.error());
        // No test sends sequence number 0xFFFF, so a failed read cannot be mistaken for an
        // expected packet.
        return p ? p->header.sequence_number : 0xFFFF;
    }

    // Packets queued in a parked flow; nothing when `id` is not parked.
    std::optional<std::size_t> parked_len(const roq::RoqSession& s, std::uint64_t id) {
        // The registry and the id are parameters, not captures, so they live in the coroutine's
        // own frame, and the shared pointer keeps the registry alive across the wait for the lock.
        auto look = [](std::shared_ptr<roq::RecvFlows> reg, std::uint64_t id) -> rt::Task<std::optional<std::size_t>> {
            auto lock = reg->mu.lock();
            // The guard stays until the coroutine returns, so the lookup, the pending check and
            // the length all see one state of the map while the session may be adding packets.
            auto g = co_await std::move(lock);
            auto it = reg->flows.find(id);
            // A claimed flow keeps its entry but has nothing pending, so it counts as not parked.
            // A result of 0 would mean something else: parked with an empty queue.
            if (it == reg->flows.end() || !it->second.pending) co_return std::nullopt;
            co_return it->second.pending->receiver.len();
        };
        return run(look(s.recv_flows, id));
    }

    p2p::Endpoint server_, client_;
    p2p::Connection dialled_, accepted_;
};

TEST_F(RoqSessionTest, DatagramsBeforeTheFlowIsOpenedAreParkedAndClaimedInOrder) {
    logging::Capture cap;
    auto s = session();
    for (std::uint16_t seq = 0; seq < 5; ++seq) send(0, seq);
    // All five must be parked before the flow is opened. Otherwise the claim could come first, and
    // late packets would go straight to the open flow without testing the parked queue. An empty
    // optional never equals 5, so the poll also covers the time before the flow exists.
    ASSERT_TRUE(eventually([&] { return parked_len(s, 0) == 5u; }));
    // Five datagrams but one record: the first creates the parked flow and the other four join it.
    EXPECT_EQ(count(cap, "roq creating new recv flow from datagram", logging::Level::Debug), 1u);

    auto flow = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow);
    auto found = cap.find("found incoming flow", kTarget);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, logging::Level::Trace);
    EXPECT_EQ(field(found[0], "flow_id"), "0");
    for (std::uint16_t seq = 0; seq < 5; ++seq) EXPECT_EQ(next_seq(*flow), seq);
    // Once claimed, the flow goes on receiving.
    send(0, 5);
    EXPECT_EQ(next_seq(*flow), 5);
}

TEST_F(RoqSessionTest, AFlowIdIsOpenedOncePerDirection) {
    auto s = session();
    send(9, 0);
    // Without this wait new_receive_flow(9) might run before the datagram arrives and open a fresh
    // flow, leaving the claim untested.
    ASSERT_TRUE(eventually([&] { return parked_len(s, 9) == 1u; }));

    EXPECT_TRUE(run(s.new_send_flow(0)));
    EXPECT_TRUE(run(s.new_receive_flow(0)));  // send flow 0 does not take receive flow 0
    EXPECT_TRUE(run(s.new_receive_flow(9)));  // claims the parked flow
    EXPECT_TRUE(run(s.new_send_flow(9)));
    struct Case {
        const char* name;
        bool send;
        std::uint64_t id;
        const char* error;
    };
    // Flow 0 was opened directly and flow 9 by claiming, and each is tried again in both
    // directions. The error text is the same for sending and receiving, so the case name is what
    // tells a failure apart.
    const Case cases[] = {
        {"send flow 0 again", true, 0, "duplicated flow ID: 0"},
        {"receive flow 0 again", false, 0, "duplicated flow ID: 0"},
        {"claimed flow 9 again", false, 9, "duplicated flow ID: 9"},
        {"send flow 9 again", true, 9, "duplicated flow ID: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.send) {
            auto r = run(s.new_send_flow(c.id));
            ASSERT_FALSE(r);
            EXPECT_EQ(to_string(r.error()), c.error);
        } else {
            auto r = run(s.new_receive_flow(c.id));
            ASSERT_FALSE(r);
            EXPECT_EQ(to_string(r.error()), c.error);
        }
    }
}

TEST_F(RoqSessionTest, StreamPacketsArriveInOrderUntilTheStreamEndsOrBreaks) {
    auto s = session();
    auto flow = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow);
    const Bytes p0 = marshal(voice(0)), p1 = marshal(voice(1)), p2 = marshal(voice(2));
    Bytes cut_in_packet = stream_of(0, {p0, p1});
    // Takes the 67 bytes down to 64, which leaves 29 of the second packet's 32 bytes. The first
    // packet is still whole and has to be delivered.
    cut_in_packet.resize(cut_in_packet.size() - 3);
    Bytes cut_in_length = stream_of(0, {p0});
    cut_in_length.push_back(0x40);  // a two-byte length with one byte
    Bytes max_length = stream_of(0, {p0});
    // One byte more than 64 MiB. No packet data follows, so the refusal has to come from the
    // length alone.
    roq::encode_varint(67'108'865, max_length);
    // 64 MiB itself passes the stream-form limit but not the session's byte budget.
    Bytes over_budget = stream_of(0, {p0});
    roq::encode_varint(67'108'864, over_budget);
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::uint16_t> delivered;
        std::string warning;
    };
    // The stream form has no end marker, so even a stream that finishes cleanly after a packet is
    // reported as a failed length read. In the last case 0x80 announces a four-byte flow id but
    // only two bytes come, so no flow is known and nothing is delivered.
    const Case cases[] = {
        {"three packets, then the end", stream_of(0, {p0, p1, p2}), {0, 1, 2},
         "roq failed to read packet length: early eof"},
        {"ends inside a packet", cut_in_packet, {0}, "roq failed to read packet data: stream finished early"},
        {"ends inside a length", cut_in_length, {0}, "roq failed to read packet length: early eof"},
        {"a length over 64 MiB", max_length, {0}, "roq packet too large: 67108865"},
        {"a length of 64 MiB", over_budget, {0}, "roq packet too large: 67108864"},
        {"ends inside the flow id", {0x80, 0x00}, {}, "roq failed to read flow id from stream"},
    };
    // One flow serves all six streams, which also shows that a broken stream leaves its flow open
    // for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::Capture cap;
        write_stream(c.stream);
        ASSERT_TRUE(eventually([&] { return count(cap, c.warning, logging::Level::Warn) == 1; }));
        // Waits for the reader task to end as well, so the queue length checked next is final and
        // not a moment in between.
        ASSERT_TRUE(eventually([&] { return count(cap, "roq stream task finished", logging::Level::Trace) == 1; }));
        // The reader delivers each packet before it reads on.
        EXPECT_EQ(flow->receiver.len(), c.delivered.size());
        for (auto seq : c.delivered) EXPECT_EQ(next_seq(*flow), seq);
    }
    // All delivered packets have been read by now, so a remainder here would mean that a packet
    // cut short or refused had kept its share of the budget.
    EXPECT_EQ(s.recv_flows->budget->used(), 0u);
}

TEST_F(RoqSessionTest, AtMostFourFlowsParkAndAFullParkedQueueStopsNothing) {
    logging::Capture cap;
    auto s = session();
    auto flow0 = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow0);
    // The sequence number equals the flow id, so a packet read later also shows which flow it was
    // sent to.
    for (std::uint64_t id = 1; id <= 5; ++id) send(id, static_cast<std::uint16_t>(id));
    // The fifth unknown flow is dropped; a packet behind it still reaches its flow.
    send(0, 100);
    // Flow 0 is already open and takes no parking place. Reading its packet shows that the five
    // before it have been handled, so the checks below need no polling.
    EXPECT_EQ(next_seq(*flow0), 100);
    for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(parked_len(s, id), 1u) << id;
    EXPECT_EQ(parked_len(s, 5), std::nullopt);
    auto dropped = cap.find("roq too many parked flows, dropping packet", kTarget);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, logging::Level::Warn);
    EXPECT_EQ(field(dropped[0], "flow_id"), "5");

    // Nobody reads a parked flow: past its 64 packets they are dropped, and the session goes on.
    // (In batches that the dialling side's datagram queue of 32 holds whole.)
    for (std::uint16_t batch = 0; batch < 8; ++batch) {
        for (std::uint16_t i = 0; i < 10; ++i) send(2, static_cast<std::uint16_t>(batch * 10 + i));
        send(0, static_cast<std::uint16_t>(200 + batch));
        EXPECT_EQ(next_seq(*flow0), 200 + batch);
    }
    EXPECT_EQ(parked_len(s, 2), roq::kFlowQueueCapacity);

    // Claiming a parked flow makes room for another.
    auto flow1 = run(s.new_receive_flow(1));
    ASSERT_TRUE(flow1);
    EXPECT_EQ(next_seq(*flow1), 1);
    send(6, 6);
    ASSERT_TRUE(eventually([&] { return parked_len(s, 6) == 1u; }));
    auto flow2 = run(s.new_receive_flow(2));
    ASSERT_TRUE(flow2);
    EXPECT_EQ(next_seq(*flow2), 2);
    // The queue keeps the oldest packets: the first one, numbered 2, then 0 to 62, which makes 64.
    // The other 17 of the 81 were dropped on arrival.
    for (std::uint16_t seq = 0; seq < 63; ++seq) EXPECT_EQ(next_seq(*flow2), seq);
}

TEST_F(RoqSessionTest, AStreamOverTheByteBudgetIsAbandonedWhileDatagramsGoOn) {
    logging::Capture cap;
    auto s = session();
    auto flow0 = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow0);
    // 700,000 bytes wait in a parked flow; the next 400,000 do not fit the 1 MiB left over.
    const Bytes big = marshal(voice(7, 700'000 - 12));
    Bytes stream = stream_of(3, {big});
    roq::encode_varint(400'000, stream);
    stream.resize(stream.size() + 400'000, 0);
    // Runs as its own task because write_all may wait for a reader that has given up on the
    // stream, which would block the test. The connection and bytes are parameters because the
    // lambda object is gone after this statement, and captures would go with it.
    auto writer = rt::spawn(rt_, [](p2p::Connection c, Bytes bytes) -> rt::Task<bool> {
        auto s = co_await c.open_uni();
        if (!s) co_return false;
        auto w = co_await s->write_all(bytes);
        co_return w.has_value();
    }(dialled_, std::move(stream)));
    // Each datagram is read before the next is sent, so a stall caused by the large stream would
    // show at the packet it held up.
    for (std::uint16_t seq = 0; seq < 20; ++seq) {
        send(0, seq);
        EXPECT_EQ(next_seq(*flow0), seq);
    }
    ASSERT_TRUE(eventually([&] { return count(cap, "roq packet too large: 400000", logging::Level::Warn) == 1; }));
    // Only the parked packet is charged. The refused 400,000 bytes have left no trace in the
    // budget.
    EXPECT_EQ(s.recv_flows->budget->used(), 700'000u);
    send(0, 20);
    EXPECT_EQ(next_seq(*flow0), 20);

    // The parked packet is whole, and reading it gives its bytes back to the budget.
    auto flow3 = run(s.new_receive_flow(3));
    ASSERT_TRUE(flow3);
    auto p = run(flow3->read_rtp_packet());
    ASSERT_TRUE(p) << to_string(p.error());
    EXPECT_EQ(p->payload.size(), 700'000u - 12);
    EXPECT_EQ(s.recv_flows->budget->used(), 0u);
    // The writer may still be waiting inside write_all, and nothing will read the rest of its
    // stream.
    writer.abort();
}

TEST_F(RoqSessionTest, GarbageBetweenTwoGoodDatagramsIsSkipped) {
    auto s = session();
    auto flow = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow);
    struct Case {
        const char* name;
        Bytes garbage;
        std::string flow_error;  // what the flow reads for it; empty when the session drops it
        std::string warning;     // the session's record; empty for none
    };
    // What matters is whether the flow id can be read. 0x80 announces four bytes but three arrive,
    // so the session has no flow to hand the datagram to and logs it. The other two name flow 0,
    // so the bad packet reaches that flow and its reader gets the error.
    const Case cases[] = {
        {"flow id cut short", {0x80, 0x00, 0x00}, "", "roq invalid flow id in datagram"},
        {"not an RTP packet", {0x00, 0x80, 0x6F, 0x00}, "rtp packet of 3 bytes is shorter than its 12-byte header", ""},
        {"flow id only", {0x00}, "rtp packet of 0 bytes is shorter than its 12-byte header", ""},
    };
    std::uint16_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::Capture cap;
        send(0, seq);
        send_raw(c.garbage);
        send(0, static_cast<std::uint16_t>(seq + 1));
        EXPECT_EQ(next_seq(*flow), seq);
        // The error takes the garbage packet's place in the queue, between the two good ones. It
        // does not end the flow, as the read after it shows.
        if (!c.flow_error.empty()) {
            auto bad = run(flow->read_rtp_packet());
            ASSERT_FALSE(bad);
            EXPECT_EQ(to_string(bad.error()), c.flow_error);
        }
        EXPECT_EQ(next_seq(*flow), seq + 1);
        if (!c.warning.empty()) {
            EXPECT_EQ(count(cap, c.warning, logging::Level::Warn), 1u);
        }
        // Each case uses two numbers, 0 and 1, then 2 and 3, then 4 and 5, so a packet left over
        // from one case would fail the next.
        seq = static_cast<std::uint16_t>(seq + 2);
    }
}

TEST_F(RoqSessionTest, ARepeatedWarningIsWrittenOnlyOnceWithinASecond) {
    logging::Capture cap;
    auto s = session();
    auto flow = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow);
    // 0x40 announces a two-byte varint whose second byte is missing, so all twenty fail in the
    // same way.
    for (int i = 0; i < 20; ++i) send_raw({0x40});
    send(0, 1);
    EXPECT_EQ(next_seq(*flow), 1);
    auto recs = cap.find("roq invalid flow id in datagram", kTarget);
    ASSERT_EQ(recs.size(), 1u);
    // The record was written for the first bad datagram, so it counts 1 and not 20.
    EXPECT_EQ(field(recs[0], "count"), "1");
}

TEST_F(RoqSessionTest, DatagramsForADroppedFlowAreDroppedWithOneWarning) {
    logging::Capture cap;
    auto s = session();
    auto flow1 = run(s.new_receive_flow(1));
    ASSERT_TRUE(flow1);
    {
        // The flow is opened and dropped at the end of this block, while the session keeps its
        // entry for id 0.
        auto flow0 = run(s.new_receive_flow(0));
        ASSERT_TRUE(flow0);
    }
    for (std::uint16_t seq = 0; seq < 5; ++seq) send(0, seq);
    // Reading this packet from the other flow shows that the five before it were handled and that
    // a dropped reader does not stop the session.
    send(1, 9);
    EXPECT_EQ(next_seq(*flow1), 9);
    auto recs = cap.find("roq failed to send to receiver: ", kTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Warn);
    EXPECT_EQ(field(recs[0], "flow_id"), "0");
    // The entry stays: the id cannot be opened again.
    EXPECT_FALSE(run(s.new_receive_flow(0)));
}

TEST_F(RoqSessionTest, AClosedConnectionEndsEveryFlowWithSessionIsClosed) {
    logging::Capture cap;
    auto s = session();
    auto flow = run(s.new_receive_flow(0));
    ASSERT_TRUE(flow);
    send(0, 0);
    EXPECT_EQ(next_seq(*flow), 0);
    send(4, 0);
    // The close below could otherwise overtake the datagram, and flow 4 would have nothing to
    // give.
    ASSERT_TRUE(eventually([&] { return parked_len(s, 4) == 1u; }));

    dialled_.close(0, "bye");
    auto end = run(flow->read_rtp_packet(), 5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(to_string(end.error()), "session is closed");
    EXPECT_TRUE(eventually([&] { return s.loop_finished(); }));
    auto terminated = cap.find("roq connection terminated (", kTarget);
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated[0].level, logging::Level::Warn);
    // rfind with position 0 asks whether the message starts with this text. What follows, the
    // details of the close, is left open.
    EXPECT_EQ(terminated[0].message.rfind("roq connection terminated (accept_uni): closed by the remote", 0), 0u)
        << terminated[0].message;

    // A parked flow gives what it holds, then the same end; so does a flow opened now.
    auto parked = run(s.new_receive_flow(4));
    ASSERT_TRUE(parked);
    EXPECT_EQ(next_seq(*parked), 0);
    auto late = run(s.new_receive_flow(8));
    ASSERT_TRUE(late);
    for (auto* f : {&*parked, &*late}) {
        auto r = run(f->read_rtp_packet(), 5s);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), "session is closed");
    }
    // Sending fails with the connection's error.
    auto tx = run(s.new_send_flow(0));
    ASSERT_TRUE(tx);
    auto sent = tx->send_rtp_packet(voice(1));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, roq::ErrorKind::Connection);
}

TEST_F(RoqSessionTest, DroppingTheSessionStopsItQuietly) {
    logging::Capture cap;
    // Declared outside the block so that the flow outlives the session and can still be read
    // afterwards.
    std::optional<roq::ReceiveFlow> flow;
    {
        auto s = session();
        auto opened = run(s.new_receive_flow(0));
        ASSERT_TRUE(opened);
        flow.emplace(std::move(*opened));
        send(0, 0);
        EXPECT_EQ(next_seq(*flow), 0);
    }
    auto r = run(flow->read_rtp_packet(), 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "session is closed");
    // The reader sees the same end as after a closed connection, but dropping the session is a
    // local act and leaves no warning.
    EXPECT_TRUE(cap.find("roq connection terminated", kTarget).empty());
}

// ---- sending -----------------------------------------------------------------------------------

// Makes connections opened while it lives use the packet sizes of a real network on loopback.
struct NetworkSizedPackets {
    NetworkSizedPackets() { p2p::detail::loopback_large_packets = false; }
    // Runs on an early return from a failed ASSERT too, so the process-wide flag does not leak
    // into later tests. It sets true and not the earlier value, so two of these must not be
    // nested.
    ~NetworkSizedPackets() { p2p::detail::loopback_large_packets = true; }
};

TEST_F(RoqSessionTest, ASendFlowWritesOneDatagramPerPacketAndAVoicePacketFitsANetworkPath) {
    // Must come before the connect below. The connection made in SetUp was opened with the flag
    // on, so this test needs a second one.
    NetworkSizedPackets small;
    p2p::EndpointAddr to{server_.node_id(), std::nullopt, server_.bound_addrs()};
    auto c = run(client_.connect(to, std::string(kelu_net::voice::kVoiceAlpn)));
    ASSERT_TRUE(c);
    auto peer = run(server_.accept());
    ASSERT_TRUE(peer);
    // The largest Opus packet seen at the engine's settings is about 740 bytes; with the flow id it
    // must fit a datagram on a network path (QUIC's smallest, 1,200 bytes, leaves 1,156 of them).
    auto limit = c->max_datagram_size();
    ASSERT_TRUE(limit);
    std::printf("max datagram size with network-sized packets: %zu; a 740-byte Opus packet makes %zu\n", *limit,
                1 + 12 + std::size_t{740});
    EXPECT_GE(*limit, 1u + 12 + 740);

    // The roles are turned round here: the session sends from the dialling side and the test reads
    // raw datagrams at the other end, with no session there to decode them.
    roq::RoqSession sender(rt_.executor(), *c);
    auto tx = run(sender.new_send_flow(0));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->send_rtp_packet(voice(1, 740)));
    auto first = run(peer->read_datagram());
    ASSERT_TRUE(first);
    // This has to be fatal, since the next check reads the first four bytes.
    ASSERT_EQ(first->size(), 1u + 12 + 740);
    // 0x00 is flow id 0, 0x80 the RTP version 2 byte, 0x6F payload type 111 and the last 0x00 the
    // high byte of sequence number 1.
    EXPECT_EQ((Bytes(first->begin(), first->begin() + 4)), (Bytes{0x00, 0x80, 0x6F, 0x00}));

    // With flow id and header this makes 4,013 bytes. A packet over the limit is refused at once
    // and not split over several datagrams.
    auto too_big = tx->send_rtp_packet(voice(2, 4000));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().quic.kind, p2p::ErrorKind::DatagramTooLarge);
}

}  // namespace
