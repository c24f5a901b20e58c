// The identity and saved-rooms files, and the sealing of their secrets for the current user.
#include <gmock/gmock.h>

#include <regex>
#include <thread>

#include "tests/client/persistence_fixture.h"

namespace kelu_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks only the shape: the prefix, then at least one character of the URL-safe base64 alphabet
// or its padding. A match does not show that the value opens, so the tests also load it back. The
// text is also pasted into larger patterns, so it must stay free of capture groups and anchors
// that would upset them.
const std::string kSealedRe = "sealed:v1:[A-Za-z0-9_=-]+";

class IdentityTest : public StorageTest {};
class RoomsTest : public StorageTest {};

// The value of `key = "..."` on its own line (no escapes in sealed values).
std::string toml_value(const std::string& text, const std::string& key) {
    std::smatch m;
    // The key goes into the pattern unescaped, so it must hold no regex special characters. Group
    // 1 ties the key to the start of a line, and so the value is group 2. The first match wins: in
    // a rooms file that is the first room that has the key.
    const std::regex re("(^|\n)" + key + " = \"([^\"]*)\"\n");
    // An absent key and an empty value both give an empty string, so a caller that needs the key
    // must check the result for emptiness.
    if (!std::regex_search(text, m, re)) return {};
    return m[2];
}

// ---- identity ----------------------------------------------------------------------------------

TEST_F(IdentityTest, SavedIdentityLoadsBackExactlyWithThePhraseSealedInTheFile) {
    // A non-ASCII letter, quotes and a backslash: the letter must be written as it is, while the
    // other two need TOML escapes.
    const std::string name = "Zoë \"Z\" \\ O'Neil";
    ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, name));
    const std::string text = read_file(file("identity.toml"));
    // regex_match must cover the whole text, so an extra key or a different order fails too. The
    // escapes stack up in layers: the file holds \" for a quote, the regex needs \\" to match
    // that, and the C++ literal spells it \\\\\".
    EXPECT_TRUE(std::regex_match(
        text, std::regex("\\[identity\\]\nphrase = \"" + kSealedRe + "\"\ndisplay_name = \"Zoë \\\\\"Z\\\\\" "
                         "\\\\\\\\ O'Neil\"\n")))
        << text;
    // This has force only while kPhrase contains the word, so a change to that constant must be
    // carried over here.
    EXPECT_THAT(text, Not(HasSubstr("legal")));
    EXPECT_EQ(mode_of(file("identity.toml")), 0600u);
    EXPECT_EQ(mode_of(user_key()), 0600u);
    EXPECT_EQ(mode_of(user_key().parent_path()), 0700u);
    EXPECT_EQ(fs::file_size(user_key()), 32u);
    EXPECT_EQ(records("Identity saved to " + file("identity.toml").string()).size(), 1u);

    auto loaded = ps::load_identity(data_dir());
    // The two layers mean different things. The outer result fails when the file cannot be taken
    // in at all, and the inner optional is empty when there is no usable identity. Both must be
    // checked before the value is used.
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->identity.phrase.str(), kPhrase);
    EXPECT_EQ((*loaded)->identity.display_name, name);
    EXPECT_EQ(records("Identity loaded from " + file("identity.toml").string()).size(), 1u);
}

TEST_F(IdentityTest, ValuesWithControlCharactersAndEmptyNameRoundTrip) {
    // The space after \x7f ends the hex escape; without it the e of "end" would be read as another
    // hex digit.
    for (const std::string& name : {std::string(), std::string("tab\there\nline\r\x01\x7f end"), std::string("日本")}) {
        // The outer and doubled spaces must survive: neither the save nor the load may trim or
        // normalise the phrase.
        ASSERT_TRUE(ps::save_identity(data_dir(), "  spaced  phrase ", name));
        auto loaded = ps::load_identity(data_dir()).value();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->identity.display_name, name);
        EXPECT_EQ(loaded->identity.phrase.str(), "  spaced  phrase ");
    }
}

