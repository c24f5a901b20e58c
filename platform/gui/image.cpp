#include "platform/gui/image.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <zlib.h>

namespace gui {

namespace {

std::atomic<std::uint64_t> next_image_id{1};

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> magic) {
    if (b.size() < magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), b.begin());
}

bool is_webp(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && starts_with(b, {'R', 'I', 'F', 'F'}) && b[8] == 'W' && b[9] == 'E' && b[10] == 'B' &&
           b[11] == 'P';
}

// A still WebP image, its size checked against the limits before any pixel is decoded.
tl::expected<ImageHandle, ImageError> decode_webp(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || w <= 0 || h <= 0)
        return tl::unexpected(ImageError::Corrupt);
    if (static_cast<std::uint32_t>(w) > limits.max_dimension || static_cast<std::uint32_t>(h) > limits.max_dimension ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > limits.max_pixels)
        return tl::unexpected(ImageError::TooLarge);
    std::vector<std::uint8_t> rgba(std::size_t(w) * std::size_t(h) * 4);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), w * 4))
        return tl::unexpected(ImageError::Corrupt);
    return image_from_rgba(std::uint32_t(w), std::uint32_t(h), std::move(rgba));
}

// Only the four formats stb decodes for the program; stb would otherwise guess at TGA and others,
// which carry no signature.
bool known_format(std::span<const std::uint8_t> b) {
    return starts_with(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ||  // PNG
           starts_with(b, {0xFF, 0xD8, 0xFF}) ||                              // JPEG
           starts_with(b, {'G', 'I', 'F', '8'}) ||                            // GIF
           starts_with(b, {'B', 'M'});                                        // BMP
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Bytes of filtered scanlines (a filter byte per row) that the pixel data of a PNG with this
// header unpacks to; 0 for a header the decoder will refuse anyway.
std::uint64_t png_raw_size(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour, bool interlaced) {
    int channels = 0;
    switch (colour) {
        case 0: channels = 1; break;  // grey
        case 2: channels = 3; break;  // RGB
        case 3: channels = 1; break;  // palette
        case 4: channels = 2; break;  // grey and alpha
        case 6: channels = 4; break;  // RGBA
        default: return 0;
    }
    const std::uint64_t bits = std::uint64_t(depth) * std::uint64_t(channels);
    auto rows = [&](std::uint64_t pw, std::uint64_t ph) -> std::uint64_t {
        return pw && ph ? ph * (1 + (pw * bits + 7) / 8) : 0;
    };
    if (!interlaced) return rows(w, h);
    // Adam7: seven passes over sub-grids of the image
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& p : pass) {
        std::uint64_t pw = w > std::uint32_t(p[0]) ? (w - p[0] + p[2] - 1) / p[2] : 0;
        std::uint64_t ph = h > std::uint32_t(p[1]) ? (h - p[1] + p[3] - 1) / p[3] : 0;
        total += rows(pw, ph);
    }
    return total;
}

// The PNG decoder grows its inflate buffer for as long as the compressed stream goes on, so
// a few MiB of input can make it hold gigabytes. Inflate the pixel data into a small scratch
// buffer first and refuse a stream that unpacks to more than the header's image needs.
bool png_inflates_within_header(std::span<const std::uint8_t> b) {
    constexpr std::uint64_t kSlack = 64 * 1024;  // what sloppy encoders may append
    std::size_t pos = 8;
    std::uint64_t limit = 0;
    bool raw_deflate = false;  // Apple's CgBI variant: deflate without a zlib header
    bool started = false, ok = true;
    z_stream z{};
    std::uint64_t out_total = 0;
    std::uint8_t scratch[16384];
    while (ok && pos + 8 <= b.size()) {
        const std::uint32_t len = be32(&b[pos]);
        const std::uint8_t* type = &b[pos + 4];
        if (len > b.size() - pos - 8) break;  // truncated: the decoder reports it
        const std::uint8_t* data = &b[pos + 8];
        if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
            limit = png_raw_size(be32(data), be32(data + 4), data[8], data[9], data[12] != 0) + kSlack;
        } else if (std::memcmp(type, "CgBI", 4) == 0) {
            raw_deflate = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (!started) {
                if (inflateInit2(&z, raw_deflate ? -MAX_WBITS : MAX_WBITS) != Z_OK) return false;
                started = true;
            }
            z.next_in = const_cast<Bytef*>(data);
            z.avail_in = len;
            while (z.avail_in > 0) {
                z.next_out = scratch;
                z.avail_out = sizeof(scratch);
                int rc = inflate(&z, Z_NO_FLUSH);
                out_total += sizeof(scratch) - z.avail_out;
                if (out_total > limit) {
                    ok = false;
                    break;
                }
                if (rc == Z_STREAM_END) break;
                if (rc != Z_OK) break;  // a broken stream: the decoder reports it
            }
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        pos += 8 + std::size_t(len) + 4;
    }
    if (started) inflateEnd(&z);
    return ok;
}

}  // namespace

std::string_view to_string(ImageError e) {
    switch (e) {
        case ImageError::UnknownFormat: return "unknown image format";
        case ImageError::TooLarge: return "image too large";
        case ImageError::Corrupt: return "corrupt image";
    }
    return "image error";
}

tl::expected<ImageSize, ImageError> image_size(std::span<const std::uint8_t> bytes, ImageLimits limits) {
    int w = 0, h = 0, comp = 0;
    if (is_webp(bytes)) {
        if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return tl::unexpected(ImageError::Corrupt);
    } else {
        if (!known_format(bytes)) return tl::unexpected(ImageError::UnknownFormat);
        if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return tl::unexpected(ImageError::TooLarge);
        if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp))
            return tl::unexpected(ImageError::Corrupt);
    }
    if (w <= 0 || h <= 0) return tl::unexpected(ImageError::Corrupt);
    if (static_cast<std::uint32_t>(w) > limits.max_dimension || static_cast<std::uint32_t>(h) > limits.max_dimension ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > limits.max_pixels)
        return tl::unexpected(ImageError::TooLarge);
    return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

tl::expected<ImageHandle, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImageLimits limits) {
    if (is_webp(bytes)) return decode_webp(bytes, limits);
    auto size = image_size(bytes, limits);
    if (!size) return tl::unexpected(size.error());
    const int w = static_cast<int>(size->width), h = static_cast<int>(size->height);
    const int len = static_cast<int>(bytes.size());
    if (bytes[0] == 0x89 && !png_inflates_within_header(bytes)) return tl::unexpected(ImageError::TooLarge);
    int dw = 0, dh = 0, dc = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), len, &dw, &dh, &dc, 4);
    if (!pixels) return tl::unexpected(ImageError::Corrupt);
    if (dw != w || dh != h) {
        stbi_image_free(pixels);
        return tl::unexpected(ImageError::Corrupt);
    }
    std::vector<std::uint8_t> rgba(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
    stbi_image_free(pixels);
    return image_from_rgba(std::uint32_t(w), std::uint32_t(h), std::move(rgba));
}

ImageHandle image_from_rgba(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
    auto img = std::make_shared<ImageData>();
    img->width = width;
    img->height = height;
    img->rgba = std::move(rgba);
    img->rgba.resize(std::size_t(width) * height * 4);
    img->id = next_image_id.fetch_add(1);
    return img;
}

bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
               std::span<const std::uint8_t> rgba) {
    if (rgba.size() < std::size_t(width) * height * 4) return false;
    return stbi_write_png(path.c_str(), int(width), int(height), 4, rgba.data(), int(width * 4)) != 0;
}

}  // namespace gui
