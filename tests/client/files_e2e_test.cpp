// Attachments between two nodes on loopback in one process: the App of one member attaches files
// to a joined room and the other member receives them; an attachment whose envelope the receivers
// would drop is refused; a received file that names a path is saved under its plain name.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "net/room_net.h"
#include "persistence_fixture.h"
#include "platform/log/log.h"
#include "src/client/app.h"
#include "src/client/files.h"
#include "src/client/handlers.h"
#include "src/net/doc_room.h"
#include "src/net/gossip.h"

namespace {

using namespace kelu_client;
using namespace kelu_test;
namespace fs = std::filesystem;
namespace ng = kelu_net::gossip;
using room_net::Member;
using room_net::TestRoom;

// The two members are linked by meet() and not by SetUp, because the refusal test needs a sender
// only. Until meet() has run, ada_ and bo_ are null; afterwards they point at members that the
// base fixture hands out by reference, so this class does not own them.
class FilesE2E : public room_net::RoomNet {
protected:
    // An App of one member, with the member's joined room selected.
    static App app_for(const Member& m, const TestRoom& room) {
        // The App is put together by hand; what ties it to the network is the member's live handle
        // in r.handle. Without one, an attachment gets no further than the "Room not ready yet"
        // status.
        App app = app::initial_state();
        app.display_name = m.name;
        RoomState r;
        r.name = "Test room";
        r.handle = m.room;
        r.topic = room.topic();
        r.room_public_key = room.public_key();
        app.rooms.push_back(std::move(r));
        app.selected_room = 0;
        return app;
    }

    // Ada creates the room on a node of her own and Bo joins it by invite from another node.
    void meet() {
        // Ada has to come first: Bo's invite is made from her membership, and the next line
        // dereferences ada_.
        ada_ = &create(node(), room_, "Ada");
        bo_ = &join(node(), room_, invite(room_, *ada_), "Bo");
    }

    // The image (or file) messages the member received, in arrival order.
    template <class Kind>
    static std::vector<Kind> received(Member& m) {
        std::vector<Kind> out;
        // Reads a snapshot, so events logged later are missing from the result. Callers that index
        // into it must first wait for the count they need.
        for (auto& e : m.log->snapshot())
            if (auto* k = std::get_if<Kind>(&e.value)) out.push_back(*k);
        return out;
    }