TEST_F(IdentityTest, SerializingInvalidUtf8FailsWithTheSerializePrefix) {
    // The byte 0xFF never occurs in valid UTF-8. The failure has to come before anything is
    // written, which is why no file may exist afterwards.
    auto r = ps::save_identity(data_dir(), kPhrase, "bad \xff name");
    ASSERT_FALSE(r);
    EXPECT_THAT(err(r), StartsWith("serialize identity: "));
    EXPECT_FALSE(fs::exists(file("identity.toml")));
}

// One file text and its expected outcome. When loads is true, the values must be the phrase "a b
// c" and the name "N", and reason is not looked at.
struct IdentityCase {
    const char* what;
    std::string text;
    bool loads;
    std::string reason;  // part of the reader's text when refused
};

TEST_F(IdentityTest, ReadingRules) {
    // Unknown keys are tolerated at the root but refused inside the identity table. The refusal
    // lists them in file order, zeta before alpha, so a reader that sorts its keys would fail that
    // case.
    const IdentityCase cases[] = {
        {"empty file", "", false, "missing field `identity`"},
        {"plain phrase", "[identity]\nphrase = \"a b c\"\ndisplay_name = \"N\"\n", true, ""},
        {"inline table", "identity = { phrase = \"a b c\", display_name = \"N\" }\n", true, ""},
        {"extra root key", "version = 3\n[identity]\nphrase = \"a b c\"\ndisplay_name = \"N\"\n", true, ""},
        {"missing name", "[identity]\nphrase = \"a b c\"\n", false, "missing field `display_name`"},
        {"missing phrase", "[identity]\ndisplay_name = \"N\"\n", false, "missing field `phrase`"},
        {"phrase not text", "[identity]\nphrase = 5\ndisplay_name = \"N\"\n", false, "invalid type for `phrase`"},
        {"identity not table", "identity = \"a b c\"\n", false, "invalid type for `identity`"},
        {"extra keys in table",
         "[identity]\nzeta = 1\nphrase = \"a b c\"\nalpha = 2\ndisplay_name = \"N\"\n", false,
         "unexpected keys in table: zeta, alpha, available keys: phrase, display_name"},
        {"unopenable seal", "[identity]\nphrase = \"sealed:v1:AAAA\"\ndisplay_name = \"N\"\n", false,
         "invalid value for `phrase`"},
        {"unknown seal version", "[identity]\nphrase = \"sealed:v9:AAAA\"\ndisplay_name = \"N\"\n", false,
         "invalid value for `phrase`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This also removes the .corrupt copy of the case before, which could otherwise satisfy
        // the check for the set-aside file. The log is cleared so that the warning count belongs
        // to this case alone.
        fs::remove_all(dir_);
        capture_->clear();
        write_file(file("identity.toml"), c.text);
        auto r = ps::load_identity(data_dir());
        // Refused content is still a successful load: the file was read and set aside, and the
        // caller gets an empty optional rather than an error.
        ASSERT_TRUE(r);
        if (c.loads) {
            ASSERT_TRUE(*r);
            EXPECT_EQ((*r)->identity.phrase.str(), "a b c");
            EXPECT_EQ((*r)->identity.display_name, "N");
            EXPECT_TRUE(fs::exists(file("identity.toml")));
            EXPECT_TRUE(warnings().empty());
        } else {
            EXPECT_FALSE(*r);
            EXPECT_FALSE(fs::exists(file("identity.toml")));
            EXPECT_EQ(read_file(file("identity.toml.corrupt")), c.text);
            ASSERT_EQ(warnings().size(), 1u);
            EXPECT_THAT(warnings()[0].message, HasSubstr(c.reason));
            // The reason may name keys but not show values. In the "identity not table" case the
            // phrase is itself the offending value, so a message quoting it would be caught here.
            EXPECT_THAT(warnings()[0].message, Not(HasSubstr("a b c")));
        }
    }
}

TEST_F(IdentityTest, DisplayNameChangeSealsAPlainPhraseAndDropsUnknownRootKeys) {
    write_file(file("identity.toml"),
               "version = 1\n[identity]\nphrase = \"" + kPhrase + "\"\ndisplay_name = \"Old\"\n");
    // The update takes the phrase from the file, plain or sealed, and writes the whole file anew.
    // That is how the plain phrase becomes sealed and the root key version disappears.
    ASSERT_TRUE(ps::update_display_name(data_dir(), "New"));
    const std::string text = read_file(file("identity.toml"));
    EXPECT_THAT(text, Not(HasSubstr("version")));
    EXPECT_THAT(text, Not(HasSubstr("legal")));
    EXPECT_TRUE(std::regex_match(toml_value(text, "phrase"), std::regex(kSealedRe)));
    EXPECT_EQ(records("Display name updated to 'New'").size(), 1u);
    auto loaded = ps::load_identity(data_dir()).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->identity.phrase.str(), kPhrase);
    EXPECT_EQ(loaded->identity.display_name, "New");
}

