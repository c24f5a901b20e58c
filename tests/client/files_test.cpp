// The file arms without a node: which files are images, how a file is checked and read, what an
// attachment does while no room can take it, the name proposed for a peer's file, the dialog tasks
// on scripted dialogs and the records of the result arms.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "persistence_fixture.h"
#include "platform/log/log.h"
#include "room_fixture.h"
#include "src/client/app.h"
#include "src/client/files.h"
#include "src/client/handlers.h"

namespace {

using namespace kelu_client;
using namespace kelu_test;
namespace fs = std::filesystem;

TEST(AttachmentType, ExtensionInAnyCaseDecidesImageOrFileAndTheNameIsTheLastComponent) {
    struct Case {
        fs::path path;
        bool image;
        std::string mime;
        std::string name;
    };
    const std::string octet = "application/octet-stream";
    const std::vector<Case> cases = {
        {"/home/u/Photo.JPG", true, "image/jpeg", "Photo.JPG"},
        {"a.Jpeg", true, "image/jpeg", "a.Jpeg"},
        {"x.png", true, "image/png", "x.png"},
        {"x.gif", true, "image/gif", "x.gif"},
        {"x.WebP", true, "image/webp", "x.WebP"},
        {"x.bmp", true, "image/bmp", "x.bmp"},
        {"archive.tar.gz", false, octet, "archive.tar.gz"},
        {"notes.txt", false, octet, "notes.txt"},
        {"drawing.svg", false, octet, "drawing.svg"},
        {"scan.tiff", false, octet, "scan.tiff"},
        {"x.png.txt", false, octet, "x.png.txt"},
        {"/d/.png", false, octet, ".png"},
        {"report.", false, octet, "report."},
        {"README", false, octet, "README"},
        {"/d/..", false, octet, "file"},
        {"/", false, octet, "file"},
        {"/d/\xff\xfe.png", true, "image/png", "file"},  // not UTF-8: sent as "file"
        {"/d/caf\xC3\xA9.gif", true, "image/gif", "caf\xC3\xA9.gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        // Type and name are worked out separately, so a name that is not UTF-8 falls back to
        // "file" while its .png still makes it an image. Only the last extension counts (x.png.txt
        // is a plain file), and a leading dot starts a name, not an extension, so "/d/.png" has
        // none.
        const auto t = files::attachment_type(c.path);
        EXPECT_EQ(t.image, c.image);
        EXPECT_EQ(t.mime_type, c.mime);
        EXPECT_EQ(files::attachment_name(c.path), c.name);
    }
}

TEST(ReadAttachment, OnlyRegularFilesUpToTheLimitAreReadAndNothingBlocksOrIsReadPastIt) {
    TempDir dir;
    const auto limit = files::kMaxAttachmentSize;
    fs::create_directory(dir.path() / "folder");
    // Without a writer, a plain open of the pipe for reading would wait forever, so a reader that
    // lost its guard would hang this test and not just fail it.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);  // opening it to read would block
    const auto small = write_bytes(dir.path(), "small.bin", pattern(1000));
    fs::create_symlink(small, dir.path() / "link.bin");
    struct Case {
        fs::path path;
        bool ok;
        std::uint64_t size;  // read, or found too large
        std::string error;   // when unreadable
    };
    const std::vector<Case> cases = {
        {write_bytes(dir.path(), "empty.bin", {}), true, 0, ""},
        {small, true, 1000, ""},
        {dir.path() / "link.bin", true, 1000, ""},
        {sparse_file(dir.path(), "exact.bin", limit), true, limit, ""},
        {sparse_file(dir.path(), "over.bin", limit + 1), false, limit + 1, ""},
        {dir.path() / "missing.bin", false, 0, "No such file or directory"},
        {dir.path() / "folder", false, 0, "Is a directory"},
        {dir.path() / "pipe", false, 0, "not a regular file"},
        {"/dev/zero", false, 0, "not a regular file"},  // endless: must never be read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = files::read_attachment(c.path);
        // Has to stop the case on a mismatch, since the lines below read either the value or the
        // error of r.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->size(), c.size);
        } else {
            // The two kinds of failure fill different fields: a file over the limit gives its size
            // and an empty text, an unreadable one gives the system's or the reader's text and
            // size 0. That lets the empty error column stand for "too large".
            EXPECT_EQ(r.error().too_large, c.error.empty());
            EXPECT_EQ(r.error().size, c.size);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    EXPECT_EQ(*files::read_attachment(small), pattern(1000)) << "the bytes as stored";
}

TEST(ReadAttachment, AFileThatGrowsPastTheLimitAfterTheCheckIsRefusedAfterOneByteMore) {
    // a file whose size reads 0 but which yields more: the read stops at limit + 1
    auto r = files::read_attachment("/proc/self/maps", 8);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().too_large);
    EXPECT_EQ(r.error().size, 9u);
}

// Strings with an explicit length are needed where a NUL is inside, as it would otherwise end the
// literal: the "re…port" name counts 16 bytes with its NUL and its escape byte.
TEST(SaveName, OnlyAPlainNameWithoutControlCharactersIsProposed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {std::string("../../x\x07", 8), "x"},
        {"..\\..\\Windows\\evil.dll", "evil.dll"},
        {"a/b\\c/d.txt", "d.txt"},
        {std::string("re\x00port\x1b[31m.pdf", 16), "report[31m.pdf"},
        {"del\x7f.txt", "del.txt"},
        {"c1\xC2\x85\xC2\x9f.txt", "c1.txt"},
        {"caf\xC3\xA9 \xC2\xA0.txt", "caf\xC3\xA9 \xC2\xA0.txt"},  // é and NO-BREAK SPACE stay
        {"-rf", "-rf"},
        {"", "file"},
        {".", "file"},
        {"..", "file"},
        {"dir/", "file"},
        {"a/..", "file"},
        {".\x01.", "file"},
        {"\x01\x02", "file"},
        {"...", "..."},
    };
    for (const auto& [offered, proposed] : cases) {
        SCOPED_TRACE(offered);
        // The cases fix the order of the steps. The name is cut after the last slash or backslash,
        // then control characters are dropped, and only then are "", "." and ".." replaced by
        // "file". ".\x01." shows why the last check must come last: it turns into ".." once the
        // control character is gone. Only the control character itself is dropped, so "[31m" stays
        // after the escape byte.
        EXPECT_EQ(files::save_name(offered), proposed);
    }
}

// Drives the App through update() with no node behind it: its one room has no live handle, and its
// dialogs are the scripted ones. Tests run the returned tasks on runtime_ and then look at the
// messages, the App's state and the captured records.
class FilesArms : public ::testing::Test {
protected:
    void SetUp() override {
        app_.display_name = "Ada";
        // The App and the test share one FakeDialogs, so a test can change the answer between
        // updates and read back what was asked.
        app_.file_dialogs = dialogs_;
        add_new_rooms(app_, {"one"});
    }
    std::vector<logging::Record> records(std::string_view target) const {
        std::vector<logging::Record> out;
        for (auto& r : capture_.records())
            if (r.target == target) out.push_back(r);
        return out;
    }
    App app_ = app::initial_state();
    std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
    TempDir dir_;
    logging::Capture capture_;
    // Declared last and so destroyed first, while the App, the dialogs and the log capture still
    // exist.
    rt::Runtime runtime_{2};
};

TEST_F(FilesArms, AttachmentsThatNoRoomCanTakeAreRefusedBeforeAnythingIsShown) {
    const auto limit = files::kMaxAttachmentSize;
    struct Case {
        const char* what;
        bool selected;  // room "one", which has no live handle yet
        fs::path path;
        std::string status;
        std::size_t operations;  // the scroll to the end
        std::string warning;     // at kelu_client::app
    };
    // The cases show the order of the checks. A selected room without a handle is refused before
    // the file is touched, so even a missing file gives only the status. With no room selected the
    // file is read and measured first, and a good one leaves nothing but the scroll. A read error
    // is only logged, while a file over the limit also sets the status.
    const std::vector<Case> cases = {
        {"no room selected", false, write_bytes(dir_.path(), "a.png", pattern(10)), "", 1, ""},
        {"no room selected, empty file", false, write_bytes(dir_.path(), "e.txt", {}), "", 1, ""},
        {"no room selected, exactly 20 MiB", false, sparse_file(dir_.path(), "exact.bin", limit), "", 1, ""},
        {"room still joining", true, write_bytes(dir_.path(), "b.png", pattern(10)), "Room not ready yet, try again.", 0, ""},
        {"room still joining, missing file (never read)", true, dir_.path() / "nope", "Room not ready yet, try again.",
         0, ""},
        {"missing file", false, dir_.path() / "nope", "", 0, "failed to read file: No such file or directory"},
        {"folder", false, dir_.path(), "", 0, "failed to read file: Is a directory"},
        {"one byte over 20 MiB", false, sparse_file(dir_.path(), "over.bin", limit + 1), "File too large to send (max 20 MB).", 0,
         "file too large (20971521 bytes), max 20MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_.clear();
        app_.status.clear();
        app_.selected_room = c.selected ? std::optional<std::size_t>(0) : std::nullopt;
        // A dropped and a picked file must behave alike, so each case goes through both messages.
        // The loop variable is a copy, as the elements of the list are const and could not be
        // moved from.
        for (Message m : {Message(msg::FileDropped{c.path}), Message(msg::FilePicked{c.path})}) {
            app_.status.clear();
            TaskRun run = run_task(runtime_, app_.update(std::move(m)));
            EXPECT_TRUE(run.messages.empty()) << "nothing is sent";
            EXPECT_EQ(run.operations, c.operations);
            EXPECT_EQ(app_.status, c.status);
            EXPECT_TRUE(app_.rooms[0].items.empty()) << "nothing is shown";
        }
        const auto warnings = records(kAppTarget);
        if (c.warning.empty()) {
            // The text after << is evaluated only when the check fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(warnings.empty()) << warnings.front().message;
        } else {
            ASSERT_EQ(warnings.size(), 2u) << "one per message";
            EXPECT_EQ(warnings[0].level, logging::Level::Warn);
            // Here the number is the size of the file itself, 20 * 1024 * 1024 + 1 = 20971521,
            // because the file is refused before an envelope comes into play.
            EXPECT_EQ(warnings[0].message, c.warning);
        }
    }
    // a dismissed open dialog changes nothing
    capture_.clear();
    EXPECT_TRUE(app_.update(msg::FilePicked{std::nullopt}).is_none());
    EXPECT_TRUE(capture_.records().empty());
}

TEST_F(FilesArms, ResultArmsLogOnlyFailuresAndSavesAndChangeNothingElse) {
    using L = logging::Level;
    struct Case {
        Message message;
        std::optional<L> level;
        std::string text;
    };
    // Only the exact text "cancelled" counts as a dismissed dialog and stays silent. A capital
    // letter or a trailing space makes it an ordinary failure with a warning, so the text the save
    // task gives must match to the byte.
    const std::vector<Case> cases = {
        {msg::ImageSent{{}}, std::nullopt, ""},
        {msg::FileSent{{}}, std::nullopt, ""},
        {msg::ImageSent{tl::unexpected(std::string("iroh error: doc set_bytes failed: closed"))}, L::Warn,
         "failed to send image: iroh error: doc set_bytes failed: closed"},
        {msg::FileSent{tl::unexpected(std::string("serialization error: x"))}, L::Warn,
         "failed to send file: serialization error: x"},
        {msg::FileSaved{std::string("/home/u/x.txt")}, L::Info, "file saved to /home/u/x.txt"},
        {msg::FileSaved{tl::unexpected(std::string("cancelled"))}, std::nullopt, ""},
        {msg::FileSaved{tl::unexpected(std::string("Cancelled"))}, L::Warn, "failed to save file: Cancelled"},
        {msg::FileSaved{tl::unexpected(std::string("cancelled "))}, L::Warn, "failed to save file: cancelled "},
        {msg::FileSaved{tl::unexpected(std::string("Permission denied"))}, L::Warn,
         "failed to save file: Permission denied"},
    };
    // Set to something other than empty, so that an arm that clears the status is noticed as well
    // as one that writes to it.
    app_.status = "Connected";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        capture_.clear();
        EXPECT_TRUE(app_.update(c.message).is_none());
        // Takes the records of every target, unlike records(), so a stray one logged elsewhere
        // fails the case too.
        const auto recs = capture_.records();
        if (!c.level) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].target, files::kFilesTarget);
        EXPECT_EQ(recs[0].level, *c.level);
        EXPECT_EQ(recs[0].message, c.text);
    }
    EXPECT_EQ(app_.status, "Connected");
    EXPECT_TRUE(app_.rooms[0].items.empty());
}

