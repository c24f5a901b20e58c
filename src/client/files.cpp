// The file arms: dropped and picked files, attachments, sharing results and saving received files.
#include "src/client/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/log/log.h"
#include "platform/rt/blocking.h"
#include "platform/text/utf8.h"
#include "src/client/handlers.h"
#include "src/client/og_fetch.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"

namespace kelu_client {

using kelu_net::gossip::RoomPayload;

namespace files {

namespace {

// Takes the saved errno value as an argument, since a later call may overwrite errno itself.
std::string errno_text(int e) { return std::system_category().message(e); }

// The last component's text as the path holds it (bytes on this platform).
std::string last_component(const std::filesystem::path& path) { return path.filename().string(); }

// Closes a descriptor when it goes.
struct Fd {
    // -1 means nothing to close; write_whole_file puts it back to -1 when it closes the descriptor
    // itself.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Judges by the name alone and never opens the file. "photo.JPG" gives "jpg" and so image/jpeg;
// "a.png.zip" counts by its last dot and gets the general type, as does a name ending in a dot.
AttachmentType attachment_type(const std::filesystem::path& path) {
    const std::string name = last_component(path);
    const std::size_t dot = name.rfind('.');
    // No dot, a leading dot only (".png"), or "..": no extension.
    if (dot == std::string::npos || dot == 0 || name == "..") return {false, "application/octet-stream"};
    // The table holds ASCII words only, and no non-ASCII character lower-cases into one of them,
    // so ASCII lower-casing decides as full Unicode lower-casing would.
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (ext == "png") return {true, "image/png"};
    if (ext == "jpg" || ext == "jpeg") return {true, "image/jpeg"};
    if (ext == "gif") return {true, "image/gif"};
    if (ext == "webp") return {true, "image/webp"};
    if (ext == "bmp") return {true, "image/bmp"};
    return {false, "application/octet-stream"};
}

std::string attachment_name(const std::filesystem::path& path) {
    std::string name = last_component(path);
    // A path ending in a slash has an empty last component, and a name that is not UTF-8 cannot go
    // out as text; both are sent as "file".
    if (name.empty() || name == "." || name == ".." || !text::is_utf8(name)) return "file";
    return name;
}

// Checks the size three times, because the file can change in between: by path before opening, on
// the opened descriptor, and by the bytes actually read. A file of exactly `limit` bytes is
// accepted. The limit has to stay below the largest 64-bit value, since one is added to it.
tl::expected<base::Bytes, ReadFailure> read_attachment(const std::filesystem::path& path, std::uint64_t limit) {
    const auto unreadable = [](std::string text) { return tl::unexpected(ReadFailure{false, 0, std::move(text)}); };
    const auto too_large = [](std::uint64_t size) { return tl::unexpected(ReadFailure{true, size, {}}); };
    const auto check = [&](const struct stat& st) -> tl::expected<void, ReadFailure> {
        if (S_ISDIR(st.st_mode)) return unreadable(errno_text(EISDIR));
        if (!S_ISREG(st.st_mode)) return unreadable("not a regular file");
        if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(static_cast<std::uint64_t>(st.st_size));
        return {};
    };

    struct stat st {};
    // Looking before opening means that a FIFO or device is normally refused without being opened
    // at all.
    if (::stat(path.c_str(), &st) != 0) return unreadable(errno_text(errno));
    if (auto ok = check(st); !ok) return tl::unexpected(std::move(ok).error());
    // Non-blocking, so that a file swapped for a FIFO after the check cannot hold the caller; the
    // opened file is checked again.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (f.fd < 0) return unreadable(errno_text(errno));
    if (::fstat(f.fd, &st) != 0) return unreadable(errno_text(errno));
    if (auto ok = check(st); !ok) return tl::unexpected(std::move(ok).error());

    // One byte past the limit is enough to prove that a file grew too large. With limit 10 and a
    // file of 4 bytes the buffer holds 5, and the spare byte lets the next read report the end
    // without resizing. If the file grows to 12 meanwhile, the buffer goes to min(11, 5 * 2 +
    // 4096) = 11, reading stops at 11, and 11 > 10 refuses it.
    const std::uint64_t cap = limit + 1;
    base::Bytes data(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)) +
                     1);
    std::uint64_t got = 0;
    for (;;) {
        // The buffer must have room before each read, since a read of zero bytes returns 0 and
        // would pass for the end of the file.
        if (got == data.size()) {
            if (got >= cap) break;
            data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, got * 2 + 4096)));
        }
        const ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(errno_text(errno));
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    // Reached only at `limit` + 1, so the size reported here is that number and not the file's
    // full length.
    if (got > limit) return too_large(got);
    data.resize(static_cast<std::size_t>(got));
    return data;
}

