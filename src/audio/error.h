// The audio engine's shared errors and flags.
//
// `AudioError` says why a voice session failed to start; `CodecError` why one frame failed to encode.
// Each displays as a fixed prefix and its carried text:
//
//   AudioError::Capture   "capture error: {}"   input device and stream set-up
//   AudioError::Playback  "playback error: {}"  output device and stream set-up
//   AudioError::Codec     "codec error: {}"     encoder ("encoder error: {}") or echo canceller ("AEC init: {}")
//   AudioError::Session   "session error: {}"   playout thread start ("failed to spawn playout thread: {}")
//   CodecError::Encoder           "encoder error: {}"  (an Opus failure carries opus_error_text(code))
//   CodecError::InvalidFrameSize  "invalid frame size: expected {}, got {}"
//
//   return tl::unexpected(AudioError::capture("no input device available"));
//   return tl::unexpected(AudioError::codec(to_string(CodecError::encoder(opus_error_text(rc)))));
//
// `EngineFlags` holds the four flags of one running engine. Each flag is a shared atomic boolean, so
// the mixer, the send loop and the playout thread hold the same flag as the voice handler. Every
// reader tolerates a change seen one frame or one tick late: loads and stores are relaxed, and the
// join of the playout thread after `stop` gives the final synchronisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/base/error.h"

namespace kelu_audio {

struct AudioError {
    // In declaration order.
    enum class Kind { Capture, Playback, Codec, Session };

    Kind kind = Kind::Capture;
    std::string text;

    static AudioError capture(std::string text) { return {Kind::Capture, std::move(text)}; }
    static AudioError playback(std::string text) { return {Kind::Playback, std::move(text)}; }
    static AudioError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
    static AudioError session(std::string text) { return {Kind::Session, std::move(text)}; }

    bool operator==(const AudioError&) const = default;
};

std::string to_string(const AudioError& e);

template <class T>
using AudioResult = tl::expected<T, AudioError>;

struct CodecError {
    enum class Kind { Encoder, InvalidFrameSize };

    Kind kind = Kind::Encoder;
    std::string text;        // Encoder only
    std::size_t expected = 0;  // InvalidFrameSize only
    std::size_t got = 0;       // InvalidFrameSize only

    static CodecError encoder(std::string text) { return {Kind::Encoder, std::move(text), 0, 0}; }
    static CodecError invalid_frame_size(std::size_t expected, std::size_t got) {
        return {Kind::InvalidFrameSize, {}, expected, got};
    }

    bool operator==(const CodecError&) const = default;
};

std::string to_string(const CodecError& e);

template <class T>
using CodecResult = tl::expected<T, CodecError>;

// The description of a negative libopus status: its own text for −1 to −7, one common text otherwise.
std::string_view opus_error_text(int code);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct EngineFlags {
    SharedFlag muted;     // written by the voice handler; read by the send loop once per frame
    SharedFlag deafened;  // written by the voice handler; the mixer holds this same flag
    SharedFlag speaking;  // written by the send loop; read for the local speaking indicator
    SharedFlag stop;      // set by the engine's teardown; read by the playout thread once per tick

    // Fresh flags; `speaking` and `stop` start false.
    static EngineFlags make(bool muted = false, bool deafened = false);
};

inline bool load(const SharedFlag& f) { return f->load(std::memory_order_relaxed); }
inline void store(const SharedFlag& f, bool v) { f->store(v, std::memory_order_relaxed); }

}  // namespace kelu_audio

KELU_ERROR_FORMATTER(kelu_audio::AudioError);
KELU_ERROR_FORMATTER(kelu_audio::CodecError);
