// Files that a load could not take in are kept: a data file that exists but cannot be read, and files
// whose sealed values need a per-user key that is missing or damaged. No save or removal may replace
// them, and no new key may be made while sealed values wait for the old one.
#include <gmock/gmock.h>

#include <functional>

#include <sys/stat.h>

#include "tests/client/persistence_fixture.h"

namespace kelu_test {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

ps::SavedRoom owned_room(std::string invite) {
    return {.invite_str = std::move(invite), .room_sk_hex = crypto::SecretString(kSk)};
}

const std::string kKeptUnreadable = "the file could not be read, so it is kept and not overwritten";
const std::string kKeptForKey =
    "the file holds sealed values that need the unavailable user key, so it is kept and not overwritten";

class KeptFilesTest : public StorageTest {
protected:
    // Lets the unprivileged user of AsUnprivileged reach the data and key folders.
    void open_folders_to_everyone() {
        for (const fs::path& d : {root_, dir_, root_ / "config", root_ / "config" / "kelu"}) {
            if (fs::exists(d)) ::chmod(d.c_str(), 0755);
        }
    }
    std::size_t corrupt_copies() const {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(dir_)) n += e.path().string().find(".corrupt") != std::string::npos;
        return n;
    }
    std::vector<logging::Record> errors() const {
        std::vector<logging::Record> out;
        for (auto& r : capture_->records()) {
            if (r.level == logging::Level::Error && r.target == "kelu_client::persistence") out.push_back(r);
        }
        return out;
    }
};

// ---- data files that cannot be read -------------------------------------------------------------

struct UnreadableCase {
    const char* what;
    std::function<void(const fs::path&)> change;  // the file's new content or kind, given its path
    std::string detail;                           // after "read {path}: "
    // Taken away while the file is loaded as another user, and given back afterwards.
    std::function<void(const fs::path& file, const fs::path& dir)> take_access = {};
};

TEST_F(KeptFilesTest, IdentityThatCannotBeReadIsNeitherReplacedNorDeleted) {
    const auto keep = [](const fs::path&) {};
    const UnreadableCase cases[] = {
        {"a display name that is not UTF-8",
         [](const fs::path& p) {
             std::string text = read_file(p);
             text.replace(text.find("display_name = \"N\""), 18, "display_name = \"\xff\xfe\"");
             write_file(p, text);
         },
         "stream did not contain valid UTF-8"},
        {"larger than 16 MiB",
         [](const fs::path& p) { write_file(p, read_file(p) + "#" + std::string(16 << 20, 'x')); },
         "file is larger than 16 MiB"},
        {"no read permission", keep, "Permission denied (os error 13)",
         [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0); }},
        {"a folder that cannot be searched", keep, "Permission denied (os error 13)",
         [](const fs::path&, const fs::path& d) { ::chmod(d.c_str(), 0700); }},
        {"a FIFO",
         [](const fs::path& p) {
             fs::remove(p);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    const fs::path path = file("identity.toml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
        open_folders_to_everyone();
        c.change(path);
        const bool fifo = fs::is_fifo(path);
        const std::string before = fifo ? std::string() : read_file(path);
        capture_->clear();

        tl::expected<std::optional<ps::IdentityFile>, ps::Error> loaded;
        if (c.take_access) {
            c.take_access(path, dir_);
            AsUnprivileged as_other;
            loaded = ps::load_identity(data_dir());
        } else {
            loaded = ps::load_identity(data_dir());
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, ps::ErrorKind::Read);
        EXPECT_EQ(err(loaded), "read " + path.string() + ": " + c.detail);

        // Onboarding would now save a new identity, and log out would remove the file: both refused.
        EXPECT_EQ(err(ps::save_identity(data_dir(), "other phrase", "M")), "write identity file: " + kKeptUnreadable);
        EXPECT_EQ(err(ps::delete_identity_file(data_dir())), "delete identity file: " + kKeptUnreadable);
        EXPECT_FALSE(ps::write_atomic(path, "x"));
        ::chmod(dir_.c_str(), 0755);
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(fs::is_fifo(path), fifo);
        if (!fifo) {
            EXPECT_EQ(read_file(path), before);
        }
        EXPECT_EQ(corrupt_copies(), 0u);
        EXPECT_TRUE(warnings().empty());

        // Once the user moves it away, saves work again.
        fs::rename(path, root_ / "moved-away");
        ASSERT_TRUE(ps::save_identity(data_dir(), "other phrase", "M"));
        EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), "other phrase");
        fs::remove(root_ / "moved-away");
    }
}