// Three failures at successive stages: no file, a file that reads but does not parse, and a file
// that is not valid text. Each has its own message, so the checks also pin which stage refused.
TEST_F(IdentityTest, DisplayNameChangeFailures) {
    auto none = ps::update_display_name(data_dir(), "N");
    EXPECT_EQ(err(none), "No saved identity to update");
    EXPECT_FALSE(fs::exists(file("identity.toml")));

    const std::string bad = "[identity]\nphrase = \"p\"\nextra = \"secret words\"\ndisplay_name = \"N\"\n";
    write_file(file("identity.toml"), bad);
    auto parse = ps::update_display_name(data_dir(), "M");
    ASSERT_FALSE(parse);
    EXPECT_THAT(err(parse), StartsWith("parse identity file: unexpected keys in table: extra, available keys: "
                                          "phrase, display_name"));
    EXPECT_THAT(err(parse), Not(HasSubstr("secret")));
    // Unlike load_identity, an update that meets a bad file reports the error and leaves the file
    // where it is, with no .corrupt copy.
    EXPECT_EQ(read_file(file("identity.toml")), bad);
    EXPECT_FALSE(fs::exists(file("identity.toml.corrupt")));

    fs::remove(file("identity.toml"));
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is no continuation byte. The table is missing
    // as well, but the encoding is checked first, so the error is a read error and not a parse
    // error.
    write_file(file("identity.toml"), "phrase = \"\xc3\x28\"\n");
    EXPECT_EQ(err(ps::update_display_name(data_dir(), "M")),
              "read identity file: stream did not contain valid UTF-8");
}

TEST_F(IdentityTest, PhraseSealedUnderAnotherUsersKeyIsRefusedAndSetAside) {
    const ps::KeyFileSealer other(root_ / "other-user" / "user.key");
    const std::string sealed = other.seal(kPhrase).value();
    // Shows that the sealed text itself is good, so the refusal below can only come from the
    // different key.
    EXPECT_EQ(other.open(sealed).value().str(), kPhrase);
    write_file(file("identity.toml"), "[identity]\nphrase = \"" + sealed + "\"\ndisplay_name = \"N\"\n");
    // Our own key exists too, so this is a wrong key rather than a missing one.
    ASSERT_TRUE(ps::user_secret_sealer()->seal("x"));
    auto r = ps::load_identity(data_dir());
    ASSERT_TRUE(r);
    // A wrong key leads to an empty result and a set-aside file. A missing key is handled
    // differently: the load then returns an error and the file stays in place.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(fs::exists(file("identity.toml.corrupt")));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_THAT(warnings()[0].message, HasSubstr("cannot be opened for this user"));
}

TEST_F(IdentityTest, TamperedSealIsRefused) {
    ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
    const std::string text = read_file(file("identity.toml"));
    std::string sealed = toml_value(text, "phrase");
    ASSERT_FALSE(sealed.empty());
    const auto sealer = ps::user_secret_sealer();
    // Flip one base64 character in the middle of the ciphertext.
    std::string tampered = sealed;
    // A reference into tampered, so the assignment below edits the string. The middle is chosen
    // because the last base64 character can carry unused bits, where a change might not alter the
    // decoded bytes.
    char& c = tampered[tampered.size() / 2];
    // The replacement differs from the old character whatever that was: an A becomes B, and
    // anything else becomes A.
    c = c == 'A' ? 'B' : 'A';
    EXPECT_FALSE(sealer->open(tampered));
    // Ten characters of prefix and ten of base64: a seal cut short.
    EXPECT_FALSE(sealer->open(sealed.substr(0, 20)));
    EXPECT_FALSE(sealer->open("sealed:v1:!!!"));
    // The untouched text still opens with the same sealer, so the refusals above come from the
    // changes to the text.
    EXPECT_EQ(sealer->open(sealed).value().str(), kPhrase);

    std::string changed = text;
    // Only the sealed value changes and its length stays the same. The file remains valid TOML
    // with both fields, which leaves the seal as the one reason to refuse it.
    changed.replace(changed.find(sealed), sealed.size(), tampered);
    write_file(file("identity.toml"), changed);
    EXPECT_FALSE(ps::load_identity(data_dir()).value());
    EXPECT_TRUE(fs::exists(file("identity.toml.corrupt")));
}

