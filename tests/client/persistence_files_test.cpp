// Data directory, atomic saves, moving unreadable files aside and removals.
#include <gmock/gmock.h>

#include "tests/client/persistence_fixture.h"

namespace kelu_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using FilesTest = StorageTest;

// Checks the rules shared by the stored files: where they live, how they are replaced, and what
// happens when one cannot be read. A save writes a temporary file beside the target and renames it
// into place, so a failed save leaves the old content intact. A TOML file that does not parse is
// renamed to a free .corrupt name, and if that fails it is protected from being overwritten or
// deleted until a later load manages to move it. The tests plant files directly, call the storage
// functions, then inspect the results, the folder and the captured log.
TEST_F(FilesTest, PathsLieDirectlyInTheOverrideFolder) {
    const struct {
        std::optional<ps::Path> (*fn)(const ps::DataDir&);
        const char* name;
    } cases[] = {
        {ps::identity_path, "identity.toml"},       {ps::rooms_path, "rooms.toml"},
        {ps::ui_settings_path, "ui_settings.toml"}, {ps::peer_volumes_path, "peer_volumes.toml"},
        {ps::og_cache_path, "og_cache.json"},       {ps::tweet_cache_path, "tweet_cache.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(data_dir()), dir_ / c.name) << c.name;
        // Without an override the path comes from XDG_DATA_HOME, which the fixture points at the
        // share folder, with "kelu" added below it.
        EXPECT_EQ(c.fn(std::nullopt), root_ / "share" / "kelu" / c.name) << c.name;
    }
    EXPECT_EQ(ps::config_dir(data_dir()), dir_);
    // Working out a path must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(dir_));
}

// The fixture has saved both variables and restores them in TearDown, so removing them here does
// not affect later tests.
TEST_F(FilesTest, WithoutAnyPerUserFolderEveryOperationReportsNoConfigDirectory) {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    const std::string no_dir = "No config directory available";
    EXPECT_FALSE(ps::config_dir(std::nullopt));
    EXPECT_FALSE(ps::rooms_path(std::nullopt));
    EXPECT_EQ(err(ps::load_identity(std::nullopt)), no_dir);
    EXPECT_EQ(err(ps::save_identity(std::nullopt, "p", "n")), no_dir);
    EXPECT_EQ(err(ps::update_display_name(std::nullopt, "n")), no_dir);
    EXPECT_EQ(err(ps::load_rooms(std::nullopt)), no_dir);
    EXPECT_EQ(err(ps::save_rooms(std::nullopt, {})), no_dir);
    EXPECT_EQ(err(ps::delete_rooms_file(std::nullopt)), no_dir);
    EXPECT_EQ(err(ps::delete_identity_file(std::nullopt)), no_dir);
    EXPECT_EQ(err(ps::load_og_cache(std::nullopt)), no_dir);
    EXPECT_EQ(err(ps::load_tweet_cache(std::nullopt)), no_dir);
    EXPECT_EQ(err(ps::save_og_cache(std::nullopt, {})), no_dir);
    EXPECT_EQ(err(ps::save_tweet_cache(std::nullopt, {})), no_dir);
    EXPECT_EQ(err(ps::delete_og_cache(std::nullopt)), no_dir);
    // Interface settings and peer volumes have no error to return here. Loading falls back to
    // defaults or an empty set, saving does nothing visible, and none of the calls in this test
    // may log.
    EXPECT_EQ(ps::load_ui_settings(std::nullopt), ps::UiSettings{});
    EXPECT_TRUE(ps::load_peer_volumes(std::nullopt).empty());
    ps::PeerVolumes v;
    v.insert(ps::NodeId{1}, 0.5f);
    ps::save_peer_volumes(std::nullopt, v);
    EXPECT_TRUE(capture_->records().empty());
}

TEST_F(FilesTest, SaveCreatesPrivateFoldersAndFileAndLeavesNoTemporary) {
    const fs::path target = root_ / "a" / "b" / "rooms.toml";
    ASSERT_TRUE(ps::write_atomic(target, "rooms = []\n"));
    EXPECT_EQ(read_file(target), "rooms = []\n");
    EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "rooms.tmp"));
    // Both missing parent folders have to be private, not just the innermost one that holds the
    // file.
    EXPECT_EQ(mode_of(root_ / "a"), 0700u);
    EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(FilesTest, StaleTemporaryFromAnInterruptedSaveIsReplacedAndOldFileStillLoads) {
    ASSERT_TRUE(ps::save_rooms(data_dir(), {{.invite_str = "kelu:v2:old"}}));
    // A save that died before its rename leaves a half-written temporary beside the intact file.
    write_file(file("rooms.tmp"), "[[rooms]]\ninvite_str = \"kelu:v2:ne");
    ::chmod(file("rooms.tmp").c_str(), 0644);
    // Loading reads only rooms.toml and ignores the temporary, so the previous invitation comes
    // back whole.
    auto loaded = ps::load_rooms(data_dir());
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].invite_str, "kelu:v2:old");

    ASSERT_TRUE(ps::save_rooms(data_dir(), {{.invite_str = "kelu:v2:new"}}));
    EXPECT_FALSE(fs::exists(file("rooms.tmp")));
    // The stale temporary had mode 0644. Seeing 0600 shows that the save did not pass its mode on
    // to the real file.
    EXPECT_EQ(mode_of(file("rooms.toml")), 0600u);
    EXPECT_EQ(ps::load_rooms(data_dir())->at(0).invite_str, "kelu:v2:new");
}