TEST_F(KeptFilesTest, RepairedIdentityStillHoldsThePhraseAndCanBeSavedAgain) {
    ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
    const std::string good = read_file(file("identity.toml"));
    std::string bad = good;
    bad.replace(bad.find("display_name = \"N\""), 18, "display_name = \"\xff\xfe\"");
    write_file(file("identity.toml"), bad);

    EXPECT_FALSE(ps::load_identity(data_dir()));
    EXPECT_FALSE(ps::save_identity(data_dir(), "new phrase", "New"));
    EXPECT_EQ(read_file(file("identity.toml")), bad);

    // The user mends the name in place; a display-name change reads it, keeps the old phrase and saves.
    write_file(file("identity.toml"), good);
    ASSERT_TRUE(ps::update_display_name(data_dir(), "Mended"));
    auto loaded = ps::load_identity(data_dir()).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->identity.phrase.str(), kPhrase);
    EXPECT_EQ(loaded->identity.display_name, "Mended");

    // The same after a load, for a new identity.
    write_file(file("identity.toml"), bad);
    EXPECT_FALSE(ps::load_identity(data_dir()));
    write_file(file("identity.toml"), good);
    EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), kPhrase);
    ASSERT_TRUE(ps::save_identity(data_dir(), "new phrase", "New"));
}

TEST_F(KeptFilesTest, RoomsAndVolumesThatCannotBeReadAreKeptToo) {
    const std::string rooms = "[[rooms]]\ninvite_str = \"kelu:v2:\xff\"\n";
    const std::string volumes = "[volumes]\n" + std::string(64, 'a') + " = 0.5 # \xfe\n";
    write_file(file("rooms.toml"), rooms);
    write_file(file("peer_volumes.toml"), volumes);

    auto loaded = ps::load_rooms(data_dir());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(err(loaded), "read " + file("rooms.toml").string() + ": stream did not contain valid UTF-8");
    EXPECT_TRUE(ps::load_peer_volumes(data_dir()).empty());

    EXPECT_EQ(err(ps::save_rooms(data_dir(), {{.invite_str = "kelu:v2:new"}})), "write rooms file: " + kKeptUnreadable);
    EXPECT_EQ(err(ps::delete_rooms_file(data_dir())), "delete rooms file: " + kKeptUnreadable);
    ps::PeerVolumes v;
    v.insert(ps::NodeId{7}, 0.25f);
    ps::save_peer_volumes(data_dir(), v);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0].message, "Failed to save peer volumes: " + kKeptUnreadable);
    EXPECT_EQ(read_file(file("rooms.toml")), rooms);
    EXPECT_EQ(read_file(file("peer_volumes.toml")), volumes);
}

// ---- the per-user key ---------------------------------------------------------------------------

struct KeyCase {
    const char* what;
    std::function<void(const fs::path&)> damage;  // given the key's path
    std::string detail;                           // the key's problem; {key} stands for its path
    bool unprivileged = false;
};

std::string with_key(std::string text, const fs::path& key) {
    if (auto at = text.find("{key}"); at != std::string::npos) text.replace(at, 5, key.string());
    return text;
}