    TestRoom room_;
    Member* ada_ = nullptr;
    Member* bo_ = nullptr;
    TempDir dir_;
    logging::Capture capture_;
};

TEST_F(FilesE2E, AttachedImagesAndFilesArriveOnTheOtherMemberAsSent) {
    meet();
    Member &ada = *ada_, &bo = *bo_;
    App app = app_for(ada, room_);

    struct Case {
        std::string name;
        base::Bytes bytes;
        bool image;
        std::optional<std::string> mime;
    };
    // the last one is larger than a gossip message may be: only the document carries it
    const std::vector<Case> cases = {
        {"Photo.PNG", pattern(3000, 1), true, "image/png"},
        {"notes.txt", pattern(5000, 2), false, std::nullopt},
        {"empty.bin", {}, false, std::nullopt},
        {"big.bin", pattern(3 << 20, 3), false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = app.rooms[0].items.size();
        // The drop is handled in two stages: update() has put the sender's item in the list by the
        // time it returns, and run_task then blocks until the send has ended and given its result
        // message. Each case is therefore sent before the next one starts, which the sort by
        // timestamp below relies on.
        TaskRun run = run_task(rt_, app.update(msg::FileDropped{write_bytes(dir_.path(), c.name, c.bytes)}));
        EXPECT_EQ(run.operations, 1u) << "the list scrolls to its end";
        ASSERT_EQ(run.messages.size(), 1u);
        if (c.image) {
            auto* sent = std::get_if<msg::ImageSent>(&run.messages[0].value);
            ASSERT_TRUE(sent && sent->result) << "variant " << run.messages[0].index();
        } else {
            auto* sent = std::get_if<msg::FileSent>(&run.messages[0].value);
            ASSERT_TRUE(sent && sent->result) << "variant " << run.messages[0].index();
        }
        // the sender's own item, shown once, at once
        ASSERT_EQ(app.rooms[0].items.size(), before + 1);
        const ChatItem& item = app.rooms[0].items.back();
        EXPECT_EQ(item.sender, "Ada");
        if (c.image) {
            auto* img = std::get_if<content::Image>(&item.content.value);
            ASSERT_TRUE(img);
            EXPECT_EQ(img->name, c.name);
            EXPECT_EQ(img->bytes(), c.bytes);
        } else {
            auto* file = std::get_if<content::File>(&item.content.value);
            ASSERT_TRUE(file);
            EXPECT_EQ(file->name, c.name);
            EXPECT_EQ(*file->bytes, c.bytes);
        }
        EXPECT_EQ(app.message_contents.size(), app.rooms[0].items.size()) << "rebuilt";
    }
    EXPECT_EQ(app.status, "");

    // The sender's result says nothing about Bo, so the test waits until his log holds one image
    // and three files. The lookups by index further down depend on these counts.
    ASSERT_TRUE(bo.log->wait([](room_net::EventLog& l) {
        return l.count_locked<RoomEvent::ImageMessage>() == 1 && l.count_locked<RoomEvent::FileMessage>() == 3;
    })) << "images "
        << bo.log->count<RoomEvent::ImageMessage>() << ", files " << bo.log->count<RoomEvent::FileMessage>();
    const auto images = received<RoomEvent::ImageMessage>(bo);
    EXPECT_EQ(images[0].sender, ada.node->id());
    EXPECT_EQ(images[0].file_name, "Photo.PNG");
    EXPECT_EQ(images[0].mime_type, "image/png");
    EXPECT_EQ(images[0].author_name, "Ada");
    EXPECT_EQ(images[0].data, cases[0].bytes);
    auto files = received<RoomEvent::FileMessage>(bo);
    // The log keeps arrival order, which need not be send order when one file travels by the
    // document only. The senders' timestamps restore it, and since case 0 is the image, files[0]
    // is then notes.txt (case 1) and files[2] is big.bin (case 3).
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.timestamp_ns < y.timestamp_ns; });
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i].file_name);
        EXPECT_EQ(files[i].sender, ada.node->id());
        EXPECT_EQ(files[i].file_name, cases[i + 1].name);
        EXPECT_EQ(files[i].data, cases[i + 1].bytes);
        EXPECT_EQ(files[i].size, cases[i + 1].bytes.size());
        EXPECT_FALSE(files[i].mime_type.has_value()) << "a plain file carries no MIME type";
        EXPECT_EQ(files[i].author_name, "Ada");
    }
    // A failed broadcast is expected here: 3 << 20 is 3,145,728 bytes, too much for gossip, yet
    // its FileSent above still held a success. Exactly one record also shows that the two smaller
    // files caused no such failure.
    EXPECT_EQ(capture_.find("file gossip broadcast FAILED", kelu_net::doc_room::kLogTarget).size(), 1u)
        << "the big file went by the document only";
}