// Opening the temporary name for writing as it stands would follow the link and put the phrase
// into the other file. The save has to remove that name and create a new file in its place.
TEST_F(FilesTest, LinkPlantedAtTheTemporaryNameLeavesItsTargetUntouched) {
    const fs::path victim = root_ / "victim";
    for (const bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        // The second round needs an empty folder again. The other file lies outside it, so it is
        // rewritten separately.
        fs::remove_all(dir_);
        write_file(victim, "someone else's file");
        ::chmod(victim.c_str(), 0644);
        fs::create_directories(dir_);
        if (hard) {
            fs::create_hard_link(victim, file("identity.tmp"));
        } else {
            fs::create_symlink(victim, file("identity.tmp"));
        }

        ASSERT_TRUE(ps::save_identity(data_dir(), "a phrase", "N"));
        EXPECT_EQ(read_file(victim), "someone else's file");
        EXPECT_EQ(mode_of(victim), 0644u);
        // In the hard link round the count was 2, and falling to 1 proves that the planted name
        // was removed and not renamed to identity.toml. In the other round it is 1 throughout.
        EXPECT_EQ(fs::hard_link_count(victim), 1u);
        // Asks about the name itself without following it, so a leftover symbolic link would count
        // whatever it points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file("identity.tmp"))));
        EXPECT_EQ(mode_of(file("identity.toml")), 0600u);
        EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), "a phrase");
    }
}

TEST_F(FilesTest, FailedRenameReportsTheErrorKeepsTargetAndLeavesTemporary) {
    // The target is a directory, so the rename cannot replace it (this works even as root).
    fs::create_directories(file("rooms.toml"));
    write_file(file("rooms.toml") / "keep", "x");
    auto r = ps::save_rooms(data_dir(), {});
    ASSERT_FALSE(r);
    EXPECT_THAT(err(r), HasSubstr("write rooms file: "));
    EXPECT_THAT(err(r), HasSubstr("(os error "));
    EXPECT_EQ(read_file(file("rooms.toml") / "keep"), "x");
    // The text is written in full before the rename is tried, so it is all there after the
    // failure. The next save replaces such a leftover.
    EXPECT_EQ(read_file(file("rooms.tmp")), "rooms = []\n");
}

// Bytes that are not UTF-8 count as a failed read, not as a corrupt file. The caller gets the
// error, and nothing is renamed or logged.
TEST_F(FilesTest, UnreadableTomlIsAnErrorAndStaysInPlace) {
    write_file(file("rooms.toml"), "rooms = [\"\xff\xfe\"]\n");
    auto r = ps::load_rooms(data_dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r), "read " + file("rooms.toml").string() + ": stream did not contain valid UTF-8");
    EXPECT_TRUE(fs::exists(file("rooms.toml")));
    EXPECT_FALSE(fs::exists(file("rooms.toml.corrupt")));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(FilesTest, SyntaxErrorMovesFileAsideWithOneWarningThatQuotesNoContent) {
    const std::string secret = "abandon-ability-able";
    write_file(file("rooms.toml"), "[[rooms]]\ninvite_str = " + secret + "\n");
    auto r = ps::load_rooms(data_dir());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(file("rooms.toml")));
    EXPECT_EQ(read_file(file("rooms.toml.corrupt")), "[[rooms]]\ninvite_str = " + secret + "\n");
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    const std::string prefix = file("rooms.toml").string() + " is corrupt (";
    const std::string suffix = "), renaming to " + file("rooms.toml.corrupt").string();
    // Only the start and end of the message are fixed. The parser's reason stands between them and
    // is checked separately.
    EXPECT_EQ(w[0].message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(w[0].message.substr(w[0].message.size() - suffix.size()), suffix);
    EXPECT_THAT(w[0].message, HasSubstr("line 2, column"));
    EXPECT_THAT(w[0].message, Not(HasSubstr("abandon")));
    // Even the single character at which parsing stopped, the first letter of the value, must not
    // be quoted.
    EXPECT_THAT(w[0].message, Not(HasSubstr("'a'")));
    // The next start finds no file.
    EXPECT_TRUE(ps::load_rooms(data_dir())->empty());
    EXPECT_EQ(warnings().size(), 1u);
}

