// Images from peers and the web, decoded for drawing: off the GUI thread, only once a view draws
// them on screen, under the decoder's caps, and kept no larger than they are drawn.
//
//   auto st = views::chat::image_state(ref);           // the header's size; never decodes
//   gui::Element e = st.handle ? gui::image(st.handle) : gui::space();
//   e.width(w).height(h).on_shown([ref](float scale) {  // drawn: decode at the display's pixels
//       views::chat::request_image(ref, {std::uint32_t(400 * scale), 0});
//   });
//   if (!st.handle && !st.failed) e.redraw_after(50);   // ask again on a later frame
//   // failed: draw nothing; the decode is not tried again
//
// One decoding thread for the process serves the queue in order. The cache keeps the decoded
// images shown last (a few hundred kilobytes each at drawn size) up to 48 MiB in all; others are
// decoded again when drawn again. Thread-safe.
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

// The boxes of the link-preview cards, in logical pixels (0: no bound on that side).
inline constexpr ImageBox kPageImageBox{80, 60};
inline constexpr ImageBox kAvatarBox{32, 32};
inline constexpr ImageBox kPhotoBox{400, 0};
inline constexpr ImageBox kThumbnailBox{0, 240};

struct DrawnImage {
    gui::ImageHandle handle;  // set once decoded
    bool pending = false;     // the decode is queued or running
};

// What is known of an image from peers, without decoding it.
struct ImageState {
    gui::ImageHandle handle;  // the last decode asked for, once done
    bool pending = false;     // a decode is queued or running
    bool failed = false;      // no readable header, beyond the caps, or the decode failed: draw nothing
    std::uint32_t width = 0, height = 0;  // the size its header declares
};

// The limits every decode runs under.
gui::ImageLimits image_decode_limits();

// The image's state; reads its header the first time, never starts a decode.
ImageState image_state(const ImageRef& image);
// Starts decoding the image scaled down to fit `box` (aspect kept), unless that is done or under
// way already, or the header was refused.
void request_image(const ImageRef& image, ImageBox box);
// Both: asks for the image at `box` and returns what there is.
DrawnImage drawn_image(const ImageRef& image, ImageBox box);

// A key for view caches: the image and whether it is waiting, pending, decoded or failed.
std::uint64_t image_state_key(const ImageRef& image);

// An image decoded already (a link preview's) scaled down to fit `box`, kept per image and box
// while the image lives. One that fits already is drawn as it is; others are scaled on the
// decoding thread (pending until then).
DrawnImage drawn_image(const gui::ImageHandle& image, ImageBox box);
std::uint64_t image_state_key(const gui::ImageHandle& image, ImageBox box);
// Folds `v` into the hash `h`.
constexpr std::uint64_t hash_mix(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// Blocks until every queued decode has finished (tests, benches).
void wait_for_image_decodes();

// The pixels of `image` scaled down by area averaging to fit `box`; the same image when it fits.
gui::ImageHandle fit_image(const gui::ImageHandle& image, ImageBox box);

}  // namespace kelu_client::views::chat