TEST_F(FilesE2E, AnAttachmentWhoseEnvelopeIsOverTheLimitIsRefusedWithItsStatus) {
    // One member is enough, because the tasks in this test are only checked for being present and
    // are not run.
    Member& ada = create(node(), room_, "Ada");
    App app = app_for(ada, room_);

    // the envelope of a file of n bytes under these names
    const auto envelope_of = [](std::size_t n, const std::string& name) {
        // The timestamp is 0 here, so these sizes agree with the App's only as long as a timestamp
        // takes the same room whatever its value.
        return ng::sealed_size(ng::RoomPayload{ng::RoomPayload::File{base::Bytes(n), name, n, std::nullopt, 0, "Ada"}});
    };
    // An empty file's envelope is pure overhead, so the rest of the limit is left for content. The
    // overhead includes the name: "over.bin" is as long as "fits.bin", which is why fits + 1 bytes
    // under that name give exactly kMaxEnvelopeSize + 1.
    const std::size_t fits = ng::kMaxEnvelopeSize - envelope_of(0, "fits.bin");
    ASSERT_EQ(envelope_of(fits, "fits.bin"), ng::kMaxEnvelopeSize);
    // Keeps the cases meaningful: fits + 1 must still pass the check on the file's own size, so
    // that only the envelope check can refuse it.
    ASSERT_LT(fits, files::kMaxAttachmentSize);

    struct Case {
        std::string name;
        std::size_t size;
        bool accepted;
        std::size_t reported;  // in the WARN record
    };
    const std::vector<Case> cases = {
        {"over.bin", fits + 1, false, ng::kMaxEnvelopeSize + 1},
        {"exact20MiB.bin", files::kMaxAttachmentSize, false, envelope_of(files::kMaxAttachmentSize, "exact20MiB.bin")},
        {"fits.bin", fits, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_.clear();
        app.status.clear();
        const std::size_t before = app.rooms[0].items.size();
        Task task = app.update(msg::FileDropped{sparse_file(dir_.path(), c.name, c.size)});
        const auto warnings = capture_.find("file too large", kAppTarget);
        if (!c.accepted) {
            EXPECT_TRUE(task.is_none());
            EXPECT_EQ(app.status, "File too large to send (max 20 MB).");
            EXPECT_EQ(app.rooms[0].items.size(), before) << "nothing shown";
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, logging::Level::Warn);
            // The number in the record is the size of the envelope, not of the file: over.bin
            // holds fits + 1 bytes but is reported as kMaxEnvelopeSize + 1.
            EXPECT_EQ(warnings[0].message, fmt::format("file too large ({} bytes), max 20MB", c.reported));
        } else {
            EXPECT_FALSE(task.is_none());
            EXPECT_EQ(app.status, "");
            EXPECT_EQ(app.rooms[0].items.size(), before + 1);
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST_F(FilesE2E, AReceivedFileNamedWithAPathIsProposedUnderItsPlainNameAndSaved) {
    meet();
    Member &ada = *ada_, &bo = *bo_;
    App bo_app = app_for(bo, room_);
    auto dialogs = std::make_shared<FakeDialogs>();
    bo_app.file_dialogs = dialogs;

    // a member's client sends a name no file system gave it
    const std::string hostile = std::string("../../x\x07", 8);
    const base::Bytes bytes = pattern(777, 9);
    // Written straight to the room, because the App sends only the last component of a path and
    // could not produce this name.
    auto sent = run(kelu_net::doc_room::write_message(
        ada.room, ng::RoomPayload::File{bytes, hostile, bytes.size(), std::nullopt, ng::timestamp_ns_now(), "Ada"}));
    ASSERT_TRUE(sent) << to_string(sent.error());
    ASSERT_TRUE(bo.log->wait([](room_net::EventLog& l) { return l.count_locked<RoomEvent::FileMessage>() == 1; }));
    const auto file = received<RoomEvent::FileMessage>(bo)[0];
    // The fixture only logs Bo's events, so the test passes this one on to his App itself; the
    // topic tells the App which room it belongs to.
    network::handle_room_event(bo_app, RoomEvent{file}, room_.topic());
    ASSERT_EQ(bo_app.rooms[0].items.size(), 1u);
    const auto* card = std::get_if<content::File>(&bo_app.rooms[0].items[0].content.value);
    ASSERT_TRUE(card);

    // the card's "Download" button, then the dialog and the write
    const fs::path target = dir_.path() / "chosen.bin";
    dialogs->save_answer = std::optional<fs::path>(target);
    TaskRun run = run_task(rt_, bo_app.update(msg::DownloadFile{card->name, card->bytes}));
    EXPECT_EQ(dialogs->proposed, std::vector<std::string>{"x"});
    ASSERT_EQ(run.messages.size(), 1u);
    // The record checked below is written when the result message goes back through update(), not
    // by the task that saved the file.
    EXPECT_TRUE(bo_app.update(std::move(run.messages[0])).is_none());
    EXPECT_EQ(read_file(target), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(capture_.find("file saved to " + target.string(), files::kFilesTarget).size(), 1u);
    // Where the offered name would lead if it were joined to the folder as it is: from /tmp/t,
    // "../../x" ends at /x.
    EXPECT_FALSE(fs::exists(dir_.path().parent_path().parent_path() / "x"));
}

}  // namespace
