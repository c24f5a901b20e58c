// Link preview cards under a chat message: a page's summary, a tweet or a video, drawn from the
// link's preview state. A press anywhere on a card opens the link as written in the message.
//
//   if (auto card = views::chat::link_preview_card(url, state)) body.push_back(std::move(*card));
//
// Pure views (GUI thread). Images in the state are decoded off the GUI thread on first use
// (chat_images.h) at the size they are drawn: 80×60 page images, 32×32 avatars, photos at most
// 400 wide, thumbnails at most 240 high.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/gui/element.h"
#include "src/client/preview_state.h"

namespace kelu_client::views::chat {

// The card for one link, or nothing (loading, failed, a page with neither title nor description).
std::optional<gui::Element> link_preview_card(const std::string& url, const LinkPreviewState& state);

// A hash of what the card shows (state kind, texts, images and whether they are decoded yet), for
// the message row's rebuild key.
std::uint64_t preview_card_key(const LinkPreviewState& state);

// 999, "1.0K" … "1000.0K", "1.0M" …: one decimal, ties to the even digit.
std::string compact_count(std::uint64_t n);
// "0:00" … "59:59", then "1:00:00".
std::string duration_text(std::uint64_t seconds);

gui::ContainerStyle link_card_style(const gui::Theme&);
gui::ContainerStyle tweet_card_style(const gui::Theme&);
gui::ContainerStyle video_thumbnail_style(const gui::Theme&);
gui::ContainerStyle tweet_avatar_style(const gui::Theme&);
gui::ContainerStyle round_clip_style(const gui::Theme&);

}  // namespace kelu_client::views::chat
