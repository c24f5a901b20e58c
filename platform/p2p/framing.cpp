/*
 * Sends each message as one buffer with its length in front, and rebuilds it on the other side
 * from chunks of whatever size the stream delivers. Reading collects the length bytes first,
 * checks them against the caller's limit, then gathers the body. Nothing is kept between calls, so
 * a frame that fails midway cannot be resumed.
 */
#include "platform/p2p/framing.h"

#include <algorithm>
#include <limits>

namespace p2p {

namespace {
// What a frame buffer starts with before its bytes arrive.
constexpr std::size_t kFrameGrowStep = 64 << 10;
}  // namespace

// Lowest byte first: a size of 300 (0x12c) gives 2c 01 00 00.
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::size_t size) {
    const auto n = static_cast<std::uint32_t>(size);
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

Task<Result<void>> write_frame(SendStream& send, base::ByteView payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        co_return fail(ErrorKind::FrameTooLarge, {}, std::numeric_limits<std::uint32_t>::max());
    // One write keeps header and payload in the same packets.
    base::Bytes buf;
    buf.reserve(kFrameHeaderSize + payload.size());
    const auto h = frame_header(payload.size());
    buf.insert(buf.end(), h.begin(), h.end());
    buf.insert(buf.end(), payload.begin(), payload.end());
    // write_all gets only a view, so `buf` has to stay alive in this coroutine until the write is
    // done.
    auto r = co_await send.write_all(buf);
    co_return r;
}

Task<Result<std::optional<base::Bytes>>> read_frame(RecvStream& recv, std::size_t max_size) {
    std::array<std::uint8_t, kFrameHeaderSize> h{};
    std::size_t got = 0;
    while (got < h.size()) {
        auto chunk = co_await recv.read_chunk(h.size() - got);
        if (!chunk) co_return tl::unexpected(chunk.error());
        if (!*chunk) {
            // An end before the first header byte is a clean end; after one to three bytes it is
            // an error.
            if (got == 0) co_return std::optional<base::Bytes>{};
            co_return fail(ErrorKind::FinishedEarly);
        }
        std::copy((*chunk)->begin(), (*chunk)->end(), h.begin() + static_cast<std::ptrdiff_t>(got));
        got += (*chunk)->size();
    }
    const std::size_t len = std::size_t(h[0]) | std::size_t(h[1]) << 8 | std::size_t(h[2]) << 16 |
                            std::size_t(h[3]) << 24;
    // A frame of exactly `max_size` bytes passes. Past it the body is left unread, so no further
    // frame can be read from this stream.
    if (len > max_size) {
        recv.stop(kFrameTooLargeCode);
        co_return fail(ErrorKind::FrameTooLarge, std::to_string(len), max_size);
    }
    // The buffer grows with what arrives: a peer that declares a large frame and stalls holds no
    // more of our memory than it has sent.
    base::Bytes body;
    body.reserve(std::min(len, kFrameGrowStep));
    while (body.size() < len) {
        auto chunk = co_await recv.read_chunk(len - body.size());
        if (!chunk) co_return tl::unexpected(chunk.error());
        if (!*chunk) co_return fail(ErrorKind::FinishedEarly);
        // A chunk that holds the whole frame is taken over without copying.
        if (body.empty() && (*chunk)->size() == len) {
            body = std::move(**chunk);
            break;
        }
        body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
    }
    // A length of zero skips the loop and returns an empty frame, which differs from the empty
    // optional for a finished stream.
    co_return std::optional<base::Bytes>(std::move(body));
}

}  // namespace p2p