TEST_F(IdentityTest, UserKeyIsCreatedOnceAndSharedByConcurrentFirstUses) {
    const fs::path key = root_ / "race" / "kelu" / "user.key";
    // Sized before the threads start. Each thread writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::string> sealed(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Each thread builds its own sealer, so they can agree on a key only through the file. The
        // index is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] { sealed[i] = ps::KeyFileSealer(key).seal("secret " + std::to_string(i)).value(); });
    }
    for (auto& t : threads) t.join();
    // One sealer has to open what eight others sealed. Had two threads kept different keys, at
    // least one of these values would fail to open.
    const ps::KeyFileSealer sealer(key);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        EXPECT_EQ(sealer.open(sealed[i]).value().str(), "secret " + std::to_string(i));
    }
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(key.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary left behind
    EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(IdentityTest, DamagedUserKeyFailsTheSaveAndLeavesTheOldFile) {
    ASSERT_TRUE(ps::save_identity(data_dir(), kPhrase, "N"));
    const std::string before = read_file(file("identity.toml"));
    // Five bytes where a key has 32. Sealing fails before the identity file is touched, hence the
    // serialize prefix and the unchanged old file.
    write_file(user_key(), "short");
    auto r = ps::save_identity(data_dir(), "other phrase", "M");
    ASSERT_FALSE(r);
    EXPECT_THAT(err(r), StartsWith("serialize identity: "));
    EXPECT_EQ(read_file(file("identity.toml")), before);
    EXPECT_EQ(read_file(user_key()), "short");  // never replaced: it may be what opens older files
}

// Only sealing may create a key. A key made while opening could not open anything sealed earlier
// and would hide the fact that the real one is missing.
TEST_F(IdentityTest, OpeningWithoutAKeyFileCreatesNone) {
    const fs::path key = root_ / "nokey" / "user.key";
    EXPECT_FALSE(ps::KeyFileSealer(key).open("sealed:v1:" + std::string(60, 'A')));
    EXPECT_FALSE(fs::exists(key));
}

// ---- rooms -------------------------------------------------------------------------------------

TEST_F(RoomsTest, WrittenFormIsExact) {
    const std::string a(64, 'a'), b(64, 'b');
    // The layout depends on the element count: none or one stays on a single line, two or more go
    // one to a line with a four-space indent and a trailing comma. A blank line separates rooms,
    // and an empty list is written as a plain array.
    const struct {
        std::vector<ps::SavedRoom> rooms;
        std::string text;
    } cases[] = {
        {{}, "rooms = []\n"},
        {{{.invite_str = "kelu:v2:one"}},
         "[[rooms]]\ninvite_str = \"kelu:v2:one\"\npeer_ids = []\npeer_relay_urls = []\n"},
        {{{.invite_str = "kelu:v2:one", .peer_ids = {a}, .peer_relay_urls = {""}},
          {.invite_str = "kelu:v2:two", .peer_ids = {a, b}, .peer_relay_urls = {"https://relay.example/", ""}}},
         "[[rooms]]\ninvite_str = \"kelu:v2:one\"\npeer_ids = [\"" + a +
             "\"]\npeer_relay_urls = [\"\"]\n"
             "\n"
             "[[rooms]]\ninvite_str = \"kelu:v2:two\"\npeer_ids = [\n    \"" + a + "\",\n    \"" + b +
             "\",\n]\npeer_relay_urls = [\n    \"https://relay.example/\",\n    \"\",\n]\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ps::save_rooms(data_dir(), c.rooms));
        EXPECT_EQ(read_file(file("rooms.toml")), c.text);
        EXPECT_EQ(ps::load_rooms(data_dir()).value(), c.rooms);
    }
    // The log is not cleared between cases, so these counts span the whole loop. Only the last
    // case has two rooms and only the first has none, which makes each line appear once.
    EXPECT_EQ(records("Rooms saved to " + file("rooms.toml").string() + " (2 entries)").size(), 1u);
    EXPECT_EQ(records("Rooms loaded from " + file("rooms.toml").string() + " (0 entries)").size(), 1u);
}

TEST_F(RoomsTest, OwnedRoomKeyIsSealedInTheFileAndComesBackPlain) {
    const std::vector<ps::SavedRoom> rooms = {
        {.invite_str = "kelu:v2:mine", .room_sk_hex = crypto::SecretString(kSk)},
        {.invite_str = "kelu:v2:theirs", .peer_ids = {std::string(64, 'c')}, .peer_relay_urls = {""}},
    };
    ASSERT_TRUE(ps::save_rooms(data_dir(), rooms));
    const std::string text = read_file(file("rooms.toml"));
    EXPECT_THAT(text, Not(HasSubstr(kSk)));
    const std::string sealed = toml_value(text, "room_sk_hex");
    EXPECT_TRUE(std::regex_match(sealed, std::regex(kSealedRe))) << text;
    // A plain key has 64 digits, so a sealed value must not have that length.
    EXPECT_NE(sealed.size(), 64u);
    // The room_sk_hex line belongs to the owned room only; a room without a key gets no such line.
    // In the pattern, c{64} stands for the 64 letters of the peer id.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("\\[\\[rooms\\]\\]\ninvite_str = \"kelu:v2:mine\"\npeer_ids = \\[\\]\npeer_relay_urls = "
                         "\\[\\]\nroom_sk_hex = \"" + kSealedRe + "\"\n\n\\[\\[rooms\\]\\]\ninvite_str = "
                         "\"kelu:v2:theirs\"\npeer_ids = \\[\"c{64}\"\\]\npeer_relay_urls = \\[\"\"\\]\n")))
        << text;
    EXPECT_EQ(ps::load_rooms(data_dir()).value(), rooms);
}