TEST_F(KeptFilesTest, KeyFileProblemKeepsTheFilesAndRefusesToSealUntilTheKeyIsBack) {
    const KeyCase cases[] = {
        {"missing", [](const fs::path& k) { fs::remove(k); }, "user key {key} is missing"},
        {"unreadable", [](const fs::path& k) { ::chmod(k.c_str(), 0); },
         "read user key {key}: Permission denied (os error 13)", true},
        {"31 bytes", [](const fs::path& k) { write_file(k, std::string(31, 'k')); },
         "user key {key} is not a 32-byte file"},
        {"33 bytes", [](const fs::path& k) { write_file(k, std::string(33, 'k')); },
         "user key {key} is not a 32-byte file"},
        {"a folder",
         [](const fs::path& k) {
             fs::remove(k);
             fs::create_directory(k);
         },
         "user key {key} is not a regular file"},
        {"a FIFO",
         [](const fs::path& k) {
             fs::remove(k);
             ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0);
         },
         "user key {key} is not a regular file"},
        {"a symbolic link",
         [](const fs::path& k) {
             fs::rename(k, k.parent_path() / "elsewhere.key");
             fs::create_symlink(k.parent_path() / "elsewhere.key", k);
         },
         "read user key {key}: Too many levels of symbolic links (os error 40)"},
    };
    const fs::path key = user_key();
    const fs::path identity = file("identity.toml");
    const fs::path rooms = file("rooms.toml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::remove_all(key.parent_path());
        ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
        ASSERT_TRUE(ps::save_rooms(data_dir(), {owned_room("kelu:v2:mine")}));
        const std::string key_bytes = read_file(key);
        const std::string identity_text = read_file(identity);
        const std::string rooms_text = read_file(rooms);
        open_folders_to_everyone();
        c.damage(key);
        capture_->clear();
        const std::string detail = with_key(c.detail, key);

        tl::expected<std::optional<ps::IdentityFile>, ps::Error> id;
        tl::expected<std::vector<ps::SavedRoom>, ps::Error> saved_rooms;
        tl::expected<void, ps::Error> rename;
        if (c.unprivileged) {
            // Only the key is out of reach of the other user.
            ::chmod(identity.c_str(), 0644);
            ::chmod(rooms.c_str(), 0644);
        }
        {
            std::optional<AsUnprivileged> as_other;
            if (c.unprivileged) as_other.emplace();
            id = ps::load_identity(data_dir());
            saved_rooms = ps::load_rooms(data_dir());
            rename = ps::update_display_name(data_dir(), "M");
        }
        // A key error, not a damaged file: both files stay where they are, and the caller gets the reason.
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().kind, ps::ErrorKind::UserKey);
        EXPECT_EQ(err(id), "cannot open the sealed values in " + identity.string() + ": " + detail);
        ASSERT_FALSE(saved_rooms);
        EXPECT_EQ(saved_rooms.error().kind, ps::ErrorKind::UserKey);
        EXPECT_EQ(err(saved_rooms), "cannot open the sealed values in " + rooms.string() + ": " + detail);
        EXPECT_EQ(corrupt_copies(), 0u);
        EXPECT_TRUE(warnings().empty());
        ASSERT_EQ(errors().size(), 2u);
        EXPECT_EQ(errors()[0].message, identity.string() + " holds sealed values that cannot be opened (" + detail +
                                           "); it is kept as it is, and nothing new is sealed until the user key "
                                           "is back");

        // Nothing is sealed (so no key is made), and neither file is replaced or removed.
        auto save = ps::save_identity(data_dir(), "fresh phrase", "M");
        ASSERT_FALSE(save);
        EXPECT_EQ(save.error().kind, ps::ErrorKind::UserKey);
        EXPECT_THAT(err(save), StartsWith("serialize identity: nothing is sealed while "));
        ASSERT_FALSE(rename);
        EXPECT_EQ(rename.error().kind, ps::ErrorKind::UserKey);
        EXPECT_EQ(err(rename), "parse identity file: " + detail);
        auto new_room = ps::save_rooms(data_dir(), {owned_room("kelu:v2:b")});
        EXPECT_EQ(new_room.error().kind, ps::ErrorKind::UserKey);
        EXPECT_EQ(err(ps::save_rooms(data_dir(), {{.invite_str = "kelu:v2:joined"}})),
                  "write rooms file: " + kKeptForKey);
        EXPECT_EQ(err(ps::delete_identity_file(data_dir())), "delete identity file: " + kKeptForKey);
        EXPECT_EQ(err(ps::delete_rooms_file(data_dir())), "delete rooms file: " + kKeptForKey);
        EXPECT_EQ(read_file(identity), identity_text);
        EXPECT_EQ(read_file(rooms), rooms_text);
        if (std::string(c.what) == "missing") {
            EXPECT_FALSE(fs::exists(key));
        }

        // The key comes back: both files load, and saves work again under the same key.
        ::chmod(key.c_str(), 0600);
        std::error_code ec;
        fs::remove_all(key, ec);
        write_file(key, key_bytes);
        ::chmod(key.c_str(), 0600);
        auto back = ps::load_identity(data_dir());
        ASSERT_TRUE(back && *back) << err(back);
        EXPECT_EQ((*back)->identity.phrase.str(), kPhrase);
        auto rooms_back = ps::load_rooms(data_dir());
        ASSERT_TRUE(rooms_back) << err(rooms_back);
        EXPECT_EQ(rooms_back->at(0).room_sk_hex->str(), kSk);
        ASSERT_TRUE(ps::update_display_name(data_dir(), "M"));
        ASSERT_TRUE(ps::save_rooms(data_dir(), *rooms_back));
        EXPECT_EQ(read_file(key), key_bytes);
    }
}