// Set-aside names are tried in the order .corrupt, .corrupt.1, .corrupt.2, and a taken one is
// skipped. The plain words used as content are not valid TOML, so each load triggers a move.
TEST_F(FilesTest, AnEarlierSetAsideCopyIsNeverOverwritten) {
    write_file(file("identity.toml.corrupt"), "first copy");
    write_file(file("identity.toml"), "second copy");
    // The load itself succeeds but holds no identity, the same answer as for a missing file.
    EXPECT_FALSE(ps::load_identity(data_dir()).value());
    EXPECT_EQ(read_file(file("identity.toml.corrupt")), "first copy");
    EXPECT_EQ(read_file(file("identity.toml.corrupt.1")), "second copy");
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_THAT(warnings()[0].message, HasSubstr("renaming to " + file("identity.toml.corrupt.1").string()));

    write_file(file("identity.toml"), "third copy");
    EXPECT_FALSE(ps::load_identity(data_dir()).value());
    EXPECT_EQ(read_file(file("identity.toml.corrupt")), "first copy");
    EXPECT_EQ(read_file(file("identity.toml.corrupt.1")), "second copy");
    EXPECT_EQ(read_file(file("identity.toml.corrupt.2")), "third copy");
}

TEST_F(FilesTest, FileThatCannotBeMovedAsideIsNeitherOverwrittenNorDeleted) {
    // Every set-aside name is taken, so the unreadable identity cannot be moved.
    write_file(file("identity.toml.corrupt"), "old");
    // Together with the plain .corrupt name this takes 1000 names, the last ending in .999.
    for (int i = 1; i < 1000; ++i) write_file(file("identity.toml.corrupt." + std::to_string(i)), "old");
    write_file(file("identity.toml"), "not toml at all");

    auto loaded = ps::load_identity(data_dir());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(read_file(file("identity.toml")), "not toml at all");
    auto w = warnings();
    // The first warning reports the corrupt file and the second the failed move.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_THAT(w[1].message, HasSubstr("could not move " + file("identity.toml").string() + " aside"));

    // The file on disk may be the only copy of the user's phrase, so a save must fail here instead
    // of replacing it with a new identity.
    auto saved = ps::save_identity(data_dir(), "new phrase", "Bob");
    ASSERT_FALSE(saved);
    EXPECT_THAT(err(saved), HasSubstr("write identity file: "));
    // Changing the name has to read the stored identity first, so it fails with the parse prefix,
    // not the write one.
    EXPECT_THAT(err(ps::update_display_name(data_dir(), "Bob")), HasSubstr("parse identity file: "));
    EXPECT_THAT(err(ps::delete_identity_file(data_dir())), HasSubstr("delete identity file: "));
    // The refusal also applies to a direct atomic write, so it does not depend on going through
    // the identity functions.
    EXPECT_FALSE(ps::write_atomic(file("identity.toml"), "x"));
    EXPECT_EQ(read_file(file("identity.toml")), "not toml at all");

    // Once a name is free again, the next load moves it aside and saves work again.
    fs::remove(file("identity.toml.corrupt.500"));
    // The freed number lies in the middle of the range, so the search must find gaps and not just
    // continue after the highest number. Moving the file also lifts the refusal to write.
    EXPECT_FALSE(ps::load_identity(data_dir()).value());
    EXPECT_EQ(read_file(file("identity.toml.corrupt.500")), "not toml at all");
    EXPECT_TRUE(ps::save_identity(data_dir(), "new phrase", "Bob"));
    EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), "new phrase");
}

TEST_F(FilesTest, MoveAsideFailureOfAnyTomlFileKeepsItAndRefusesWrites) {
    // A name so long that the set-aside name exceeds the file-name limit: the rename fails.
    const fs::path path = dir_ / (std::string(245, 'a') + ".toml");
    write_file(path, "= broken");
    auto r = ps::load_toml(path, [](std::string_view t) { return ps::parse_rooms(t); });
    ASSERT_TRUE(r);
    // The outer result is a success and the inner value is empty, so the caller carries on as if
    // there were no file.
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_file(path), "= broken");
    auto w = ps::write_atomic(path, "rooms = []\n");
    ASSERT_FALSE(w);
    EXPECT_EQ(read_file(path), "= broken");
}

