// Files in the chat: attaching a dropped or picked file to the selected room, sharing it as an
// image or file message, and the two file dialogs (open to attach, save to keep a received file).
//
//   Task t = app::attach_path(app, path);       // GUI thread: check, read, show, start the share
//   Task p = files::pick_file_task(dialogs);    // -> Message::FilePicked
//   Task s = files::save_file_task(dialogs, name, bytes);  // -> Message::FileSaved
//
// Threads: attach_path runs on the GUI thread and reads the file there (at most 20 MiB, checked
// before reading). The share tasks run on the asynchronous runtime with their own copies and a
// reference to the room's handle; they touch no App state and report through their message. Each
// dialog runs on a short-lived thread of its own; the save's file write runs on the runtime's
// blocking pool, never on the GUI or dialog thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/base/bytes.h"
#include "platform/gui/file_dialog.h"
#include "platform/rt/task.h"
#include "src/client/app.h"

namespace kelu_client {

namespace files {

inline constexpr std::string_view kFilesTarget = "kelu_client::app::handlers::files";
// The largest attachment: a file of exactly this many bytes may be attached, one more may not.
inline constexpr std::uint64_t kMaxAttachmentSize = 20'971'520;
inline constexpr std::string_view kRoomNotReady = "Room not ready yet, try again.";
inline constexpr std::string_view kFileTooLarge = "File too large to send (max 20 MB).";
// The save task's failure text for a dismissed dialog (the arm drops it silently).
inline constexpr std::string_view kCancelled = "cancelled";

// How a file is sent, from its name's extension: png, jpg, jpeg, gif, webp and bmp (in any letter
// case) are images with their MIME type; everything else, no extension included, is a plain file.
struct AttachmentType {
    bool image = false;
    std::string_view mime_type;  // "application/octet-stream" for a plain file
};
AttachmentType attachment_type(const std::filesystem::path& path);

// The name an attachment is sent under: the path's last component, or "file" when it has none
// ("/", a path ending in "." or "..") or when that component is not UTF-8.
std::string attachment_name(const std::filesystem::path& path);

struct ReadFailure {
    bool too_large = false;
    std::uint64_t size = 0;  // the size found, when too large
    std::string text;        // the system's error text, when not too large
};
// Reads a regular file of at most `limit` bytes: the path is checked first (a folder, a FIFO or a
// device is never opened; a larger file is never read), then read with a limit of one byte more,
// so a file that grew meanwhile is refused too.
tl::expected<base::Bytes, ReadFailure> read_attachment(const std::filesystem::path& path,
                                                       std::uint64_t limit = kMaxAttachmentSize);

// The file name to propose for a file a peer sent: the text after the last '/' or '\', with the
// control characters (C0, DEL, C1) removed; "file" when that leaves "", "." or "..".
std::string save_name(std::string_view offered);

// Writes `data` to `path` as a whole, creating the file or replacing its content. The path's
// text (invalid UTF-8 shown as U+FFFD) or the system's error text.
tl::expected<std::string, std::string> write_whole_file(const std::filesystem::path& path, base::ByteView data);

// The open dialog: Message::FilePicked with the chosen path, or none when the dialog was
// dismissed or could not open.
Task pick_file_task(std::shared_ptr<gui::FileDialogs> dialogs);
// The save dialog proposing save_name(name), then the write on the blocking pool:
// Message::FileSaved with the written path's text, "cancelled", or the write's error text.
Task save_file_task(std::shared_ptr<gui::FileDialogs> dialogs, std::string name, SharedBytes data);

// The App's dialogs: App::file_dialogs, or the system's (zenity, else kdialog), kept there.
std::shared_ptr<gui::FileDialogs> dialogs_of(App& app);

}  // namespace files

namespace app {

// Attaches a file to the selected room (see the top of this file). In order: a selected room
// without its live handle refuses with the status kRoomNotReady; the file is read (unreadable:
// WARN "failed to read file: {}"; over 20 MiB, or an envelope over the receivers' limit: WARN
// "file too large ({} bytes), max 20MB" and the status kFileTooLarge); then, with a room
// selected, the item is shown at once and the share task started. The returned task scrolls the
// message list to its end (with no room selected too) and runs the share.
Task attach_path(App& app, std::filesystem::path path);

// Seal the attachment (timestamp from app::unique_timestamp_ns), write it into the room document,
// broadcast it; Message::ImageSent / Message::FileSent: success once the document has the entry
// (a refused broadcast is only logged), else the failed step's error text.
Task share_image_task(SharedBytes data, std::string file_name, std::string mime_type, std::string author_name,
                      RoomHandle room);
Task share_file_task(SharedBytes data, std::string file_name, std::string author_name,
                     std::optional<std::string> mime_type, RoomHandle room);

}  // namespace app
}  // namespace kelu_client
