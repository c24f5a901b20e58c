/*
 * Checks the Opus encoder wrapper in three layers: the list of settings, applied to a callback in
 * place of a real encoder; the creation and length check of a real encoder; and the sound itself,
 * by decoding packets with libopus and comparing them with the input. The callback takes a request
 * and a value and returns an Opus status, so refusals can be staged one at a time.
 */
#include "src/audio/codec.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <map>
#include <vector>

#include "platform/log/log.h"

namespace kelu_audio::codec {
namespace {

TEST(OpusEncoderSettings, AreAppliedInOrderWithTheirValues) {
    std::vector<std::pair<int, int>> seen;
    apply_settings([&](int request, int value) {
        seen.emplace_back(request, value);
        return OPUS_OK;
    });
    // The comparison covers order as well as values. The bitrate is in bits per second: 384000
    // comes to 960 bytes for a 20 ms frame.
    const std::vector<std::pair<int, int>> want = {
        {OPUS_SET_BITRATE_REQUEST, 384000},     {OPUS_SET_VBR_REQUEST, 1},
        {OPUS_SET_VBR_CONSTRAINT_REQUEST, 1},   {OPUS_SET_COMPLEXITY_REQUEST, 10},
        {OPUS_SET_SIGNAL_REQUEST, 3001},        {OPUS_SET_BANDWIDTH_REQUEST, 1105},
        {OPUS_SET_INBAND_FEC_REQUEST, 1},       {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 10},
    };
    EXPECT_EQ(seen, want);
}

TEST(OpusEncoderSettings, EachRefusedSettingOnlyWarnsWithItsOwnTextAndTheRestAreStillApplied) {
    // Spelled out because the texts don't all follow the request names, as enable_inband_fec
    // shows. The part after the colon is Opus's own wording for OPUS_BAD_ARG.
    const std::map<int, std::string> texts = {
        {OPUS_SET_BITRATE_REQUEST, "opus set_bitrate failed: invalid argument"},
        {OPUS_SET_VBR_REQUEST, "opus set_vbr failed: invalid argument"},
        {OPUS_SET_VBR_CONSTRAINT_REQUEST, "opus set_vbr_constraint (CVBR) failed: invalid argument"},
        {OPUS_SET_COMPLEXITY_REQUEST, "opus set_complexity failed: invalid argument"},
        {OPUS_SET_SIGNAL_REQUEST, "opus set_signal failed: invalid argument"},
        {OPUS_SET_BANDWIDTH_REQUEST, "opus set_bandwidth failed: invalid argument"},
        {OPUS_SET_INBAND_FEC_REQUEST, "opus enable_inband_fec failed: invalid argument"},
        {OPUS_SET_PACKET_LOSS_PERC_REQUEST, "opus set_packet_loss_perc failed: invalid argument"},
    };
    for (const auto& [failing, text] : texts) {
        logging::Capture cap;
        int calls = 0;
        apply_settings([&, f = failing](int request, int) {
            ++calls;
            return request == f ? OPUS_BAD_ARG : OPUS_OK;
        });
        // Eight calls whichever setting is refused, so even a failure of the first one doesn't end
        // the run.
        EXPECT_EQ(calls, 8);
        const auto recs = cap.records();
        ASSERT_EQ(recs.size(), 1u) << text;
        EXPECT_EQ(recs[0].level, logging::Level::Warn);
        EXPECT_EQ(recs[0].target, "kelu_audio::codec");
        EXPECT_EQ(recs[0].message, text);
    }
}

TEST(OpusEncoder, TheRealEncoderTakesEverySettingWithoutAWarning) {
    // Set up before create(), which applies the settings; the refusal texts above all contain
    // "failed".
    logging::Capture cap;
    auto enc = Encoder::create();
    ASSERT_TRUE(enc) << to_string(enc.error());
    EXPECT_EQ(enc->channels(), 1);
    EXPECT_TRUE(cap.find("failed").empty());
}

TEST(OpusEncoder, AFrameOfTheWrongLengthIsRefusedWithBothLengths) {
    auto enc = Encoder::create();
    ASSERT_TRUE(enc);
    // 480 samples are 10 ms, a length Opus itself can encode; the wrapper insists on 960.
    std::vector<std::int16_t> short_frame(480);
    auto r = enc->encode(short_frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "invalid frame size: expected 960, got 480");
}

// A 440 Hz tone encoded frame by frame decodes back to the same tone (after Opus's look-ahead).
TEST(OpusEncoder, ATonesPacketsDecodeBackToTheTone) {
    auto enc = Encoder::create();
    ASSERT_TRUE(enc);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    constexpr int kFrames = 50;
    std::vector<float> sent, got;
    std::vector<std::int16_t> pcm(960);
    std::vector<opus_int16> out(960);
    for (int f = 0; f < kFrames; ++f) {
        for (int i = 0; i < 960; ++i) {
            // Time comes from the overall sample index, so the tone has no phase jump at frame
            // borders.
            const double t = (f * 960 + i) / 48000.0;
            const float s = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 440.0 * t));
            sent.push_back(s);
            pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(s * 32767.0f);
        }
        auto packet = enc->encode(pcm);
        ASSERT_TRUE(packet) << to_string(packet.error());
        ASSERT_FALSE(packet->empty());
        ASSERT_LE(packet->size(), kMaxPacketBytes);
        // 960 is the room in `out` per channel, and the final 0 asks for normal decoding rather
        // than recovery from FEC data.
        const int n = opus_decode(dec, packet->data(), static_cast<opus_int32>(packet->size()), out.data(), 960, 0);
        ASSERT_EQ(n, 960);
        for (auto s : out) got.push_back(static_cast<float>(s) / 32768.0f);
    }
    opus_decoder_destroy(dec);
    // Align by the best lag within 20 ms, then compare over the last half second.
    const std::size_t from = sent.size() / 2;
    // Normalised correlation: 1 for the same shape, whatever the gain. Only `got` is shifted, as
    // the decoded tone comes late, and even at lag 959 some 23000 samples are compared. Silent
    // output gives 0/0, a NaN that std::max passes over, so `best` stays -1 and the test fails.
    double best = -1;
    for (std::size_t lag = 0; lag < 960; ++lag) {
        double dot = 0, ea = 0, eb = 0;
        for (std::size_t i = from; i + lag < got.size(); ++i) {
            dot += sent[i] * got[i + lag];
            ea += sent[i] * sent[i];
            eb += got[i + lag] * got[i + lag];
        }
        best = std::max(best, dot / std::sqrt(ea * eb));
    }
    EXPECT_GT(best, 0.95);
}

}  // namespace
}  // namespace kelu_audio::codec
