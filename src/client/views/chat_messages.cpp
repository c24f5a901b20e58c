// The message list: rows for system lines, first rows of a group and continuation rows, with
// their text bodies (selectable, or rich text with links), images, file cards and preview cards.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/client/views/chat.h"
#include "src/client/views/chat_images.h"
#include "src/client/views/chat_preview.h"
#include "src/client/views/theme.h"

namespace kelu_client::views::chat {

namespace {

// Bounds image attachments and file cards alike, in logical pixels; image_attachment also derives
// its decode width from it.
constexpr float kAttachmentMaxWidth = 400.0f;
constexpr char32_t kFileIcon = 0xF392;   // file-earmark
// body_parts and row_key both stop at this count. They have to agree, or a card could change
// without its row being rebuilt.
constexpr std::size_t kMaxCards = 3;


// A cheap test that spares most plain texts the link search. body_parts and row_key both use it,
// so they see the same links.
bool may_have_links(const std::string& text) { return text.find("http") != std::string::npos; }

// The handler takes index by value because it runs after this function has returned; the index
// tells the receiver which message was acted on.
gui::Element read_only_text(const gui::EditorContent& content, std::size_t index, float size, gui::Color color) {
    return gui::text_editor(content)
        .width(gui::Fill)
        .size(size)
        .color(color)
        .on_action([index](gui::EditorAction a) { return on_message_text_action(a, index); });
}

// Without links the body is the selectable editor; with links it is rich text built from
// item.text. The links have to be in ascending order without overlap, as byte ranges of item.text.
// A link at bytes 4 to 14 of an 18-byte text gives the spans 0 to 4, 4 to 14 and 14 to 18.
gui::Element text_body(std::size_t index, const ChatItem& item, const gui::EditorContent& content,
                       const std::vector<app::FoundLink>& links) {
    if (links.empty()) return read_only_text(content, index, 14.0f, kMessageText);
    std::vector<gui::Span> spans;
    auto plain = [&](std::size_t from, std::size_t to) {
        gui::Span s;
        s.text = item.text.substr(from, to - from);
        s.color = kMessageText;
        s.size = 14.0f;
        spans.push_back(std::move(s));
    };
    std::size_t cursor = 0;
    for (const auto& l : links) {
        // No plain span is made when the link starts the text or directly follows another link.
        if (l.start > cursor) plain(cursor, l.start);
        gui::Span s;
        s.text = item.text.substr(l.start, l.end - l.start);
        s.color = kLink;
        s.size = 14.0f;
        s.underline = true;
        // The span shows the text as written, while a click sends l.url.
        s.link = l.url;
        spans.push_back(std::move(s));
        cursor = l.end;
    }
    if (cursor < item.text.size()) plain(cursor, item.text.size());
    return gui::rich_text(std::move(spans)).width(gui::Fill).on_link([](std::string url) {
        return Message{msg::OpenLink{std::move(url)}};
    });
}

// The image at the size its header declares, at most 400 logical pixels wide (never enlarged), so
// the row keeps its height while the decode runs; decoded once drawn, at the display's pixels.
gui::Element image_attachment(const content::Image& img) {
    // The layout below needs only the header's size, so building a row starts no decode.
    const ImageState st = image_state(img.handle);
    gui::Element inner = gui::space(0.0f, 0.0f);
    // The zero checks guard the division below. A failed or unsized image leaves an empty element
    // inside the frame.
    if (!st.failed && st.width > 0 && st.height > 0) {
        // The width is capped first and the height follows the aspect: 1600 by 900 becomes 400 by
        // 225, while 200 by 100 stays as it is.
        const float w = std::min(kAttachmentMaxWidth, float(st.width));
        const float h = float(st.height) * w / float(st.width);
        inner = st.handle ? gui::image(st.handle) : gui::space();
        inner.width(gui::Length(w)).height(gui::Length(h));
        // Runs when the image is shown, so it holds its own copy of the handle. Rounding up never
        // asks for less than the display needs: a scale of 1.5 gives 600 pixels, 1.333 gives 534.
        // Repeated calls for the same box start no second decode.
        inner.on_shown([ref = img.handle](float scale) {
            request_image(ref, ImageBox{std::uint32_t(std::ceil(kAttachmentMaxWidth * scale)), 0});
        });
        // An older decode may be on screen while one for another scale is pending, so a handle
        // alone does not end the polling. A failed image does not get here and is not polled.
        if (!st.handle || st.pending) inner.redraw_after(50.0f);
    }
    return gui::container(std::move(inner)).max_width(kAttachmentMaxWidth).style(image_frame_style);
}

// The download message carries the name and the bytes themselves, so pressing the button needs no
// lookup of the message by its position.
gui::Element file_card(const content::File& file) {
    auto name_col = gui::column({gui::text(file.name).size(13.0f).color(kText),
                                 gui::text(file_size_text(file.size)).size(11.0f).color(kMuted)})
                        .spacing(2.0f);
    auto download = gui::button(gui::text("Download").size(12.0f))
                        .style(ghost_button_style)
                        .padding(gui::Padding(4.0f, 12.0f))
                        .on_press(Message{msg::DownloadFile{file.name, file.bytes}});
    auto r = gui::row({gui::icon(kFileIcon, 20.0f).color(kSecondary), gui::space(10.0f), std::move(name_col),
                       gui::horizontal_space(), std::move(download)})
                 .align_y(gui::Align::Center)
                 .padding(12.0f);
    return gui::container(std::move(r)).max_width(kAttachmentMaxWidth).style(file_card_style);
}

// The body parts after the header: text, attachment, preview cards.
void body_parts(gui::Elements& out, std::size_t index, const ChatItem& item, const gui::EditorContent& content,
                const PreviewMap& previews) {
    std::vector<app::FoundLink> links;
    if (!item.text.empty() && may_have_links(item.text)) links = app::find_links(item.text);
    if (!item.text.empty()) out.push_back(text_body(index, item, content, links));
    // The content holds one alternative at a time, so a row gets an image or a file card, not
    // both; other kinds add nothing here.
    if (const auto* img = std::get_if<content::Image>(&item.content.value)) out.push_back(image_attachment(*img));
    else if (const auto* f = std::get_if<content::File>(&item.content.value)) out.push_back(file_card(*f));
    // The limit counts links, not cards: if the second of five links has no preview, the first and
    // third can still get cards, but the fourth does not move up.
    for (std::size_t i = 0; i < links.size() && i < kMaxCards; ++i) {
        const auto* state = previews.find(links[i].url);
        if (!state) continue;
        if (auto card = link_preview_card(links[i].url, *state)) out.push_back(std::move(*card));
    }
}

// Everything a row shows: the item, the content and its selection, and its links' previews.
std::uint64_t row_key(std::size_t index, const ChatItem& item, const gui::EditorContent& content,
                      const PreviewMap& previews) {
    // message_list keeps a built row until this key changes, so whatever message_row starts to
    // show has to be mixed in here too, or the row stays stale. The mixing depends on order.
    std::uint64_t h = hash_mix(0xC0FFEEull, index);
    h = hash_mix(h, std::hash<std::string>{}(item.sender));
    h = hash_mix(h, std::hash<std::string>{}(item.text));
    h = hash_mix(h, std::hash<std::string>{}(item.time_text));
    h = hash_mix(h, item.grouped);
    h = hash_mix(h, item.content.value.index());
    // The address stands for which content object the row draws; the characters are covered by the
    // hash of item.text.
    h = hash_mix(h, reinterpret_cast<std::uintptr_t>(&content.text()));
    // The selection is drawn in the row, so moving it has to change the key.
    auto [a, b] = content.selection();
    h = hash_mix(hash_mix(h, a), b);
    // message_row draws a line without a sender as text alone, so attachments and previews cannot
    // affect it.
    if (item.sender.empty()) return h;
    // The image's key moves on as its decode does, which gets the row rebuilt with the picture
    // once that is ready.
    if (const auto* img = std::get_if<content::Image>(&item.content.value))
        h = hash_mix(h, image_state_key(img->handle));
    else if (const auto* f = std::get_if<content::File>(&item.content.value))
        h = hash_mix(hash_mix(h, std::hash<std::string>{}(f->name)), reinterpret_cast<std::uintptr_t>(f->bytes.get()));
    // Picks the same links as body_parts. A link without a preview adds nothing, so the arrival of
    // its preview changes the key.
    if (!item.text.empty() && may_have_links(item.text)) {
        auto links = app::find_links(item.text);
        for (std::size_t i = 0; i < links.size() && i < kMaxCards; ++i)
            if (const auto* s = previews.find(links[i].url)) h = hash_mix(h, preview_card_key(*s));
    }
    return h;
}

}  // namespace

std::string file_size_text(std::uint64_t size) {
    // The bounds are the last values below 1024 and 1048576: 1023 gives "1023 B", 1536 gives "1.5
    // KB" and 1048576 gives "1.0 MB". Megabytes are the largest unit, so 5 GiB reads "5120.0 MB".
    if (size <= 1023) return fmt::format("{} B", size);
    if (size <= 0xFFFFF) return fmt::format("{:.1f} KB", double(size) / 1024.0);
    return fmt::format("{:.1f} MB", double(size) / 1048576.0);
}

Message on_message_text_action(gui::EditorAction action, std::size_t index) {
    return Message{msg::MessageTextAction{action, index}};
}

Message on_messages_scrolled(gui::Viewport viewport) { return Message{msg::MessagesScrolled{viewport}}; }

gui::ContainerStyle file_card_style(const gui::Theme&) {
    return container_look(kFileCard, gui::Border{kBorder, 1.0f, 4.0f});
}

gui::Element message_row(std::size_t index, const ChatItem& item, const gui::EditorContent& content,
                         const PreviewMap& previews) {
    // An empty sender marks a system line: small muted text with no avatar, header or cards.
    if (item.sender.empty())
        return gui::container(read_only_text(content, index, 12.0f, kMuted))
            .width(gui::Fill)
            .padding(gui::Padding(2.0f, 16.0f));
    gui::Elements parts;
    if (!item.grouped) {
        parts.push_back(gui::row({gui::text(item.sender).size(13.0f).color(kText), gui::space(8.0f),
                                  gui::text(item.time_text).size(10.0f).color(kMuted).font(gui::Font::Monospace)})
                            .align_y(gui::Align::Center));
    }
    body_parts(parts, index, item, content, previews);
    auto body = gui::column(std::move(parts)).spacing(4.0f).width(gui::Fill);
    // The 46-pixel indent equals the 36-pixel avatar plus the 10-pixel gap of a group's first row,
    // so the bodies line up.
    if (item.grouped)
        return gui::container(gui::row({gui::space(46.0f), std::move(body)}))
            .width(gui::Fill)
            .padding(gui::Padding(2.0f, 0.0f, 0.0f, 0.0f));
    return gui::container(gui::row({avatar(item.sender, 36.0f, 14.0f), gui::space(10.0f), std::move(body)})
                              .align_y(gui::Align::Start))
        .width(gui::Fill)
        .padding(gui::Padding(12.0f, 0.0f, 0.0f, 0.0f));
}

// The row callbacks hold references to items, contents and previews, so those have to outlive the
// returned element.
gui::Element message_list(const RoomItems& items, const std::vector<gui::EditorContent>& contents,
                          const PreviewMap& previews, const std::string& scroll_id) {
    // Item i is drawn with content i. Taking the shorter length keeps both indexes in range if one
    // vector is ahead of the other.
    const std::size_t n = std::min(items.size(), contents.size());
    // Only the rows in view are built; each is kept while its key (all it shows) stays the same.
    auto rows = gui::list(
        n, [&items, &contents, &previews](std::size_t i) { return row_key(i, items[i], contents[i], previews); },
        [&items, &contents, &previews](std::size_t i) { return message_row(i, items[i], contents[i], previews); });
    auto list = gui::container(std::move(rows)).width(gui::Fill).padding(20.0f);
    return gui::container(gui::scrollable(std::move(list))
                              .width(gui::Fill)
                              .height(gui::Fill)
                              .id(scroll_id)
                              .on_scroll([](gui::Viewport v) { return on_messages_scrolled(v); }))
        .width(gui::Fill)
        .height(gui::Fill)
        .clip();
}

}  // namespace kelu_client::views::chat
