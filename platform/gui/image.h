// Decoded images and the decoder with its size caps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/base/error.h"

namespace gui {

// 32-bit RGBA pixels, rows top to bottom.
struct ImageData {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint64_t id = 0;  // unique per decoded image; keys the texture cache
};
using ImageHandle = std::shared_ptr<const ImageData>;

enum class ImageError : std::uint8_t { UnknownFormat, TooLarge, Corrupt };
std::string_view to_string(ImageError e);

struct ImageLimits {
    std::uint32_t max_dimension = 16384;       // pixels along either side
    std::uint64_t max_pixels = 32ull << 20;    // width × height (128 MiB of RGBA)
};

// Decodes PNG, JPEG, GIF (first frame), BMP or still WebP, detecting the format from the bytes. The
// dimensions are read and checked against `limits` before any pixel is decoded, and a PNG
// whose compressed pixel data unpacks to more than those dimensions need is refused as well.
tl::expected<ImageHandle, ImageError> decode_image(std::span<const std::uint8_t> bytes,
                                                   ImageLimits limits = {});
// The size an image's header declares, read without decoding any pixel (for a layout before the
// decode): UnknownFormat, Corrupt (no readable header) or TooLarge (beyond `limits`) otherwise.
struct ImageSize {
    std::uint32_t width = 0, height = 0;
};
tl::expected<ImageSize, ImageError> image_size(std::span<const std::uint8_t> bytes, ImageLimits limits = {});
// An image from pixels already decoded.
ImageHandle image_from_rgba(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba);

// Writes RGBA pixels as a PNG file.
bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
               std::span<const std::uint8_t> rgba);

}  // namespace gui

KELU_ERROR_FORMATTER(gui::ImageError);
