// Length-prefixed frames on a QUIC stream: a u32 little-endian length, then that many bytes. The
// one framing every protocol on the endpoint uses for messages on streams.
//
//   co_await p2p::write_frame(send, encoded);                 // one message
//   auto f = co_await p2p::read_frame(recv, kMaxFrame);       // next message
//   if (!f) ... error (FrameTooLarge before anything is read past the header, FinishedEarly, reset)
//   else if (!*f) ... the stream ended cleanly between frames
//
// A declared length above the caller's limit fails before any allocation, and the stream is stopped;
// below it, the frame's buffer grows as its bytes arrive (a stalled peer pins only what it sent).
// Both calls share the stream's one-operation-at-a-time rule (Busy otherwise) and its cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/base/bytes.h"
#include "platform/p2p/endpoint.h"

namespace p2p {

inline constexpr std::size_t kFrameHeaderSize = 4;

// The frame header for a payload of `size` bytes (size must fit in 32 bits).
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::size_t size);

// Writes one frame. Frames larger than 4 GiB - 1 are refused with FrameTooLarge.
Task<Result<void>> write_frame(SendStream& send, base::ByteView payload);

// Reads one frame of at most `max_size` bytes; nothing when the stream ends before a new frame.
// A stream that ends inside a frame fails with FinishedEarly.
Task<Result<std::optional<base::Bytes>>> read_frame(RecvStream& recv, std::size_t max_size);

// The stop code sent to the remote when its frame exceeds the limit.
inline constexpr std::uint64_t kFrameTooLargeCode = 0x46524d;  // "FRM"

}  // namespace p2p
