#include "platform/gui/image.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <stb_image.h>
#include <stb_image_write.h>

namespace gui {

namespace {

std::atomic<std::uint64_t> next_image_id{1};

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> magic) {
    if (b.size() < magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), b.begin());
}

// Only the four formats the program accepts; stb would otherwise guess at TGA and others,
// which carry no signature.
bool known_format(std::span<const std::uint8_t> b) {
    return starts_with(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) ||  // PNG
           starts_with(b, {0xFF, 0xD8, 0xFF}) ||                              // JPEG
           starts_with(b, {'G', 'I', 'F', '8'}) ||                            // GIF
           starts_with(b, {'B', 'M'});                                        // BMP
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

tl::expected<ImageHandle, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImageLimits limits) {
    if (!known_format(bytes)) return tl::unexpected(ImageError::UnknownFormat);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return tl::unexpected(ImageError::TooLarge);
    int w = 0, h = 0, comp = 0;
    const int len = static_cast<int>(bytes.size());
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &comp)) return tl::unexpected(ImageError::Corrupt);
    if (w <= 0 || h <= 0) return tl::unexpected(ImageError::Corrupt);
    if (static_cast<std::uint32_t>(w) > limits.max_dimension || static_cast<std::uint32_t>(h) > limits.max_dimension ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > limits.max_pixels)
        return tl::unexpected(ImageError::TooLarge);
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
