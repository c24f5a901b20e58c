// The frames of the transfer protocol: exact layouts, and every malformed frame refused.
#include "platform/blobs/protocol.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace {

namespace protocol = blobs::protocol;
using base::Bytes;

TEST(BlobProtocol, RequestsAreAKindByteAndTheHash) {
    const auto h = crypto::blake3(base::as_bytes("x"));
    const auto frame = protocol::encode_request(h);
    ASSERT_EQ(frame.size(), protocol::kRequestSize);
    EXPECT_EQ(frame[0], 0);
    auto back = protocol::decode_request(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, h);

    // The length has to match exactly: an empty frame, a lone kind byte, one byte too few and one
    // too many are refused, and so is a frame of the right length whose kind is not 0.
    Bytes longer = frame;
    longer.push_back(0);
    Bytes shorter(frame.begin(), frame.end() - 1);
    Bytes other_kind = frame;
    other_kind[0] = 1;
    for (const Bytes& bad : {Bytes{}, Bytes{0}, shorter, longer, other_kind})
        EXPECT_FALSE(protocol::decode_request(bad)) << bad.size();
}

TEST(BlobProtocol, ResponsesCarryTheSizeLittleEndianOrSayNotFound) {
    // Every byte of the size differs, so a wrong byte order would show: after the kind byte 0
    // comes the lowest byte, 8.
    const protocol::ResponseHeader found{protocol::ResponseKind::Found, 0x0102030405060708ull};
    const auto f = protocol::encode_response(found);
    EXPECT_EQ(f, (Bytes{0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(protocol::decode_response(f).value(), found);
    const protocol::ResponseHeader missing{protocol::ResponseKind::NotFound, 0};
    EXPECT_EQ(protocol::encode_response(missing), Bytes{1});
    EXPECT_EQ(protocol::decode_response(Bytes{1}).value(), missing);

    // A found header is exactly nine bytes, so one, eight and ten fail; {1, 0} has a byte too many
    // for not-found, and 2 and 255 are no known kind.
    const Bytes bad[] = {{}, {2}, {0}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 0}, {255}};
    for (const auto& b : bad) EXPECT_FALSE(protocol::decode_response(b)) << b.size();
}

}  // namespace
