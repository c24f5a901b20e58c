// The voice encoder: libopus at 48 kHz mono for VoIP, with the session's eight settings.
//
//   KELU_TRY-style: auto enc = codec::Encoder::create();        // AudioError::Codec on failure
//   auto packet = enc->encode(pcm);                               // CodecError on failure
//
// Contract:
// - `Encoder::create` makes the encoder and applies the eight settings in order; a refused setting
//   only writes its WARN (target `kelu_audio::codec`) and the library's value stays.
// - An `Encoder` owns its libopus state (move-only) and is used by one thread at a time.
// - `encode` takes exactly one 20 ms frame of 16-bit samples (960 per channel) and gives the packet,
//   at most 4,000 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "src/audio/error.h"

struct OpusEncoder;

namespace kelu_audio::codec {

inline constexpr int kSampleRate = 48'000;
inline constexpr int kChannels = 1;
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kMaxPacketBytes = 4'000;

// One encoder setting: the libopus request, its value and the WARN written when it is refused.
struct Setting {
    int request;
    int value;
    const char* warn_format;  // one "{}" for the libopus error text
};

// The eight settings, in the order they are applied.
extern const std::array<Setting, 8> kEncoderSettings;

// Applies kEncoderSettings through `ctl` (request, value) -> libopus status, writing the WARN of
// each setting whose status is negative.
void apply_settings(const std::function<int(int request, int value)>& ctl);

class Encoder {
public:
    // A 48 kHz mono VoIP encoder with the settings applied; "codec error: encoder error: {}" when
    // libopus refuses to make one.
    static AudioResult<Encoder> create();

    int channels() const { return channels_; }
    // One frame of 960 / channels samples per channel → one packet; "encoder error: {}" on failure.
    CodecResult<std::vector<std::uint8_t>> encode(std::span<const std::int16_t> pcm);

private:
    struct Destroy {
        void operator()(OpusEncoder* e) const;
    };
    Encoder(OpusEncoder* e, int channels) : enc_(e), channels_(channels) {}

    std::unique_ptr<OpusEncoder, Destroy> enc_;
    int channels_;
};

}  // namespace kelu_audio::codec
