// The RoQ framing (flow-id varints, datagrams), the RTP codec and the receive side's sequence rule,
// without any network.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/net/rate_limited.h"
#include "src/net/roq/roq.h"
#include "src/net/rtp.h"
#include "src/net/rtp_sequence.h"

namespace {

using base::Bytes;
using kelu_net::SharedBytes;
namespace roq = kelu_net::roq;
namespace rtp = kelu_net::rtp;

// Test literals depend on this exact form: upper case, two digits per byte, one space between
// bytes and none at either end. An empty view gives an empty string.
std::string hex(base::ByteView b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto c : b) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

TEST(RoqVarint, WritesTheShortestFormAndReadsItBack) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    };
    // The top two bits of the first byte give the length: 00, 01, 10 and 11 stand for 1, 2, 4 and
    // 8 bytes. Most rows sit on either side of a length change, such as 63 in one byte and 64 in
    // two. For 15293, which is 0x3BBD, the two-byte mark 0x40 goes into the high byte and gives 7B
    // BD.
    const Case cases[] = {
        {0, "00"},
        {37, "25"},
        {63, "3F"},
        {64, "40 40"},
        {15'293, "7B BD"},
        {16'383, "7F FF"},
        {16'384, "80 00 40 00"},
        {1'073'741'823, "BF FF FF FF"},
        {1'073'741'824, "C0 00 00 00 40 00 00 00"},
        {4'611'686'018'427'387'903, "FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        Bytes out{0xEE};  // appends behind what is there
        roq::encode_varint(c.value, out);
        EXPECT_EQ(hex(base::ByteView(out).subspan(1)), c.bytes) << c.value;
        EXPECT_EQ(roq::varint_size(c.value), out.size() - 1) << c.value;
        // Decoding consumes from the buffer it is given, so it needs a named copy without the 0xEE
        // byte; that copy must be empty afterwards.
        SharedBytes in(Bytes(out.begin() + 1, out.end()));
        auto back = roq::decode_varint(in);
        ASSERT_TRUE(back) << c.value;
        EXPECT_EQ(*back, c.value);
        EXPECT_TRUE(in.empty());
    }
}

TEST(RoqDatagram, DecodesTheFlowIdAndLeavesThePacketOrFailsWithItsText) {
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<std::uint64_t> flow_id;
        Bytes packet;     // when it decodes
        std::string error;  // when it does not
    };
    Bytes twelve(12, 0x5A);
    // These two bytes are the varint for 15293, so the expected packet is exactly the twelve bytes
    // appended behind them.
    Bytes long_form{0x7B, 0xBD};
    long_form.insert(long_form.end(), twelve.begin(), twelve.end());
    // Each truncated row is one byte short of the length its first byte announces. Decoding is
    // more lenient than encoding: 40 05 is accepted as 5 although one byte would do. A flow id
    // with nothing behind it is valid too and leaves an empty packet.
    const Case cases[] = {
        {"empty", {}, std::nullopt, {}, "not enough bytes for varint"},
        {"two bytes announced, one there", {0x40}, std::nullopt, {}, "not enough bytes for 2-byte varint"},
        {"four announced, three there", {0x80, 0x00, 0x00}, std::nullopt, {}, "not enough bytes for 4-byte varint"},
        {"eight announced, seven there", {0xC0, 0, 0, 0, 0, 0, 0}, std::nullopt, {}, "not enough bytes for 8-byte varint"},
        {"longer form than needed", {0x40, 0x05, 0xAA}, 5, {0xAA}, ""},
        {"flow id only", {0x00}, 0, {}, ""},
        {"two-byte id and twelve bytes", long_form, 15'293, twelve, ""},
        {"eight-byte id", {0xC0, 0, 0, 0, 0, 0, 0, 0x07, 0x01}, 7, {0x01}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = roq::RoqDatagram::decode(SharedBytes(c.datagram));
        // Failure is marked by the missing flow id, not by its value, because 0 is a valid flow
        // id.
        if (!c.flow_id) {
            ASSERT_FALSE(d);
            EXPECT_EQ(to_string(d.error()), c.error);
            continue;
        }
        ASSERT_TRUE(d) << to_string(d.error());
        EXPECT_EQ(d->flow_id, *c.flow_id);
        EXPECT_EQ(Bytes(d->packet.view().begin(), d->packet.view().end()), c.packet);
    }
}

// No length or separator is written between the two parts: the varint's first byte already tells a
// reader where the packet starts.
TEST(RoqDatagram, EncodeIsTheFlowIdThenThePacket) {
    roq::RoqDatagram d{15'293, SharedBytes(Bytes{0x80, 0x6F})};
    EXPECT_EQ(hex(d.encode()), "7B BD 80 6F");
    roq::RoqDatagram zero{0, SharedBytes(Bytes{0x80})};
    EXPECT_EQ(hex(zero.encode()), "00 80");
}

TEST(RoqVarint, AFailedDecodeLeavesTheBufferAsItWas) {
    // 0x80 announces four bytes and only three are there. All three must remain, including the
    // first byte, which had to be looked at to learn the length.
    SharedBytes in(Bytes{0x80, 0x01, 0x02});
    ASSERT_FALSE(roq::decode_varint(in));
    EXPECT_EQ(in.size(), 3u);
}

// ---- RTP ---------------------------------------------------------------------------------------

rtp::Packet voice_packet(std::uint16_t seq, std::uint32_t ts, Bytes payload) {
    // Only these header fields are set; tests that need a marker, sources, an extension or padding
    // add them to the returned packet. Type 111 is 0x6F, the second byte of the marshalled packet
    // while the marker is clear.
    rtp::Packet p;
    p.header.payload_type = 111;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.ssrc = 0xDEADBEEF;
    p.payload = SharedBytes(std::move(payload));
    return p;
}

// The buffer is exactly marshal_size() long, so every call also checks that the announced size
// equals the number of bytes written. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
Bytes marshal(const rtp::Packet& p) {
    Bytes out(p.marshal_size());
    auto n = p.marshal_to(out);
    EXPECT_TRUE(n) << to_string(n.error());
    EXPECT_EQ(n.value_or(0), out.size());
    return out;
}

TEST(Rtp, VoicePacketHasTheFixedHeaderAndThePayloadAsIs) {
    // 960 is 0x3C0, so the timestamp reads 00 00 03 C0, in network byte order like the other
    // fields.
    auto bytes = marshal(voice_packet(1, 960, {0xF8, 0xFF, 0xFE}));
    EXPECT_EQ(hex(bytes), "80 6F 00 01 00 00 03 C0 DE AD BE EF F8 FF FE");
    auto empty = marshal(voice_packet(0, 0, {}));
    EXPECT_EQ(empty.size(), 12u);
}

TEST(Rtp, EveryOptionalPartSurvivesARoundTrip) {
    // The sequence number is the largest there is and the timestamp, 0xFFFFFF00, is close to it,
    // so a field cut short on the way would show.
    rtp::Packet p = voice_packet(65'535, 4'294'967'040u, {1, 2, 3, 4, 5});
    p.header.marker = true;
    p.header.payload_type = 112;
    p.header.csrc = {1, 0xFFFFFFFF};
    p.header.extension = true;
    p.header.extension_profile = 0xBEDE;
    p.header.extension_payload = {9, 8, 7, 6, 5, 4, 3, 2};
    p.padding_size = 3;
    auto bytes = marshal(p);
    // In order: fixed header, two sources of 4 bytes, extension header, extension data, payload
    // and padding, 40 bytes in all.
    EXPECT_EQ(bytes.size(), 12u + 8 + 4 + 8 + 5 + 3);
    // Version 2, padding, extension and a source count of 2 make 0xB2. The padding bit comes from
    // padding_size, since header.padding has not been set by now.
    EXPECT_EQ(bytes[0], 0x80 | 0x20 | 0x10 | 2);
    EXPECT_EQ(bytes.back(), 3);
    auto q = rtp::parse(SharedBytes(bytes));
    ASSERT_TRUE(q) << to_string(q.error());
    // Parsing reports the padding bit in the header, so the expected header needs it before the
    // two are compared.
    p.header.padding = true;
    EXPECT_EQ(q->header, p.header);
    EXPECT_EQ(q->padding_size, 3);
    EXPECT_EQ(Bytes(q->payload.view().begin(), q->payload.view().end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(Rtp, ParseRejectsWhatDoesNotFitWithItsText) {
    const Bytes fixed{0x80, 0x6F, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    // Replaces the first byte, which holds the version, the padding and extension flags and the
    // source count, then appends the tail. For example 0x82 is version 2 with two sources, and
    // 0xA0 is version 2 with padding.
    auto with = [&](std::uint8_t b0, Bytes tail) {
        Bytes b = fixed;
        b[0] = b0;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // The header size in the errors is the one the packet declares: two sources give 12 + 2 * 4 =
    // 20, and an extension of 0xFFFF words gives 12 + 4 + 65535 * 4 = 262156. The last payload
    // byte is the padding count and counts itself, so 0 is as invalid as a count above the payload
    // size.
    const Case cases[] = {
        {"empty", {}, "rtp packet of 0 bytes is shorter than its 12-byte header"},
        {"eleven bytes", Bytes(fixed.begin(), fixed.end() - 1), "rtp packet of 11 bytes is shorter than its 12-byte header"},
        {"version 1", with(0x40, {}), "rtp version 1 is not 2"},
        {"two sources declared, one there", with(0x82, {0, 0, 0, 1}), "rtp packet of 16 bytes is shorter than its 20-byte header"},
        {"extension header cut", with(0x90, {0xBE, 0xDE}), "rtp packet of 14 bytes is shorter than its 16-byte header"},
        {"extension longer than the packet", with(0x90, {0xBE, 0xDE, 0xFF, 0xFF, 1, 2, 3, 4}),
         "rtp packet of 20 bytes is shorter than its 262156-byte header"},
        {"padding count zero", with(0xA0, {1, 2, 0}), "rtp padding of 0 bytes does not fit a payload of 3 bytes"},
        {"padding past the payload", with(0xA0, {1, 2, 4}), "rtp padding of 4 bytes does not fit a payload of 3 bytes"},
        {"padding without a byte", with(0xA0, {}), "rtp padding of 1 bytes does not fit a payload of 0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = rtp::parse(SharedBytes(c.bytes));
        ASSERT_FALSE(p);
        EXPECT_EQ(to_string(p.error()), c.error);
    }
    // The smallest packets that do parse: a bare header, and padding that is all of the payload.
    EXPECT_TRUE(rtp::parse(SharedBytes(fixed)));
    auto all_padding = rtp::parse(SharedBytes(with(0xA0, {0, 0, 3})));
    ASSERT_TRUE(all_padding);
    EXPECT_TRUE(all_padding->payload.empty());
}

TEST(Rtp, MarshalRefusesWhatTheHeaderCannotSay) {
    rtp::Packet p = voice_packet(0, 0, {1});
    // The source count has four bits in the header, hence the limit of 15. The 200-byte buffer
    // would hold the 77 bytes needed, so size cannot be the cause of the error.
    p.header.csrc.assign(16, 1);
    Bytes room(200);
    EXPECT_EQ(to_string(p.marshal_to(room).error()), "rtp packet with 16 contributing sources (at most 15)");
    p = voice_packet(0, 0, {1});
    p.header.extension = true;
    p.header.extension_payload = {1, 2, 3};
    Bytes big(100);
    EXPECT_EQ(to_string(p.marshal_to(big).error()), "rtp header extension of 3 bytes is not a whole number of 32-bit words");
    p = voice_packet(0, 0, {1, 2});
    Bytes small(13);
    EXPECT_EQ(to_string(p.marshal_to(small).error()), "buffer of 13 bytes is too small for an rtp packet of 14 bytes");
}

// ---- the receive side's sequence rule ----------------------------------------------------------

TEST(SequenceGate, ConcealsGapsTakesJumpsAndDropsLateOrRepeatedPackets) {
    using A = rtp::SequenceGate::Action;
    // The expected number after a step is seq + 1, wrapping at 65536, unless the packet was
    // dropped; then it stays.
    struct Step {
        std::uint16_t seq;
        A action;
        std::uint16_t conceal;
        std::uint16_t expected_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The choice follows from the distance seq - expected, modulo 65536. Expecting 11, packet 110
    // is 99 ahead and is concealed, while 111 is 100 ahead and jumps. Expecting 1, 32768 is 32767
    // ahead, still a jump; anything farther counts as late. Expecting 101, packet 95 is 65530
    // ahead and so is dropped.
    const Case cases[] = {
        {"first packet, whatever its number, then in order",
         {{500, A::InOrder, 0, 501}, {501, A::InOrder, 0, 502}, {502, A::InOrder, 0, 503}}},
        {"one packet missing", {{10, A::InOrder, 0, 11}, {12, A::Conceal, 1, 13}}},
        {"99 missing are concealed", {{10, A::InOrder, 0, 11}, {110, A::Conceal, 99, 111}}},
        {"100 missing is a jump", {{10, A::InOrder, 0, 11}, {111, A::Jump, 0, 112}}},
        {"the largest jump", {{0, A::InOrder, 0, 1}, {32'768, A::Jump, 0, 32'769}}},
        {"wrap after 65535 is in order", {{65'534, A::InOrder, 0, 65'535}, {65'535, A::InOrder, 0, 0}, {0, A::InOrder, 0, 1}}},
        {"a gap across the wrap", {{65'534, A::InOrder, 0, 65'535}, {1, A::Conceal, 2, 2}}},
        {"a duplicate is dropped", {{7, A::InOrder, 0, 8}, {7, A::Drop, 0, 8}, {8, A::InOrder, 0, 9}}},
        // Expected 101, 95 arrives late: it is dropped and 101 plays with no concealment.
        {"a late packet is dropped and leaves expected alone",
         {{100, A::InOrder, 0, 101}, {95, A::Drop, 0, 101}, {101, A::InOrder, 0, 102}}},
        {"a late packet across the wrap", {{2, A::InOrder, 0, 3}, {65'530, A::Drop, 0, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One gate serves all steps of a case, so each step starts from the state the one before
        // it left.
        rtp::SequenceGate gate;
        for (const auto& s : c.steps) {
            auto v = gate.on_packet(s.seq);
            EXPECT_EQ(v.action, s.action) << s.seq;
            EXPECT_EQ(v.conceal, s.conceal) << s.seq;
            EXPECT_EQ(gate.expected(), s.expected_after) << s.seq;
        }
    }
}

TEST(SequenceGate, AfterFiftyDropsInARowTheNextPacketIsTakenAsAJump) {
    using A = rtp::SequenceGate::Action;
    rtp::SequenceGate gate;
    gate.on_packet(20'000);
    // The sender restarted its numbering at 0: every packet looks late.
    for (std::uint16_t s = 0; s < 50; ++s) ASSERT_EQ(gate.on_packet(s).action, A::Drop) << s;
    // Fifty drops have not moved the expected number; only the next packet, 50, makes the gate
    // follow the sender's new numbering.
    EXPECT_EQ(gate.expected(), 20'001);
    EXPECT_EQ(gate.on_packet(50).action, A::Jump);
    EXPECT_EQ(gate.on_packet(51).action, A::InOrder);
    EXPECT_EQ(gate.on_packet(53), (rtp::SequenceGate::Verdict{A::Conceal, 1}));

    // A packet taken in between starts the count again.
    rtp::SequenceGate g2;
    g2.on_packet(1000);
    // One short of the limit, so that the in-order 1001 has a count to clear. Had the 49 been
    // kept, the second packet of the next loop would already be a jump. Repeats of one number
    // count like different late ones.
    for (int i = 0; i < 49; ++i) ASSERT_EQ(g2.on_packet(10).action, A::Drop);
    EXPECT_EQ(g2.on_packet(1001).action, A::InOrder);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(g2.on_packet(10).action, A::Drop) << i;
    EXPECT_EQ(g2.on_packet(10).action, A::Jump);
}

// ---- rate-limited records ----------------------------------------------------------------------

TEST(RateLimited, WritesTheFirstAtOnceThenOneASecondWithTheCountSinceTheLast) {
    using namespace std::chrono_literals;
    // Times are passed in rather than read from the clock, so the test covers five seconds without
    // sleeping.
    const auto t0 = kelu_net::RateLimited::Clock::time_point{} + 1h;
    struct Hit {
        std::chrono::milliseconds at;
        // Empty when the hit is held back; otherwise the number of hits the record stands for,
        // itself included.
        std::optional<std::uint64_t> written;
    };
    const Hit hits[] = {
        {0ms, 1},             // the first, at once
        {10ms, std::nullopt}, {500ms, std::nullopt}, {999ms, std::nullopt},
        {1000ms, 4},          // a second after the last record: the three held back and itself
        {1001ms, std::nullopt},
        {5000ms, 2},          // a long quiet spell writes the next one at once
        {5100ms, std::nullopt},
    };
    // A single limiter takes all hits in time order, since each count depends on those held back
    // before it: the 2 at 5000 ms is the hit at 1001 ms and itself.
    kelu_net::RateLimited limit;
    for (const auto& h : hits) EXPECT_EQ(limit.hit(t0 + h.at), h.written) << h.at.count();
}

}  // namespace
