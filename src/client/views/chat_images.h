// Images from peers and the web, decoded for drawing: off the GUI thread, the first time a view
// asks for them, under the decoder's caps, and kept no larger than they are drawn.
//
//   auto d = views::chat::drawn_image(item_image.handle, {400, 0});
//   if (d.handle) row = gui::image(d.handle);     // ready
//   else if (d.pending) row = placeholder.redraw_after(50);   // ask again on a later frame
//   // failed: draw nothing; the decode is not tried again
//
// One decoding thread for the process serves the queue in order. The cache keeps every decoded
// image for the run (a few hundred kilobytes each at drawn size). Thread-safe.
#pragma once

#include <cstdint>

#include "platform/gui/image.h"
#include "src/client/shared_bytes.h"

namespace kelu_client::views::chat {

// The box an image is kept within, in pixels; 0 leaves that side free. Never enlarged.
struct ImageBox {
    std::uint32_t max_width = 0, max_height = 0;
    bool operator==(const ImageBox&) const = default;
};

struct DrawnImage {
    gui::ImageHandle handle;  // set once decoded
    bool pending = false;     // the decode is queued or running
};

// The limits every decode runs under.
gui::ImageLimits image_decode_limits();

// The image scaled down to fit `box` (aspect kept), once decoded; starts the decode on first call.
DrawnImage drawn_image(const ImageRef& image, ImageBox box);

// A key for view caches: the image and whether it is pending, decoded or failed at that box.
std::uint64_t image_state_key(const ImageRef& image, ImageBox box);
// Folds `v` into the hash `h`.
constexpr std::uint64_t hash_mix(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// Blocks until every queued decode has finished (tests, benches).
void wait_for_image_decodes();

// The pixels of `image` scaled down by area averaging to fit `box`; the same image when it fits.
gui::ImageHandle fit_image(const gui::ImageHandle& image, ImageBox box);

}  // namespace kelu_client::views::chat
