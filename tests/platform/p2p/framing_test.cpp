/*
 * Tests length-prefixed framing over QUIC streams from both ends. Hand-built byte sequences go
 * through a finished one-way stream into the frame reader, which lets the tests cut or oversize
 * them at will. A last test sends frames with the real writer over a connection between two
 * endpoints. All of them collect results through one loop that keeps the frames read before an
 * error apart from the error itself.
 */
#include "platform/p2p/framing.h"

#include <gtest/gtest.h>

#include "p2p_test_util.h"

using namespace p2p_test;

namespace {

constexpr const char* kAlpn = "kelu/frames/1";

// The receiving side of a stream that carries `raw` exactly as given (frames or not).
class Framing : public Net {
protected:
    p2p::RecvStream carrying(std::vector<std::uint8_t> raw) { return finished_uni_stream(std::move(raw), kAlpn); }
};

std::vector<std::uint8_t> framed(const std::vector<std::vector<std::uint8_t>>& frames) {
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) {
        auto h = p2p::frame_header(f.size());
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Returns the frames read before the stream ended or failed. `*error` is set only on failure, so
// it must start empty and outlive the task.
p2p::Task<std::vector<std::vector<std::uint8_t>>> read_all(p2p::RecvStream recv, std::size_t max,
                                                          std::optional<p2p::Error>* error) {
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
        auto f = co_await p2p::read_frame(recv, max);
        if (!f) {
            *error = f.error();
            co_return out;
        }
        // An empty optional means the stream ended between frames. A zero-length frame is a
        // present but empty vector, so it doesn't stop the loop.
        if (!*f) co_return out;
        out.push_back(std::move(**f));
    }
}

TEST_F(Framing, FramesComeBackAsWrittenAndTheEndBetweenFramesIsClean) {
    // Empty frames come first and in the middle to show they aren't taken for the end; 70'000 is a
    // length that doesn't fit in 16 bits.
    const std::vector<std::vector<std::uint8_t>> frames = {{}, pattern(1), pattern(70'000, 3), {}, pattern(5)};
    std::optional<p2p::Error> err;
    auto got = run(read_all(carrying(framed(frames)), 1 << 20, &err));
    EXPECT_FALSE(err) << to_string(*err);
    EXPECT_EQ(got, frames);
}

TEST_F(Framing, BrokenStreamsAreErrorsNotFrames) {
    // One byte over the limit of 100 that the loop below passes to the reader.
    auto big = framed({pattern(101)});
    auto cut_header = framed({pattern(3)});
    cut_header.resize(cut_header.size() + 2, 0);  // a second header of two bytes only
    auto cut_body = framed({pattern(50)});
    cut_body.resize(cut_body.size() - 1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> raw;
        std::size_t frames;
        p2p::ErrorKind kind;
    } cases[] = {
        {"declared length over the limit", big, 0, p2p::ErrorKind::FrameTooLarge},
        {"stream ends inside a header", cut_header, 1, p2p::ErrorKind::FinishedEarly},
        {"stream ends inside a body", cut_body, 0, p2p::ErrorKind::FinishedEarly},
    };
    for (auto& c : cases) {
        std::optional<p2p::Error> err;
        auto got = run(read_all(carrying(c.raw), 100, &err));
        EXPECT_EQ(got.size(), c.frames) << c.name;
        ASSERT_TRUE(err) << c.name;
        EXPECT_EQ(err->kind, c.kind) << c.name;
    }
}

TEST_F(Framing, WrittenFramesReadBackOverARealStream) {
    auto a = make({kAlpn});
    auto b = make();
    auto conn = run(b.connect(addr_of(a), kAlpn));
    ASSERT_TRUE(conn);
    auto writer = [](p2p::Connection c) -> p2p::Task<p2p::Result<void>> {
        auto s = co_await c.open_uni();
        if (!s) co_return tl::unexpected(s.error());
        for (std::size_t n : {0u, 10u, 100'000u}) {
            auto w = co_await p2p::write_frame(*s, pattern(n, static_cast<std::uint8_t>(n)));
            if (!w) co_return w;
        }
        co_return co_await s->finish();
    };
    auto sent = writer(*conn);
    // The writer finishes before this test accepts the stream, so all 100,010 payload bytes must
    // be taken without a reader.
    ASSERT_TRUE(run(std::move(sent)));
    auto in = run(a.accept());
    ASSERT_TRUE(in);
    auto recv = run(in->accept_uni());
    ASSERT_TRUE(recv);
    std::optional<p2p::Error> err;
    auto got = run(read_all(std::move(*recv), 1 << 20, &err));
    EXPECT_FALSE(err);
    ASSERT_EQ(got.size(), 3u);
    // The seed wraps to a byte: 100'000 mod 256 is 160, the same as in the writer.
    EXPECT_EQ(got[2], pattern(100'000, static_cast<std::uint8_t>(100'000)));
    // The error carries the limit as its number and the declared size as its text.
    EXPECT_EQ(fmt::format("{}", p2p::Error{p2p::ErrorKind::FrameTooLarge, 100, "101"}),
              "frame of 101 bytes exceeds the limit of 100");
}

}  // namespace
