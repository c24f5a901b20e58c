/*
 * Turns the engine's error values into display texts and creates its shared flags. Texts nest: a
 * CodecError rendered here can become the text of an AudioError, giving for example "codec error:
 * encoder error: invalid argument".
 */
#include "src/audio/error.h"

#include <fmt/format.h>

namespace kelu_audio {

std::string to_string(const AudioError& e) {
    switch (e.kind) {
        case AudioError::Kind::Capture: return fmt::format("capture error: {}", e.text);
        case AudioError::Kind::Playback: return fmt::format("playback error: {}", e.text);
        case AudioError::Kind::Codec: return fmt::format("codec error: {}", e.text);
        case AudioError::Kind::Session: return fmt::format("session error: {}", e.text);
    }
    // Reached only for a value outside the enumerators; each named kind returns above.
    return {};
}

std::string to_string(const CodecError& e) {
    switch (e.kind) {
        case CodecError::Kind::Encoder: return fmt::format("encoder error: {}", e.text);
        case CodecError::Kind::InvalidFrameSize:
            return fmt::format("invalid frame size: expected {}, got {}", e.expected, e.got);
    }
    return {};
}

// The views refer to literals and never expire. Zero and positive codes also get the common text,
// so call it only after a failure.
std::string_view opus_error_text(int code) {
    // The texts libopus itself gives for its status codes.
    switch (code) {
        case -1: return "invalid argument";
        case -2: return "buffer too small";
        case -3: return "internal error";
        case -4: return "corrupted stream";
        case -5: return "request not implemented";
        case -6: return "invalid state";
        case -7: return "memory allocation failed";
        default: return "unknown error";
    }
}

// Allocates four separate atomics. Copies of the result share them, while a second call gives
// flags unconnected to the first.
EngineFlags EngineFlags::make(bool muted, bool deafened) {
    return EngineFlags{std::make_shared<std::atomic<bool>>(muted), std::make_shared<std::atomic<bool>>(deafened),
                       std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace kelu_audio
