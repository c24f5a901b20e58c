/*
 * Classifies each RTP sequence number against the one expected next, in 16-bit wraparound
 * arithmetic, and moves the expectation on for every packet it does not drop.
 */
#include "src/net/rtp_sequence.h"

namespace kelu_net::rtp {

SequenceGate::Verdict SequenceGate::on_packet(std::uint16_t seq) {
    Verdict v;
    if (expected_) {
        // The cast undoes integer promotion: seq 2 with 65534 expected gives 4, not -65532.
        const auto d = static_cast<std::uint16_t>(seq - *expected_);
        if (d >= 0x8000) {
            if (drops_in_row_ < kResyncDrops) {
                ++drops_in_row_;
                return {Action::Drop, 0};
            }
            v.action = Action::Jump;
        } else if (d == 0) {
            v.action = Action::InOrder;
        } else if (d <= kMaxConceal) {
            v = {Action::Conceal, d};
        } else {
            v.action = Action::Jump;
        }
    }
    drops_in_row_ = 0;
    expected_ = static_cast<std::uint16_t>(seq + 1);
    return v;
}

}  // namespace kelu_net::rtp