TEST_F(RoomsTest, PlainKeyFromAnOlderFileIsReadAndSealedAtTheNextSave) {
    write_file(file("rooms.toml"), "[[rooms]]\ninvite_str = \"kelu:v2:x\"\nroom_sk_hex = \"" + kSk + "\"\n");
    // The room has no peer_ids or peer_relay_urls, which are optional on reading.
    auto loaded = ps::load_rooms(data_dir()).value();
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_TRUE(loaded[0].room_sk_hex);
    EXPECT_EQ(loaded[0].room_sk_hex->str(), kSk);
    ASSERT_TRUE(ps::save_rooms(data_dir(), loaded));
    EXPECT_THAT(read_file(file("rooms.toml")), Not(HasSubstr(kSk)));
    EXPECT_EQ(ps::load_rooms(data_dir()).value(), loaded);
}

struct RoomsCase {
    const char* what;
    std::string text;
    // Zero is a real count here: the file loads and holds no rooms.
    std::optional<std::size_t> count;  // none: refused and set aside
    std::string reason;
};

TEST_F(RoomsTest, ReadingRules) {
    // Only invite_str is required, and a plain key must be exactly 64 hex digits in either case.
    // Elements are numbered from 0, so the second room is reported as element 1.
    const RoomsCase cases[] = {
        {"empty file", "", 0, ""},
        {"empty array", "rooms = []\n", 0, ""},
        {"other root keys", "version = 2\nrooms = []\n", 0, ""},
        {"invite alone", "[[rooms]]\ninvite_str = \"i\"\n", 1, ""},
        {"inline tables", "rooms = [{ invite_str = \"i\" }, { invite_str = \"i\", peer_ids = [] }]\n", 2, ""},
        {"unknown element key", "[[rooms]]\ninvite_str = \"i\"\nname = \"Lobby\"\n", 1, ""},
        {"uppercase plain key", "[[rooms]]\ninvite_str = \"i\"\nroom_sk_hex = \"" + std::string(64, 'F') + "\"\n", 1,
         ""},
        {"missing invite", "[[rooms]]\ninvite_str = \"ok\"\n\n[[rooms]]\npeer_ids = []\n", std::nullopt,
         "missing field `invite_str` in `rooms` element 1"},
        {"number in peer ids", "[[rooms]]\ninvite_str = \"i\"\npeer_ids = [\"a\", 5]\n", std::nullopt,
         "invalid type for `peer_ids`"},
        {"urls not array", "[[rooms]]\ninvite_str = \"i\"\npeer_relay_urls = \"u\"\n", std::nullopt,
         "invalid type for `peer_relay_urls`"},
        {"rooms not array", "rooms = 5\n", std::nullopt, "invalid type for `rooms`"},
        {"element not table", "rooms = [\"i\"]\n", std::nullopt, "invalid type for `rooms` element 0"},
        {"key of 63 digits", "[[rooms]]\ninvite_str = \"i\"\nroom_sk_hex = \"" + std::string(63, 'a') + "\"\n",
         std::nullopt, "invalid value for `room_sk_hex`"},
        {"key not hex", "[[rooms]]\ninvite_str = \"i\"\nroom_sk_hex = \"" + std::string(63, 'a') + "g\"\n",
         std::nullopt, "invalid value for `room_sk_hex`"},
        {"key sealed for nobody", "[[rooms]]\ninvite_str = \"i\"\nroom_sk_hex = \"sealed:v1:QUJD\"\n", std::nullopt,
         "invalid value for `room_sk_hex`"},
        {"key not text", "[[rooms]]\ninvite_str = \"i\"\nroom_sk_hex = 7\n", std::nullopt,
         "invalid type for `room_sk_hex`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        capture_->clear();
        write_file(file("rooms.toml"), c.text);
        auto r = ps::load_rooms(data_dir());
        ASSERT_TRUE(r);
        // Tests whether a count is present, not whether it is nonzero, so the cases that expect 0
        // rooms take this branch too.
        if (c.count) {
            EXPECT_EQ(r->size(), *c.count);
            EXPECT_TRUE(fs::exists(file("rooms.toml")));
            EXPECT_TRUE(warnings().empty());
            EXPECT_EQ(records(fmt::format("Rooms loaded from {} ({} entries)", file("rooms.toml").string(), *c.count))
                          .size(),
                      1u);
        } else {
            // One bad room costs the whole file. In the "missing invite" case the first room is
            // valid, yet no room is returned.
            EXPECT_TRUE(r->empty());
            EXPECT_EQ(read_file(file("rooms.toml.corrupt")), c.text);
            ASSERT_EQ(warnings().size(), 1u);
            EXPECT_THAT(warnings()[0].message, HasSubstr(c.reason));
            EXPECT_TRUE(records("Rooms loaded from").empty());
        }
    }
}

TEST_F(RoomsTest, DuplicateInvitesAndUnknownKeysAfterASave) {
    write_file(file("rooms.toml"),
               "[[rooms]]\ninvite_str = \"same\"\nname = \"x\"\n\n[[rooms]]\ninvite_str = \"same\"\npeer_ids = "
               "[\"p\"]\n");
    auto loaded = ps::load_rooms(data_dir()).value();
    // Rooms with the same invite are neither merged nor dropped, and they keep their file order:
    // the first has no peers, the second has "p".
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_TRUE(loaded[0].peer_ids.empty());
    EXPECT_EQ(loaded[1].peer_ids, std::vector<std::string>{"p"});
    ASSERT_TRUE(ps::save_rooms(data_dir(), loaded));
    // The unknown key was accepted on loading but is not carried in SavedRoom, so the save drops
    // it. No key that is written contains "name", so a plain substring check is enough.
    EXPECT_THAT(read_file(file("rooms.toml")), Not(HasSubstr("name")));
}

}  // namespace
}  // namespace kelu_test