// Reduces an offered name to a bare file name for the save dialog. Both separators count on this
// platform too, so "..\\..\\x.png" and "a/b/x.png" both become "x.png". Control characters are
// dropped and other bytes pass unchanged.
std::string save_name(std::string_view offered) {
    const std::size_t sep = offered.find_last_of("/\\");
    if (sep != std::string_view::npos) offered.remove_prefix(sep + 1);
    std::string out;
    out.reserve(offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i) {
        const auto c = static_cast<unsigned char>(offered[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls, U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        if (c == 0xc2 && i + 1 < offered.size()) {
            const auto next = static_cast<unsigned char>(offered[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    // Tested after the filtering, because dropping a control character can leave "..", and a name
    // ending in a separator leaves nothing.
    if (out.empty() || out == "." || out == "..") return "file";
    return out;
}

tl::expected<std::string, std::string> write_whole_file(const std::filesystem::path& path, base::ByteView data) {
    // An existing file is emptied at once, and the mode 0666 is narrowed by the process's umask.
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666)};
    if (f.fd < 0) return tl::unexpected(errno_text(errno));
    std::size_t done = 0;
    // write() may take only part of the data, so the loop goes on from `done`. Empty data skips it
    // and leaves an empty file.
    while (done < data.size()) {
        const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(errno_text(errno));
        done += static_cast<std::size_t>(n);
    }
    // Taken out of the guard so that the descriptor is closed once, here, where the result can be
    // checked: some file systems report a failed write only on close.
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return tl::unexpected(errno_text(errno));
    return og_fetch::utf8_lossy(path.string());
}

namespace {

rt::Task<Message> pick(std::shared_ptr<gui::FileDialogs> dialogs) {
    auto dialog = gui::pick_file_async(std::move(dialogs), std::string());
    auto r = co_await std::move(dialog);
    // A dialog that could not open counts as dismissed.
    if (!r || !*r) co_return Message(msg::FilePicked{std::nullopt});
    co_return Message(msg::FilePicked{std::move(**r)});
}

rt::Task<Message> save(std::shared_ptr<gui::FileDialogs> dialogs, std::string name, SharedBytes data) {
    auto dialog = gui::save_file_async(std::move(dialogs), std::string(), save_name(name));
    auto chosen = co_await std::move(dialog);
    // A dismissed dialog and one that could not open both travel as the kCancelled error, which
    // lets the FileSaved arm stay silent about them.
    if (!chosen || !*chosen) co_return Message(msg::FileSaved{tl::unexpected(std::string(kCancelled))});
    // The closure owns the path and a reference to the shared bytes, so both last until the write
    // ends, whatever the room's list does meanwhile.
    auto write = rt::spawn_blocking([path = std::move(**chosen), data = std::move(data)] {
        return write_whole_file(path, data ? base::ByteView(*data) : base::ByteView());
    });
    auto written = co_await std::move(write);
    co_return Message(msg::FileSaved{std::move(written)});
}

}  // namespace

Task pick_file_task(std::shared_ptr<gui::FileDialogs> dialogs) { return Task::future(pick(std::move(dialogs))); }

Task save_file_task(std::shared_ptr<gui::FileDialogs> dialogs, std::string name, SharedBytes data) {
    return Task::future(save(std::move(dialogs), std::move(name), std::move(data)));
}

// Creates the system dialogs on first use and keeps them in the App; dialogs already set there are
// used instead.
std::shared_ptr<gui::FileDialogs> dialogs_of(App& app) {
    if (!app.file_dialogs) app.file_dialogs = gui::system_file_dialogs();
    return app.file_dialogs;
}

Task update(App& app, Message message) {
    auto& v = message.value;
    if (auto* m = std::get_if<msg::FileDropped>(&v)) return app::attach_path(app, std::move(m->path));
    if (std::holds_alternative<msg::PickFile>(v)) return pick_file_task(dialogs_of(app));
    if (auto* m = std::get_if<msg::FilePicked>(&v)) {
        if (!m->path) return Task::none();
        return app::attach_path(app, std::move(*m->path));
    }
    // Success needs no action, because attach_path put the item into the room's list before
    // sending. On failure only a log line is written and the item stays in the list.
    if (auto* m = std::get_if<msg::ImageSent>(&v)) {
        if (!m->result) logging::warn(kFilesTarget, "failed to send image: {}", m->result.error());
        return Task::none();
    }
    if (auto* m = std::get_if<msg::FileSent>(&v)) {
        if (!m->result) logging::warn(kFilesTarget, "failed to send file: {}", m->result.error());
        return Task::none();
    }
    if (auto* m = std::get_if<msg::DownloadFile>(&v))
        return save_file_task(dialogs_of(app), std::move(m->name), std::move(m->bytes));
    if (auto* m = std::get_if<msg::FileSaved>(&v)) {
        if (m->result) logging::info(kFilesTarget, "file saved to {}", *m->result);
        else if (m->result.error() != kCancelled)
            logging::warn(kFilesTarget, "failed to save file: {}", m->result.error());
        return Task::none();
    }
    return Task::none();
}

}  // namespace files

namespace app {

namespace {

// `Sent` is the message type that carries the result, so images and files share one sending path
// while their outcomes arrive as separate messages.
template <class Sent>
rt::Task<Message> share(RoomHandle room, kelu_net::doc_room::StoredPayload payload) {
    auto write = kelu_net::doc_room::write_message(std::move(room), std::move(payload));
    auto r = co_await std::move(write);
    if (!r) co_return Message(Sent{tl::unexpected(to_string(r.error()))});
    co_return Message(Sent{{}});
}

rt::Task<Message> share_image(SharedBytes data, std::string file_name, std::string mime_type, std::string author_name,
                              RoomHandle room) {
    // The payload needs bytes of its own, so the shared buffer is copied here. The timestamp is
    // taken when the task runs, not when it was made.
    RoomPayload::Image p{data ? *data : base::Bytes(), std::move(file_name), std::move(mime_type),
                         unique_timestamp_ns(), std::move(author_name)};
    // Gives up this task's hold on the shared buffer before the send, which already has its own
    // copy.
    data.reset();
    auto sent = share<msg::ImageSent>(std::move(room), std::move(p));
    co_return co_await std::move(sent);
}

rt::Task<Message> share_file(SharedBytes data, std::string file_name, std::string author_name,
                             std::optional<std::string> mime_type, RoomHandle room) {
    base::Bytes bytes = data ? *data : base::Bytes();
    data.reset();
    // Read before the bytes are moved into the payload, after which the vector's size would no
    // longer tell the file's length.
    const std::uint64_t size = bytes.size();
    RoomPayload::File p{std::move(bytes),     std::move(file_name),  size,
                        std::move(mime_type), unique_timestamp_ns(), std::move(author_name)};
    auto sent = share<msg::FileSent>(std::move(room), std::move(p));
    co_return co_await std::move(sent);
}

void refuse_too_large(App& app, std::uint64_t size) {
    logging::warn(kAppTarget, "file too large ({} bytes), max 20MB", size);
    app.status = std::string(files::kFileTooLarge);
}

}  // namespace

Task share_image_task(SharedBytes data, std::string file_name, std::string mime_type, std::string author_name,
                      RoomHandle room) {
    return Task::future(share_image(std::move(data), std::move(file_name), std::move(mime_type), std::move(author_name),
                                    std::move(room)));
}

Task share_file_task(SharedBytes data, std::string file_name, std::string author_name,
                     std::optional<std::string> mime_type, RoomHandle room) {
    return Task::future(share_file(std::move(data), std::move(file_name), std::move(author_name), std::move(mime_type),
                                   std::move(room)));
}

// Takes a dropped or picked path through all checks, then shows the attachment and sends it. The
// order matters: the room must be ready, the file readable and within the limit, and the envelope
// small enough before anything enters the list. The file is read right here on the calling thread,
// not in a task. Without a selected room the file is still read and its errors reported, but
// nothing is added or sent.
Task attach_path(App& app, std::filesystem::path path) {
    // The selected index may point past the end of the list, which counts as no room selected.
    RoomState* room =
        app.selected_room && *app.selected_room < app.rooms.size() ? &app.rooms[*app.selected_room] : nullptr;
    // Nothing is shown that is not sent: a room still joining takes no attachment.
    if (room && !room->handle) {
        app.status = std::string(files::kRoomNotReady);
        return Task::none();
    }
    const files::AttachmentType type = files::attachment_type(path);
    auto read = files::read_attachment(path);
    if (!read) {
        if (read.error().too_large) refuse_too_large(app, read.error().size);
        else logging::warn(kAppTarget, "failed to read file: {}", read.error().text);
        return Task::none();
    }
    std::string name = files::attachment_name(path);
    std::optional<std::string> mime;
    // An image always gets its type, which the `*mime` uses below rely on. A file of the general
    // type goes out without one: "x.png" gives "image/png", "x.zip" none.
    if (type.image || type.mime_type != "application/octet-stream") mime.emplace(type.mime_type);
    std::string sender = app.display_name;

    Task scroll_end = snap_messages_scroll(app.messages_scroll_id, std::numeric_limits<float>::max());
    if (!room) {
        rebuild_message_contents(app);
        return scroll_end;
    }

    // Receivers drop an envelope over their limit: measure the envelope this attachment makes
    // before showing it.
    base::Bytes content = std::move(*read);
    std::size_t envelope = 0;
    // The content is moved into a trial payload and taken back after measuring, which saves a
    // second copy of a large file.
    if (type.image) {
        RoomPayload probe{RoomPayload::Image{std::move(content), name, *mime, 0, sender}};
        envelope = kelu_net::gossip::sealed_size(probe);
        content = std::move(std::get<RoomPayload::Image>(probe.value).data);
    } else {
        RoomPayload probe{RoomPayload::File{std::move(content), name, 0, mime, 0, sender}};
        envelope = kelu_net::gossip::sealed_size(probe);
        content = std::move(std::get<RoomPayload::File>(probe.value).data);
    }
    // Name, type and sender count towards the envelope too, so a file that passed the read limit
    // can still be refused here. The logged size is then the envelope's, not the file's.
    if (envelope > kelu_net::gossip::kMaxEnvelopeSize) {
        refuse_too_large(app, envelope);
        return Task::none();
    }

    SharedBytes data = share_bytes(std::move(content));
    // This time belongs to the local list entry only; the share task takes its own unique
    // timestamp for the message that goes out.
    const std::uint64_t now = kelu_net::gossip::timestamp_ns_now();
    if (type.image) types::insert_image_item(room->items, sender, name, data, now);
    else types::insert_file_item(room->items, sender, name, data, now);
    rebuild_message_contents(app);

    // The task gets its own hold on the room handle and the shared bytes, so it does not depend on
    // the `room` pointer, which is valid only while app.rooms stays unchanged.
    Task share_task =
        type.image
            ? share_image_task(std::move(data), std::move(name), std::move(*mime), std::move(sender), room->handle)
            : share_file_task(std::move(data), std::move(name), std::move(sender), std::move(mime), room->handle);
    return Task::batch(std::move(scroll_end), std::move(share_task));
}

}  // namespace app
}  // namespace kelu_client