// Files that no load has read yet (the rooms file is read only once the node runs) or that were read
// while the key was still there: a save that seals must not make a new key over the missing one, or
// their sealed values would never open again (the next load would take them for corrupt).
TEST_F(KeptFilesTest, NoKeyIsMadeWhileAFileThatWasNotLoadedHoldsValuesSealedUnderTheMissingKey) {
    struct Case {
        const char* what;
        std::function<void()> before_key_loss;                   // what the run did while the key was there
        std::function<tl::expected<void, ps::Error>()> save;    // the save that would seal
        std::string waiting;                                     // the file whose values need the old key
    };
    const Case cases[] = {
        {"onboarding after the identity was moved away, rooms not loaded yet",
         [this] { fs::rename(file("identity.toml"), root_ / "identity.away"); },
         [this] { return ps::save_identity(data_dir(), "fresh phrase", "M"); }, "rooms.toml"},
        {"a display-name change with a plain phrase, rooms not loaded yet",
         [this] {
             write_file(file("identity.toml"), "[identity]\nphrase = \"" + kPhrase + "\"\ndisplay_name = \"N\"\n");
         },
         [this] { return ps::update_display_name(data_dir(), "M"); }, "rooms.toml"},
        {"a room created after the key went away during the run",
         [this] {
             ASSERT_TRUE(ps::load_identity(data_dir()).value());
             ASSERT_EQ(ps::load_rooms(data_dir()).value().size(), 1u);
         },
         [this] { return ps::save_rooms(data_dir(), {owned_room("kelu:v2:mine"), owned_room("kelu:v2:new")}); },
         "identity.toml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::remove_all(user_key().parent_path());
        fs::remove(root_ / "identity.away");
        ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
        ASSERT_TRUE(ps::save_rooms(data_dir(), {owned_room("kelu:v2:mine")}));
        const std::string key_bytes = read_file(user_key());
        c.before_key_loss();
        const fs::path waiting = file(c.waiting);
        const std::string waiting_text = read_file(waiting);
        fs::remove(user_key());
        capture_->clear();

        auto saved = c.save();
        if (saved) {
            ADD_FAILURE() << "the save made a new key";
            continue;
        }
        EXPECT_EQ(saved.error().kind, ps::ErrorKind::UserKey) << err(saved);
        EXPECT_FALSE(fs::exists(user_key()));
        EXPECT_EQ(read_file(waiting), waiting_text);
        std::vector<std::string> logged;
        for (const auto& r : errors()) logged.push_back(r.message);
        EXPECT_THAT(logged, Contains(StartsWith(waiting.string() + " holds sealed values that cannot be opened")));

        // The old key comes back: the waiting file still opens, and saves work again under that key.
        write_file(user_key(), key_bytes);
        ::chmod(user_key().c_str(), 0600);
        auto rooms = ps::load_rooms(data_dir());
        ASSERT_TRUE(rooms) << err(rooms);
        EXPECT_EQ(rooms->at(0).room_sk_hex->str(), kSk);
        auto identity = ps::load_identity(data_dir());
        ASSERT_TRUE(identity) << err(identity);
        auto again = c.save();
        EXPECT_TRUE(again) << err(again);
        EXPECT_EQ(read_file(user_key()), key_bytes);
    }
}

// The key missing at start sends the user to onboarding. Putting the key back during that run must not
// let the new phrase replace the old one: the file is released only by reading it.
TEST_F(KeptFilesTest, KeyRestoredDuringTheRunDoesNotLetOnboardingReplaceTheKeptPhrase) {
    ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
    const std::string key_bytes = read_file(user_key());
    const std::string identity_text = read_file(file("identity.toml"));
    fs::remove(user_key());
    ASSERT_FALSE(ps::load_identity(data_dir()));

    write_file(user_key(), key_bytes);
    ::chmod(user_key().c_str(), 0600);
    auto onboarding = ps::save_identity(data_dir(), "fresh phrase", "M");
    ASSERT_FALSE(onboarding);
    EXPECT_EQ(onboarding.error().kind, ps::ErrorKind::UserKey);
    EXPECT_EQ(read_file(file("identity.toml")), identity_text);

    // The next start reads it, and only then may it be replaced.
    EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), kPhrase);
    EXPECT_TRUE(ps::save_identity(data_dir(), "fresh phrase", "M"));
}