TEST_F(FilesArms, PickedFilesComeBackAsTheirPathAndDismissedOrBrokenDialogsAsNone) {
    const std::vector<std::pair<DialogAnswer, std::optional<fs::path>>> cases = {
        {std::optional<fs::path>("/home/u/a b.png"), fs::path("/home/u/a b.png")},
        {std::optional<fs::path>{}, std::nullopt},
        {tl::unexpected(std::string("no file dialog available")), std::nullopt},
    };
    for (const auto& [answer, picked] : cases) {
        // The dialog is asked while the task runs, so the answer must be in place before run_task.
        dialogs_->pick_answer = answer;
        TaskRun run = run_task(runtime_, app_.update(msg::PickFile{}));
        ASSERT_EQ(run.messages.size(), 1u);
        auto* m = std::get_if<msg::FilePicked>(&run.messages[0].value);
        ASSERT_TRUE(m);
        // A broken dialog ends as the same empty path as a dismissed one, and its error text is
        // not passed on. Given back to update(), an empty FilePicked does nothing.
        EXPECT_EQ(m->path, picked);
    }
    EXPECT_EQ(dialogs_->titles, std::vector<std::string>(3, "")) << "the system's own title";
    EXPECT_TRUE(capture_.records().empty()) << "no record for a dismissed dialog";
}

