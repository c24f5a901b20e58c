// What the voice receive task does with a packet's RTP sequence number, before decoding it. With
// d = (seq - expected) mod 2^16:
//   d == 0            in order;
//   1 <= d <= 99      d packets were lost: conceal d frames, then play this one;
//   100 <= d < 32768  a jump (the sender skipped ahead): play it without concealment;
//   d >= 32768        late or repeated: drop it before decoding, `expected` stays.
// The first packet is in order whatever its number. After kResyncDrops drops in a row (1 s of
// audio) the next packet is taken as a jump, so a sender whose numbering restarted is heard again.
// Taking a packet sets `expected` to seq + 1.
//
//   rtp::SequenceGate gate;
//   auto v = gate.on_packet(p.header.sequence_number);
//   if (v.action == rtp::SequenceGate::Action::Drop) continue;
//   for (int i = 0; i < v.conceal; ++i) conceal_one();
//
// Plain value; no I/O, no threads.
#pragma once

#include <cstdint>
#include <optional>

namespace kelu_net::rtp {

class SequenceGate {
public:
    static constexpr std::uint16_t kMaxConceal = 99;
    static constexpr std::uint32_t kResyncDrops = 50;

    enum class Action : std::uint8_t { InOrder, Conceal, Jump, Drop };

    struct Verdict {
        Action action = Action::InOrder;
        std::uint16_t conceal = 0;  // frames to conceal before this packet (Conceal only)
        bool operator==(const Verdict&) const = default;
    };

    Verdict on_packet(std::uint16_t seq);

    std::optional<std::uint16_t> expected() const { return expected_; }

private:
    std::optional<std::uint16_t> expected_;
    std::uint32_t drops_in_row_ = 0;
};

}  // namespace kelu_net::rtp
