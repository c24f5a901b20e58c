/*
 * Wraps a libopus encoder so that each call turns one block of 16-bit samples into one packet.
 * create() makes the encoder, gives it to an owning object and then applies the settings table.
 * Failing to make the encoder is an error, while a refused setting is logged and skipped.
 */
#include "src/audio/codec.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include "platform/log/log.h"

namespace kelu_audio::codec {

namespace {
constexpr const char* kTarget = "kelu_audio::codec";
}

const std::array<Setting, 8> kEncoderSettings = {{
    // libopus accepts 384 kb/s and caps a mono encoder at 300 kb/s.
    {OPUS_SET_BITRATE_REQUEST, 384'000, "opus set_bitrate failed: {}"},
    {OPUS_SET_VBR_REQUEST, 1, "opus set_vbr failed: {}"},
    {OPUS_SET_VBR_CONSTRAINT_REQUEST, 1, "opus set_vbr_constraint (CVBR) failed: {}"},
    {OPUS_SET_COMPLEXITY_REQUEST, 10, "opus set_complexity failed: {}"},
    {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE, "opus set_signal failed: {}"},
    {OPUS_SET_BANDWIDTH_REQUEST, OPUS_BANDWIDTH_FULLBAND, "opus set_bandwidth failed: {}"},
    {OPUS_SET_INBAND_FEC_REQUEST, 1, "opus enable_inband_fec failed: {}"},
    {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 10, "opus set_packet_loss_perc failed: {}"},
}};

void apply_settings(const std::function<int(int, int)>& ctl) {
    for (const auto& s : kEncoderSettings) {
        const int rc = ctl(s.request, s.value);
        // The format comes from the table at run time, hence fmt::runtime. The loop goes on, so
        // one refusal does not hold back later settings.
        if (rc < 0) logging::warn(kTarget, fmt::runtime(s.warn_format), opus_error_text(rc));
    }
}

void Encoder::Destroy::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

AudioResult<Encoder> Encoder::create() {
    int err = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || !raw) {
        if (raw) opus_encoder_destroy(raw);
        return tl::unexpected(AudioError::codec(to_string(CodecError::encoder(std::string(opus_error_text(err))))));
    }
    // Ownership passes here, so raw needs no manual destroy afterwards; the lambda below borrows
    // it while enc is alive.
    Encoder enc(raw, kChannels);
    apply_settings([raw](int request, int value) { return opus_encoder_ctl(raw, request, value); });
    return enc;
}

CodecResult<std::vector<std::uint8_t>> Encoder::encode(std::span<const std::int16_t> pcm) {
    const auto frame = static_cast<int>(kFrameSamples) / channels_;
    // opus_encode gets a bare pointer and no input length, so a short span must stop here: with
    // 959 samples it would read past the end.
    if (pcm.size() < kFrameSamples) return tl::unexpected(CodecError::invalid_frame_size(kFrameSamples, pcm.size()));
    std::vector<std::uint8_t> packet(kMaxPacketBytes, 0);
    const int n = opus_encode(enc_.get(), pcm.data(), frame, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n < 0) return tl::unexpected(CodecError::encoder(std::string(opus_error_text(n))));
    // n is the byte count written, so a 120-byte packet shrinks the 4,000-byte buffer to 120.
    packet.resize(static_cast<std::size_t>(n));
    return packet;
}

}  // namespace kelu_audio::codec