TEST_F(KeptFilesTest, MovingTheFilesAwayLetsANewIdentityBeSavedUnderANewKey) {
    ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
    ASSERT_TRUE(ps::save_rooms(data_dir(), {owned_room("kelu:v2:mine")}));
    fs::remove(user_key());
    EXPECT_FALSE(ps::load_identity(data_dir()));
    EXPECT_FALSE(ps::load_rooms(data_dir()));

    // Moving only the identity away is not enough: the rooms file still waits for the old key.
    fs::rename(file("identity.toml"), root_ / "identity.backup");
    EXPECT_FALSE(ps::save_identity(data_dir(), "fresh phrase", "M"));
    EXPECT_FALSE(fs::exists(user_key()));

    fs::rename(file("rooms.toml"), root_ / "rooms.backup");
    ASSERT_TRUE(ps::save_identity(data_dir(), "fresh phrase", "M"));
    EXPECT_TRUE(fs::exists(user_key()));
    EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), "fresh phrase");
}

TEST_F(KeptFilesTest, PlainValuesNeedNoKeySoAMissingKeyIsMadeAtTheNextSave) {
    write_file(file("identity.toml"), "[identity]\nphrase = \"" + kPhrase + "\"\ndisplay_name = \"N\"\n");
    write_file(file("rooms.toml"), "[[rooms]]\ninvite_str = \"i\"\nroom_sk_hex = \"" + kSk + "\"\n");
    EXPECT_EQ(ps::load_identity(data_dir()).value()->identity.phrase.str(), kPhrase);
    EXPECT_EQ(ps::load_rooms(data_dir()).value().size(), 1u);
    ASSERT_TRUE(ps::update_display_name(data_dir(), "M"));
    EXPECT_TRUE(fs::exists(user_key()));
    EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace kelu_test
