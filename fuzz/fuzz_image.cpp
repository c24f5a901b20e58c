// Decodes arbitrary bytes as an image (PNG, JPEG, GIF or BMP, told apart by their content): images
// arrive from peers and link previews. An image that decodes has the pixels its size says, within the
// limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/gui/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Smaller caps than the program's keep each run quick; the checks against them are the same code.
    const gui::ImageLimits limits{.max_dimension = 2048, .max_pixels = 1u << 20};
    auto image = gui::decode_image({data, size}, limits);
    if (!image) return 0;
    const gui::ImageData& im = **image;
    if (im.width == 0 || im.height == 0) std::abort();
    if (im.width > limits.max_dimension || im.height > limits.max_dimension) std::abort();
    if (std::uint64_t{im.width} * im.height > limits.max_pixels) std::abort();
    if (im.rgba.size() != std::size_t{im.width} * im.height * 4) std::abort();
    return 0;
}
