/*
 * Tests docs::Store without a network, on disk and in memory: restart, write access, the choice
 * between records of one key, queries, the range view that reconciliation uses, and rollback. A
 * document has to be known to the store, through create_namespace or import_capability, before
 * entries can go in. From there set signs a local write with an author whose key the store holds,
 * while insert takes entries signed elsewhere, which the tests make with Writer. Checks then read
 * back through get, query or a replica's fingerprint.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "docs_test_util.h"
#include "platform/docs/store.h"

using namespace docs_test;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for the length of a test. Declare it before the store opened in it:
// locals are destroyed in reverse order, so the store closes before the directory is removed.
class TempDir {
public:
    TempDir() {
        // mkdtemp demands that the name end in six X characters and overwrites them in place,
        // hence the writable copy in s; base still holds the template afterwards, so path_ is
        // taken from s.
        auto base = fs::temp_directory_path() / "kelu-docs-test-XXXXXX";
        std::string s = base.string();
        if (!::mkdtemp(s.data())) throw std::runtime_error("mkdtemp failed");
        path_ = s;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::unique_ptr<docs::Store> open_store(const fs::path& dir) {
    auto s = docs::Store::open(dir);
    EXPECT_TRUE(s.has_value()) << (s ? "" : to_string(s.error()));
    return std::move(*s);
}

// Gives set a content hash without storing content: the store takes hash and length as the caller
// states them.
base::Hash32 h(std::string_view s) { return crypto::blake3(base::as_bytes(s)); }

unsigned mode_of(const fs::path& p) {
    // Zeroed first, so a file that cannot be examined yields mode 0 and fails a comparison with
    // 0600. The mask drops the file type bits.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> keys_of(const std::vector<docs::SignedEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.emplace_back(e.entry.key.begin(), e.entry.key.end());
    return out;
}

}  // namespace

TEST(Store, EntriesDocumentsAndTheDefaultAuthorSurviveARestart) {
    TempDir dir;
    docs::AuthorId author{};
    docs::NamespaceId ns{};
    docs::SignedEntry written;
    {
        // The block destroys this store before the directory is opened again, so the second store
        // has to find the author, the capability and the entry in the files.
        auto s = open_store(dir.path());
        author = s->default_author();
        ns = s->create_namespace().value();
        written = s->set(ns, author, bytes("msg/1"), h("hello"), 5).value();
    }
    // The files lie directly in the directory, readable by the owner only.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / docs::kDatabaseFile));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / docs::kDefaultAuthorFile));
    EXPECT_EQ(mode_of(dir.path() / docs::kDatabaseFile), 0600u);
    EXPECT_EQ(mode_of(dir.path() / docs::kDefaultAuthorFile), 0600u);

    auto s = open_store(dir.path());
    EXPECT_EQ(s->default_author(), author);
    EXPECT_EQ(s->capability(ns).value().kind(), docs::Capability::Kind::Write);
    auto got = s->get(ns, author, bytes("msg/1")).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, written);
    EXPECT_TRUE(docs::verify_entry(*got));
    // The author's key came back too: it can write again.
    EXPECT_TRUE(s->set(ns, author, bytes("msg/2"), h("again"), 5).has_value());
}

TEST(Store, AMissingOrForeignDefaultAuthorFileGivesANewAuthor) {
    // The first text cannot be decoded as hex. The second is well-formed, 64 digits for 32 bytes,
    // but names an author whose key this new store does not hold.
    for (std::string content : {std::string("not hex\n"), std::string(64, 'a') + "\n"}) {
        SCOPED_TRACE(content);
        TempDir dir;
        std::ofstream(dir.path() / docs::kDefaultAuthorFile) << content;
        auto s = open_store(dir.path());
        EXPECT_NE(crypto::hex_encode(s->default_author()) + "\n", content);
        std::ifstream in(dir.path() / docs::kDefaultAuthorFile);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, crypto::hex_encode(s->default_author()));
    }
}

TEST(Store, InMemoryStoreWritesNothingToDisk) {
    TempDir dir;
    const auto cwd = fs::current_path();
    // A relative path used by mistake would now land in the empty directory, where the is_empty
    // check finds it.
    fs::current_path(dir.path());
    {
        auto s = docs::Store::memory().value();
        auto ns = s->create_namespace().value();
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(s->set(ns, s->default_author(), bytes("k" + std::to_string(i)), h("v"), 1));
        EXPECT_EQ(s->query(ns, {}).value().size(), 50u);
    }
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Every in-memory store makes its own author.
    EXPECT_NE(docs::Store::memory().value()->default_author(), docs::Store::memory().value()->default_author());
}

TEST(Store, AReadOnlyDocumentRefusesLocalWritesUntilWriteAccessArrives) {
    auto s = docs::Store::memory().value();
    Writer w;
    ASSERT_TRUE(s->import_capability(docs::Capability::read(w.id())));
    auto refused = s->set(w.id(), s->default_author(), bytes("k"), h("v"), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, docs::ErrorKind::ReadOnly);
    EXPECT_EQ(to_string(refused.error()), "document is read-only: " + docs::hex_id(w.id()));
    // Entries signed by a writer are still taken.
    EXPECT_EQ(s->insert(w.entry("k", 1)).value(), docs::InsertOutcome::Inserted);

    ASSERT_TRUE(s->import_capability(docs::Capability::write(w.ns.seed())));
    EXPECT_TRUE(s->set(w.id(), s->default_author(), bytes("k"), h("v"), 1).has_value());
    // Read access never takes write access away.
    ASSERT_TRUE(s->import_capability(docs::Capability::read(w.id())));
    EXPECT_EQ(s->capability(w.id()).value().kind(), docs::Capability::Kind::Write);
}

TEST(Store, WritesToUnknownDocumentsOrAuthorsAreRefused) {
    auto s = docs::Store::memory().value();
    Writer w;
    auto unknown_doc = s->insert(w.entry("k", 1));
    ASSERT_FALSE(unknown_doc);
    EXPECT_EQ(unknown_doc.error().kind, docs::ErrorKind::NotFound);
    auto ns = s->create_namespace().value();
    // set has to sign, so an author known by public key alone is not enough.
    auto unknown_author = s->set(ns, key_from(42).public_key(), bytes("k"), h("v"), 1);
    ASSERT_FALSE(unknown_author);
    EXPECT_EQ(unknown_author.error().kind, docs::ErrorKind::AuthorNotFound);
    auto long_key = s->set(ns, s->default_author(), base::Bytes(docs::kMaxKeyLength + 1, 'k'), h("v"), 1);
    ASSERT_FALSE(long_key);
    EXPECT_EQ(long_key.error().kind, docs::ErrorKind::InvalidEntry);
}

TEST(Store, NewerRecordsWinAndOlderOrRepeatedOnesChangeNothing) {
    auto s = docs::Store::memory().value();
    Writer w;
    ASSERT_TRUE(s->import_capability(docs::Capability::write(w.ns.seed())));
    // The four entries share document, author and key, so the timestamp decides: 10 goes in, the
    // identical 10 is Same, 9 is Older, and 11 takes the place of 10, leaving a single row.
    EXPECT_EQ(s->insert(w.entry("k", 10, "a")).value(), docs::InsertOutcome::Inserted);
    EXPECT_EQ(s->insert(w.entry("k", 10, "a")).value(), docs::InsertOutcome::Same);
    EXPECT_EQ(s->insert(w.entry("k", 9, "old")).value(), docs::InsertOutcome::Older);
    EXPECT_EQ(s->insert(w.entry("k", 11, "b")).value(), docs::InsertOutcome::Replaced);
    EXPECT_EQ(s->query(w.id(), {}).value().size(), 1u);

}

TEST(Store, EachLocalWriteReplacesThePreviousOneEvenWithinOneMicrosecond) {
    auto s = docs::Store::memory().value();
    auto ns = s->create_namespace().value();
    std::uint64_t last = 0;
    for (int i = 0; i < 50; ++i) {
        // The loop can run faster than the clock advances, and a record with an equal timestamp
        // would not count as newer. The new timestamp must therefore exceed the stored one even
        // when the clock has not moved.
        auto e = s->set(ns, s->default_author(), bytes("name"), h(std::to_string(i)), 1).value();
        EXPECT_GT(e.entry.record.timestamp, last);
        last = e.entry.record.timestamp;
    }
    auto rows = s->query(ns, {}).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entry.record.content_hash, h("49"));
}

TEST(Store, QueriesFilterByPrefixSortByKeyThenAuthorAndPage) {
    auto s = docs::Store::memory().value();
    Writer a;
    Writer b;
    b.author = key_from(7);
    // Both writers have a row for msg/1, and their order depends on the public keys, so the
    // expected author is worked out here instead of being fixed.
    const bool a_first = a.author.public_key() < b.author.public_key();
    ASSERT_TRUE(s->import_capability(docs::Capability::write(a.ns.seed())));
    // Eight entries, one with empty content. The keys msgs and ms are close neighbours of the
    // prefix msg/ that must stay out of its results.
    for (const auto& e : {a.entry("msg/2", 1), a.entry("msg/1", 1), b.entry("msg/1", 1), a.entry("msgs", 1),
                          a.entry("ms", 1), a.entry("msg/3", 1, ""), a.entry(std::string("\xff\xff", 2), 1),
                          a.entry(std::string("\xff\xff\x01", 3), 1)})
        ASSERT_TRUE(s->insert(e));
    auto q = [&](docs::Query query) { return s->query(a.id(), query).value(); };
    auto prefixed = q({bytes("msg/")});
    EXPECT_EQ(keys_of(prefixed), (std::vector<std::string>{"msg/1", "msg/1", "msg/2"}));
    EXPECT_EQ(prefixed[0].entry.author, a_first ? a.author.public_key() : b.author.public_key());
    auto desc = q({bytes("msg/"), docs::SortDirection::Desc});
    EXPECT_EQ(keys_of(desc), (std::vector<std::string>{"msg/2", "msg/1", "msg/1"}));
    EXPECT_EQ(desc[1].entry.author, a_first ? b.author.public_key() : a.author.public_key());
    // After the direction come limit and offset. The prefix matches msg/1, msg/1, msg/2: limit 1
    // with offset 1 gives the second msg/1, and offset 2 without a limit leaves msg/2.
    EXPECT_EQ(keys_of(q({bytes("msg/"), docs::SortDirection::Asc, 1, 1})), (std::vector<std::string>{"msg/1"}));
    EXPECT_EQ(keys_of(q({bytes("msg/"), docs::SortDirection::Asc, std::nullopt, 2})),
              (std::vector<std::string>{"msg/2"}));
    // The empty entry only when asked for.
    EXPECT_EQ(q({bytes("msg/"), docs::SortDirection::Asc, std::nullopt, 0, true}).size(), 4u);
    EXPECT_EQ(q({}).size(), 7u);
    // Adding one to the last byte gives the end of a prefix range, except for a prefix of 0xff
    // bytes, which has no such end. Both keys that start with it must still be found.
    EXPECT_EQ(q({bytes("\xff\xff")}).size(), 2u);
    EXPECT_EQ(q({bytes("zz")}).size(), 0u);
}

TEST(Store, TheStoresReconciliationViewMatchesAnInMemoryOne) {
    auto s = docs::Store::memory().value();
    Writer w;
    ASSERT_TRUE(s->import_capability(docs::Capability::write(w.ns.seed())));
    docs::MemoryReplica mem;
    auto replica = s->replica(w.id());
    for (int i = 0; i < 300; ++i) {
        auto e = w.entry("k" + std::to_string(i), 5);
        ASSERT_TRUE(replica->insert(e));
        ASSERT_TRUE(mem.insert(e));
    }
    docs::Range r{docs::Bound::of(std::vector<std::uint8_t>{0x40}), docs::Bound::of(std::vector<std::uint8_t>{0xc0, 0x10})};
    EXPECT_EQ(replica->fingerprint(docs::Range::all()).value(), mem.fingerprint(docs::Range::all()).value());
    EXPECT_EQ(replica->fingerprint(r).value(), mem.fingerprint(r).value());
    EXPECT_EQ(replica->split(r, 7).value(), mem.split(r, 7).value());
    EXPECT_EQ(replica->entries(r, 1000).value(), mem.entries(r, 1000).value());
    EXPECT_EQ(replica->entries(r, 3).value(), mem.entries(r, 3).value());

    // A store and a memory replica reconcile to the same set.
    docs::MemoryReplica other;
    // The memory replica holds k200 to k499 at time 6, the store k0 to k299 at time 5. The 100
    // shared keys count once, giving 300 + 300 - 100 = 500. The newer time has to win on both
    // sides, which the equal fingerprints show and a count would not.
    for (int i = 200; i < 500; ++i) ASSERT_TRUE(other.insert(w.entry("k" + std::to_string(i), 6)));
    drive(*replica, other, w.id());
    EXPECT_EQ(s->query(w.id(), {}).value().size(), 500u);
    EXPECT_EQ(replica->fingerprint(docs::Range::all()).value(), other.fingerprint(docs::Range::all()).value());
}

TEST(Store, ATransactionThatFailsLeavesNothingBehind) {
    auto s = docs::Store::memory().value();
    Writer w;
    ASSERT_TRUE(s->import_capability(docs::Capability::write(w.ns.seed())));
    auto replica = s->replica(w.id());
    const auto before = replica->fingerprint(docs::Range::all()).value();
    auto r = s->transaction([&]() -> docs::Result<void> {
        if (auto ok = replica->insert(w.entry("a", 1)); !ok) return tl::unexpected(ok.error());
        // The index of the half-written state must not outlive the rollback.
        (void)replica->fingerprint(docs::Range::all());
        // Returning an error is what makes the transaction roll back; the insert before it had
        // succeeded.
        return docs::fail(docs::ErrorKind::Protocol, "peer went wrong");
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(s->query(w.id(), {}).value().empty());
    EXPECT_EQ(replica->fingerprint(docs::Range::all()).value(), before);
}