TEST_F(FilesArms, DownloadProposesThePlainNameAndReplacesTheChosenFileWhole) {
    const base::Bytes data = pattern(5000, 7);
    // The old file is longer than the new data, 9000 bytes against 5000, so a write that did not
    // cut it off would leave 4000 old bytes and fail the comparison.
    const fs::path existing = write_bytes(dir_.path(), "existing.bin", pattern(9000, 2));
    // A regular file used as a folder below: saving to plain/a.txt must fail with "Not a
    // directory", an error that does not depend on the user's rights.
    write_bytes(dir_.path(), "plain", {});
    struct Case {
        std::string name;
        DialogAnswer answer;
        std::string proposed;
        tl::expected<std::string, std::string> result;
    };
    const std::vector<Case> cases = {
        {std::string("../../x\x07", 8), std::optional<fs::path>(existing), "x", existing.string()},
        {"new.txt", std::optional<fs::path>(dir_.path() / "new.txt"), "new.txt", (dir_.path() / "new.txt").string()},
        {"a.txt", std::optional<fs::path>{}, "a.txt", tl::unexpected(std::string("cancelled"))},
        {"a.txt", tl::unexpected(std::string("zenity exited with status 5")), "a.txt",
         tl::unexpected(std::string("cancelled"))},
        {"a.txt", std::optional<fs::path>(dir_.path() / "plain" / "a.txt"), "a.txt",
         tl::unexpected(std::string("Not a directory"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs_->save_answer = c.answer;
        TaskRun run = run_task(runtime_, app_.update(msg::DownloadFile{c.name, share_bytes(data)}));
        ASSERT_EQ(run.messages.size(), 1u);
        auto* m = std::get_if<msg::FileSaved>(&run.messages[0].value);
        ASSERT_TRUE(m);
        // A dialog that fails, such as the one with exit status 5, gives the same "cancelled" as a
        // dismissed one, so the result arm will not log it. Only an error from the write itself
        // keeps its own text.
        EXPECT_EQ(m->result, c.result);
        // The list grows over all cases, so the last entry belongs to this one. It is there even
        // when nothing gets saved, as the name is proposed before the answer is known.
        EXPECT_EQ(dialogs_->proposed.back(), c.proposed);
        if (m->result) {
            EXPECT_EQ(read_file(*m->result), std::string(data.begin(), data.end())) << "content replaced entirely";
        }
    }
    EXPECT_EQ(dialogs_->titles, std::vector<std::string>(cases.size(), ""));
}

TEST(WriteWholeFile, ThePathsTextShowsBytesThatAreNotUtf8AsReplacementCharacters) {
    TempDir dir;
    const fs::path p = dir.path() / "bad\xff.bin";
    auto r = files::write_whole_file(p, base::Bytes{1, 2, 3});
    ASSERT_TRUE(r) << r.error();
    // The returned text is for display: the byte 0xFF has become U+FFFD (EF BF BD), so it no
    // longer names the file. The size check below therefore uses p and not *r.
    EXPECT_EQ(*r, (dir.path() / "bad\xEF\xBF\xBD.bin").string());
    EXPECT_EQ(fs::file_size(p), 3u);
}

}  // namespace