TEST_F(FilesTest, RemovalsSucceedForMissingFilesAndRemoveOnlyTheirOwnFile) {
    // A missing file already is the wanted outcome, so removal reports success and does not create
    // the folder.
    EXPECT_TRUE(ps::delete_rooms_file(data_dir()));
    EXPECT_TRUE(ps::delete_identity_file(data_dir()));
    EXPECT_TRUE(ps::delete_og_cache(data_dir()));
    EXPECT_FALSE(fs::exists(dir_));
    for (const char* name : {"rooms.toml", "identity.toml", "og_cache.json", "tweet_cache.json"}) {
        // The content is not valid TOML or JSON, yet removal works because it does not parse.
        // Deleting is refused only after a load has failed to move a corrupt file aside.
        write_file(file(name), "x");
    }
    EXPECT_TRUE(ps::delete_rooms_file(data_dir()));
    EXPECT_TRUE(ps::delete_identity_file(data_dir()));
    EXPECT_TRUE(ps::delete_og_cache(data_dir()));
    EXPECT_FALSE(fs::exists(file("rooms.toml")));
    EXPECT_FALSE(fs::exists(file("identity.toml")));
    EXPECT_FALSE(fs::exists(file("og_cache.json")));
    EXPECT_TRUE(fs::exists(file("tweet_cache.json")));
}

TEST(PersistenceError, EachKindShowsItsFixedTextAndTheInnerText) {
    using K = ps::ErrorKind;
    const struct {
        K kind;
        const char* text;
    } cases[] = {
        {K::NoConfigDir, "No config directory available"},
        {K::NoSavedIdentity, "No saved identity to update"},
        {K::Format, "inner"},
        {K::UserKey, "inner"},
        {K::ReadIdentity, "read identity file: inner"},
        {K::ParseIdentity, "parse identity file: inner"},
        {K::SerializeIdentity, "serialize identity: inner"},
        {K::WriteIdentity, "write identity file: inner"},
        {K::DeleteIdentity, "delete identity file: inner"},
        {K::SerializeRooms, "serialize rooms: inner"},
        {K::WriteRooms, "write rooms file: inner"},
        {K::DeleteRooms, "delete rooms file: inner"},
        {K::ReadOgCache, "read og cache: inner"},
        {K::SerializeOgCache, "serialize og cache: inner"},
        {K::WriteOgCache, "write og cache: inner"},
        {K::DeleteOgCache, "delete og cache: inner"},
        {K::ReadTweetCache, "read tweet cache: inner"},
        {K::SerializeTweetCache, "serialize tweet cache: inner"},
        {K::WriteTweetCache, "write tweet cache: inner"},
    };
    for (const auto& c : cases) {
        // The two kinds with a complete text of their own get no inner text. Format and UserKey
        // are the reverse: they add no prefix and show the inner text alone.
        const ps::Error e{c.kind, c.kind == K::NoConfigDir || c.kind == K::NoSavedIdentity ? "" : "inner", {}};
        EXPECT_EQ(ps::to_string(e), c.text);
        EXPECT_EQ(fmt::format("{}", e), c.text);
    }
    // This kind builds its prefix from the path in the third member.
    EXPECT_EQ(ps::to_string({K::Read, "Is a directory (os error 21)", "/d/rooms.toml"}),
              "read /d/rooms.toml: Is a directory (os error 21)");
    // A key problem keeps its kind under an operation's prefix.
    const auto wrapped = ps::fail(K::SerializeRooms, ps::Error{K::UserKey, "user key /k is missing", {}});
    EXPECT_EQ(wrapped.value().kind, K::UserKey);
    EXPECT_EQ(ps::to_string(wrapped.value()), "serialize rooms: user key /k is missing");
    // Any other inner kind is not kept: a Format error takes on the kind of the operation that
    // failed.
    EXPECT_EQ(ps::fail(K::SerializeRooms, ps::Error{K::Format, "bad", {}}).value().kind, K::SerializeRooms);
}

// This is the state at a first start. Missing files are normal, so every load gives an empty or
// default value without a warning, and the folder is left for the first save to create.
TEST_F(FilesTest, LoadingCreatesNoFolderAndNoFile) {
    EXPECT_FALSE(ps::load_identity(data_dir()).value());
    EXPECT_TRUE(ps::load_rooms(data_dir())->empty());
    EXPECT_EQ(ps::load_ui_settings(data_dir()), ps::UiSettings{});
    EXPECT_TRUE(ps::load_peer_volumes(data_dir()).empty());
    EXPECT_TRUE(ps::load_og_cache(data_dir())->empty());
    EXPECT_TRUE(ps::load_tweet_cache(data_dir())->empty());
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_TRUE(capture_->records().empty());
}

}  // namespace
}  // namespace kelu_test
