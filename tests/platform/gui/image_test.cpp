/*
 * Checks decode_image and image_size against pictures assembled in memory, covering accepted
 * formats, size limits and damaged input. PNG cases are built by hand so that the header can claim
 * one size while the compressed data holds something else; be32 and crc32 frame the chunks with
 * valid lengths and checksums, so a refusal cannot be put down to bad framing. Pictures in other
 * formats come from the stb and WebP encoders or from literal bytes. The tests share only these
 * builders and the embedded window icon, no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <cstring>

#include <webp/encode.h>
#include <zlib.h>

#include "platform/gui/fonts.h"
#include "platform/gui/image.h"

using namespace gui;

namespace {

// Bitwise form of the CRC-32 that PNG chunks carry, without a lookup table. It takes two
// arguments, so calls here do not resolve to zlib's three-argument function of the same name.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The subtraction turns the low bit into a mask: 1 gives all ones and applies the
        // polynomial, 0 gives zero and leaves a plain shift.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}

// Appends the most significant byte first, as PNG stores its integers: 13 becomes 00 00 00 0D.
void be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(std::uint8_t(x >> s));
}

// A PNG whose header claims `w` × `h` pixels, with a token of compressed data after it.
std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr = {'I', 'H', 'D', 'R'};
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    be32(v, 13);
    v.insert(v.end(), ihdr.begin(), ihdr.end());
    // The checksum covers the chunk type and the body but not the length, which is why the type
    // sits at the front of this buffer.
    be32(v, crc32(ihdr.data(), ihdr.size()));
    std::vector<std::uint8_t> idat = {'I', 'D', 'A', 'T', 0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    // The length counts the body alone, so the four type bytes come off: 12 - 4 = 8.
    be32(v, std::uint32_t(idat.size() - 4));
    v.insert(v.end(), idat.begin(), idat.end());
    be32(v, crc32(idat.data(), idat.size()));
    return v;
}

// An 8-bit RGBA PNG of `w` × `h` whose pixel data is `raw` (filtered scanlines) compressed.
std::vector<std::uint8_t> png_with(std::uint32_t w, std::uint32_t h, bool interlaced, const std::vector<std::uint8_t>& raw) {
    // Nothing here compares the size of `raw` with `w` and `h`; tests rely on that to pair a tiny
    // header with far too much data.
    std::vector<std::uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Frames one chunk as length, type, body, checksum. `type` must have at least four characters,
    // since exactly four are copied.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& body) {
        std::vector<std::uint8_t> c(type, type + 4);
        c.insert(c.end(), body.begin(), body.end());
        be32(v, std::uint32_t(body.size()));
        v.insert(v.end(), c.begin(), c.end());
        be32(v, crc32(c.data(), c.size()));
    };
    std::vector<std::uint8_t> ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // 8 bits per channel, colour type 6 (RGBA), the standard compression and filter methods, then
    // the interlace flag, where 1 selects Adam7.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
    chunk("IHDR", ihdr);
    // `n` goes in as the capacity of the buffer and comes back as the bytes written, so the resize
    // below must follow the compression to drop the unused tail.
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> z(n);
    EXPECT_EQ(compress2(z.data(), &n, raw.data(), uLong(raw.size()), 1), Z_OK);
    z.resize(n);
    chunk("IDAT", z);
    chunk("IEND", {});
    return v;
}

// Write callback for stb, which may hand over an image in several pieces; appending keeps them in
// order. `ctx` must point to the byte vector being filled.
void append(void* ctx, void* data, int size) {
    auto* v = static_cast<std::vector<std::uint8_t>*>(ctx);
    auto* b = static_cast<std::uint8_t*>(data);
    v->insert(v->end(), b, b + size);
}

}  // namespace

TEST(Image, DecodesEachAcceptedFormatToRgba) {
    std::vector<std::uint8_t> px(4 * 3 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 200;
        px[i + 1] = 30;
        px[i + 2] = 60;
        px[i + 3] = 255;
    }
    std::vector<std::uint8_t> png, jpg, bmp;
    // The last argument is the row stride: 4 pixels of 4 bytes make 16. For JPEG that place holds
    // the quality instead.
    ASSERT_TRUE(stbi_write_png_to_func(append, &png, 4, 3, 4, px.data(), 16));
    ASSERT_TRUE(stbi_write_jpg_to_func(append, &jpg, 4, 3, 4, px.data(), 95));
    ASSERT_TRUE(stbi_write_bmp_to_func(append, &bmp, 4, 3, 4, px.data()));
    const std::vector<std::uint8_t> gif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                           0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                           0x44, 0x01, 0x00, 0x3B};
    for (auto* bytes : {&png, &jpg, &bmp}) {
        auto img = decode_image(*bytes);
        ASSERT_TRUE(img) << to_string(img.error());
        EXPECT_EQ((*img)->width, 4u);
        EXPECT_EQ((*img)->height, 3u);
        // JPEG is lossy, so the red value may drift a little from 200; the same tolerance serves
        // the lossless formats.
        EXPECT_NEAR((*img)->rgba[0], 200, 6);
    }
    auto g = decode_image(gif);
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->width, 1u);
    EXPECT_EQ((*g)->rgba[0], 255);
    // Decoding the same bytes twice must give two different ids: an id belongs to one decoded
    // image, not to its content.
    EXPECT_NE(decode_image(png).value()->id, decode_image(png).value()->id);
}

TEST(Image, OversizedDimensionsAreRefusedBeforeDecoding) {
    struct Case {
        std::uint32_t w, h;
        ImageLimits limits;
        ImageError expected;
    };
    // The last two rows isolate one limit each. 64 × 64 is 4096 pixels: under 1u << 20 but with
    // sides over 32, then with sides under 4096 but over 1000 pixels.
    const Case cases[] = {
        {100000, 10, ImageLimits{}, ImageError::TooLarge},      // one side too long
        {16000, 16000, ImageLimits{}, ImageError::TooLarge},    // too many pixels in all
        {64, 64, ImageLimits{32, 1u << 20}, ImageError::TooLarge},
        {64, 64, ImageLimits{4096, 1000}, ImageError::TooLarge},
    };
    for (const auto& c : cases) {
        auto r = decode_image(png_claiming(c.w, c.h), c.limits);
        ASSERT_FALSE(r) << c.w << "x" << c.h;
        EXPECT_EQ(r.error(), c.expected);
    }
    // within the limits the same header gets as far as the (broken) pixel data
    auto r = decode_image(png_claiming(64, 64));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ImageError::Corrupt);
}

// The size of an image is known from its header alone, with the same refusals as the decoder's.
TEST(Image, SizeIsReadFromTheHeaderWithoutDecoding) {
    auto icon = embedded_window_icon();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t w, h;  // 0: an error
        ImageError error;
    };
    const Case cases[] = {
        {"header with broken pixel data", png_claiming(640, 480), 640, 480, ImageError::Corrupt},
        {"the window icon", std::vector<std::uint8_t>(icon.begin(), icon.end()), 256, 256, ImageError::Corrupt},
        {"one side too long", png_claiming(100000, 10), 0, 0, ImageError::TooLarge},
        {"too many pixels", png_claiming(8000, 8000), 0, 0, ImageError::TooLarge},
        {"cut inside the header", std::vector<std::uint8_t>(icon.begin(), icon.begin() + 12), 0, 0, ImageError::Corrupt},
        {"no known signature", std::vector<std::uint8_t>(64, 0x42), 0, 0, ImageError::UnknownFormat},
    };
    // A width of 0 marks a row that must be refused; for the others the error column is not read.
    // The 12-byte cut keeps the whole 8-byte signature, so it must report Corrupt, not
    // UnknownFormat.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = image_size(c.bytes);
        if (c.w == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(decode_image(c.bytes).error(), c.error) << "the decoder refuses it the same way";
        } else {
            ASSERT_TRUE(r) << to_string(r.error());
            EXPECT_EQ(r->width, c.w);
            EXPECT_EQ(r->height, c.h);
        }
    }
}

TEST(Image, UnknownAndTruncatedBytesAreErrors) {
    const std::vector<std::uint8_t> tga_like = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 0, 1, 2, 3, 4};
    EXPECT_EQ(decode_image(tga_like).error(), ImageError::UnknownFormat);
    EXPECT_EQ(decode_image(std::vector<std::uint8_t>{}).error(), ImageError::UnknownFormat);
    auto icon = embedded_window_icon();
    // Signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes keep the header whole and end
    // inside the next chunk.
    std::vector<std::uint8_t> cut(icon.begin(), icon.begin() + 40);
    EXPECT_FALSE(decode_image(cut));
}

TEST(Image, EmbeddedWindowIconIsA256SquarePaletteImage) {
    auto icon = embedded_window_icon();
    // 33 bytes hold the signature and the complete header chunk, so the fixed offsets 24 and 25
    // read below are in range.
    ASSERT_GT(icon.size(), 33u);
    EXPECT_EQ(icon[25], 3);  // colour type: palette
    EXPECT_EQ(icon[24], 8);  // 8 bits per entry
    auto img = decode_image(std::span<const std::uint8_t>(icon.data(), icon.size()));
    ASSERT_TRUE(img);
    EXPECT_EQ((*img)->width, 256u);
    EXPECT_EQ((*img)->height, 256u);
    EXPECT_EQ((*img)->rgba[3], 0);  // the corner outside the rounded square is transparent
}

TEST(Image, PixelDataThatInflatesBeyondItsHeaderIsRefusedBeforeDecoding) {
    // 1 × 1 pixel, but the compressed data unpacks to 16 MiB: a decoder that inflated it
    // first would hold all of it in memory (a few MiB of input can claim gigabytes)
    std::vector<std::uint8_t> bomb(16u << 20, 0);
    // One RGBA pixel needs 5 raw bytes, a filter byte and four channels, with or without
    // interlacing. Both layouts are tried because the expected size is counted by rows in one and
    // by passes in the other.
    for (bool interlaced : {false, true}) {
        auto r = decode_image(png_with(1, 1, interlaced, bomb));
        ASSERT_FALSE(r) << "interlaced " << interlaced;
        EXPECT_EQ(r.error(), ImageError::TooLarge) << "interlaced " << interlaced;
    }
}

TEST(Image, InterlacedPngDecodes) {
    // 4 × 3, Adam7: the seven passes hold 1, 0, 0, 1, 2×1, 2×2 and 4×1 pixels
    const int pass_rows[][2] = {{1, 1}, {0, 0}, {0, 0}, {1, 1}, {2, 1}, {2, 2}, {4, 1}};
    std::vector<std::uint8_t> raw;
    for (const auto& p : pass_rows) {
        // An empty pass adds no bytes at all, not even a filter byte.
        if (p[0] == 0) continue;
        for (int y = 0; y < p[1]; ++y) {
            raw.push_back(0);  // filter: none
            for (int x = 0; x < p[0]; ++x) raw.insert(raw.end(), {10, 20, 30, 255});
        }
    }
    // 12 pixels of 4 bytes make 48, and the non-empty passes have 1 + 1 + 1 + 2 + 1 = 6 rows with
    // a filter byte each: 54.
    ASSERT_EQ(raw.size(), 54u);
    auto img = decode_image(png_with(4, 3, true, raw));
    ASSERT_TRUE(img) << to_string(img.error());
    EXPECT_EQ((*img)->width, 4u);
    EXPECT_EQ((*img)->height, 3u);
    // Pixel 11 is the last of the 12, and offset 1 is its green channel.
    EXPECT_EQ((*img)->rgba[4 * 11 + 1], 20);
}

TEST(Image, WebPDecodesAndItsSizeIsCheckedBeforeDecoding) {
    // A 3 × 2 lossless picture with distinct pixels comes back exactly.
    std::vector<std::uint8_t> rgba;
    // Red runs from 0 to 200 and green from 255 down to 105, so nothing wraps. Alpha stays at 255
    // because the lossless encoder may alter colours under fully transparent pixels, which would
    // spoil the exact comparison.
    for (int i = 0; i < 6; ++i) rgba.insert(rgba.end(), {std::uint8_t(40 * i), std::uint8_t(255 - 30 * i), 7, 255});
    std::uint8_t* out = nullptr;
    // The stride is 3 × 4 = 12 bytes. The library allocates `out`, so it is copied and then
    // released with WebPFree; a result of 0 means failure and must stop the test before the copy.
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), 3, 2, 12, &out);
    ASSERT_GT(n, 0u);
    std::vector<std::uint8_t> webp(out, out + n);
    WebPFree(out);
    auto img = decode_image(webp);
    ASSERT_TRUE(img) << to_string(img.error());
    EXPECT_EQ((*img)->width, 3u);
    EXPECT_EQ((*img)->height, 2u);
    EXPECT_EQ((*img)->rgba, rgba);

    // The picture has a side of 3 and 6 pixels, so a side limit of 2 and a pixel limit of 5 each
    // refuse it while the other limit would let it pass.
    EXPECT_EQ(decode_image(webp, ImageLimits{2, 100}).error(), ImageError::TooLarge);
    EXPECT_EQ(decode_image(webp, ImageLimits{100, 5}).error(), ImageError::TooLarge);
    // Cuts after the 12-byte RIFF header, halfway, and one byte short of the end; even the last
    // must fail and not yield a partial picture.
    for (std::size_t cut : {std::size_t(12), n / 2, n - 1}) {
        std::vector<std::uint8_t> truncated(webp.begin(), webp.begin() + std::ptrdiff_t(cut));
        EXPECT_FALSE(decode_image(truncated)) << cut;
    }
}
