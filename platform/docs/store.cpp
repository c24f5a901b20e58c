/*
 * Keeps documents, authors and signed entries in one SQLite database and answers lookups, prefix
 * queries and hash-range reads over them. Opening a store connects, refuses a newer schema,
 * creates the tables and settles the default author before the object is handed out. A local write
 * goes through set(), which signs inside a transaction and passes the entry to insert(); entries
 * arriving through the StoreReplica view reach insert() directly, and there the newer record wins.
 * The methods share one connection, a cache of prepared statements and a per-document hash index
 * in memory, which insert() drops and the next fingerprint, split or hash listing rebuilds.
 */
#include "platform/docs/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/try.h"

namespace docs {

namespace {

// Written to the database's user_version by init(), which refuses a file whose number is higher.
constexpr int kSchemaVersion = 1;

// A NULL secret in namespaces marks a document held with read access only. The primary key of
// entries allows one row per document, key and author, and its order serves query(); the second
// index serves the lookups and ranges by entry_hash. No foreign key ties entries to namespaces, so
// insert() checks that the document exists.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS authors (
    id BLOB PRIMARY KEY,
    secret BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS namespaces (
    id BLOB PRIMARY KEY,
    secret BLOB
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entries (
    namespace BLOB NOT NULL,
    key BLOB NOT NULL,
    author BLOB NOT NULL,
    content_hash BLOB NOT NULL,
    content_len INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    namespace_sig BLOB NOT NULL,
    author_sig BLOB NOT NULL,
    entry_hash BLOB NOT NULL,
    PRIMARY KEY (namespace, key, author)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS entries_by_hash ON entries (namespace, entry_hash);
)sql";

// The order is a contract: read_entry_row() reads these by position 0 to 7, and insert() binds
// them as ?1 to ?8 with entry_hash after them as ?9. Change all three together.
constexpr const char* kEntryColumns =
    "namespace, key, author, content_hash, content_len, timestamp, namespace_sig, author_sig";

Error io_error(std::string_view what, int err) { return Error{ErrorKind::Io, fmt::format("{}: {}", what, std::strerror(err))}; }

// Resets a statement on every way out of a scope.
struct Reset {
    // Borrowed from the statement cache, so the guard resets the statement but does not finalize
    // it.
    sqlite3_stmt* s;
    ~Reset() {
        // A SELECT left standing on a row would keep its read transaction open, and a cached
        // statement can't take new bindings until it is reset. Return values are built before this
        // destructor runs, so error texts and copied columns are taken first.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

// SQLite treats a null data pointer as NULL, which would break the NOT NULL key column and make
// "key = ?" match nothing, so an empty view gets a real address. SQLITE_TRANSIENT has SQLite copy
// the bytes during the call, which lets callers pass temporaries such as a freshly computed hash.
void bind_blob(sqlite3_stmt* s, int i, base::ByteView b) {
    // An empty blob binds as a zero-length blob, not NULL.
    static const std::uint8_t kNothing = 0;
    sqlite3_bind_blob(s, i, b.empty() ? &kNothing : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

// SQLite integers are signed 64-bit, so the bits are kept and read_entry_row() casts them back:
// 2^64 - 1 is stored as -1 and returns as 2^64 - 1.
void bind_u64(sqlite3_stmt* s, int i, std::uint64_t v) { sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v)); }

// The view points into SQLite's memory and ends with the next step or reset of the statement, so
// callers copy it at once. SQLite gives a null pointer for both NULL and a zero-length blob; both
// become an empty view here.
base::ByteView column_blob(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
    const int n = sqlite3_column_bytes(s, i);
    return {p, p ? static_cast<std::size_t>(n) : 0};
}

// Copies a column only when it has exactly N bytes. A NULL or a wrong length returns false and
// leaves `out` untouched, so a damaged row is noticed instead of being padded or cut.
template <std::size_t N>
bool column_array(sqlite3_stmt* s, int i, std::array<std::uint8_t, N>& out) {
    auto b = column_blob(s, i);
    if (b.size() != N) return false;
    std::copy(b.begin(), b.end(), out.begin());
    return true;
}

// The columns of kEntryColumns, from position 0.
std::optional<SignedEntry> read_entry_row(sqlite3_stmt* s) {
    SignedEntry e;
    if (!column_array(s, 0, e.entry.namespace_id)) return std::nullopt;
    // Keys vary in length and may be empty, so this column has no size to check, unlike the
    // fixed-size ones around it.
    auto key = column_blob(s, 1);
    e.entry.key.assign(key.begin(), key.end());
    if (!column_array(s, 2, e.entry.author) || !column_array(s, 3, e.entry.record.content_hash)) return std::nullopt;
    e.entry.record.content_len = static_cast<std::uint64_t>(sqlite3_column_int64(s, 4));
    e.entry.record.timestamp = static_cast<std::uint64_t>(sqlite3_column_int64(s, 5));
    if (!column_array(s, 6, e.namespace_signature) || !column_array(s, 7, e.author_signature)) return std::nullopt;
    return e;
}

// The smallest byte string above every string that starts with `prefix`; nothing when there is
// none (the prefix is empty or all 0xff).
std::optional<base::Bytes> prefix_successor(base::ByteView prefix) {
    // Trailing 0xff bytes can't be raised, so they are dropped and the last remaining byte goes up
    // by one: 61 62 becomes 61 63, and 61 ff becomes 62. With nothing left, a lower bound alone is
    // enough, since any string at or above ff ff must itself start with ff ff.
    base::Bytes s(prefix.begin(), prefix.end());
    while (!s.empty() && s.back() == 0xff) s.pop_back();
    if (s.empty()) return std::nullopt;
    ++s.back();
    return s;
}

// Writes `text` to `path` through a temporary file created exclusively, readable by the owner only.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
    // The temporary name lies in the same directory as the target because rename() can't cross
    // file systems. A leftover from an interrupted run is unlinked first, as O_EXCL would
    // otherwise fail on it.
    auto tmp = path;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(io_error(fmt::format("create {}", tmp.string()), errno));
    std::size_t done = 0;
    // write() may take only part of the text or be interrupted by a signal, so the loop goes on
    // from `done` until all of it is written.
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before the cleanup calls, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return tl::unexpected(io_error(fmt::format("write {}", tmp.string()), err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that the final name doesn't come to point at a
    // file whose content had not reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return tl::unexpected(io_error(fmt::format("write {}", tmp.string()), err));
    }
    // rename() replaces an existing target in one step: a reader sees either the old file or the
    // complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return tl::unexpected(io_error(fmt::format("rename {}", path.string()), err));
    }
    return {};
}

// The author id named by the default-author file, if it holds one.
std::optional<AuthorId> read_author_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A failed file_size() returns the largest possible value, so an error counts as too large and
    // ends here as well. A 32-byte id in hex takes 64 characters, well under the limit.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > 256) return std::nullopt;
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Text that doesn't decode to 32 bytes counts as no id, and load_default_author() then makes a
    // new author.
    auto id = crypto::hex_decode_array<32>(text);
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace

// ---- the reconciliation view --------------------------------------------------------------------

class StoreReplica final : public ReplicaView {
public:
    StoreReplica(Store& s, const NamespaceId& ns) : s_(s), ns_(ns) {}

    // A default-constructed status means success and index() writes to it only on failure, so it
    // has to be checked before the returned reference is used. split() and hashes() follow the
    // same pattern.
    Result<Fingerprint> fingerprint(const Range& r) override {
        Result<void> status;
        const auto& idx = s_.index(ns_, status);
        if (!status) return tl::unexpected(status.error());
        return idx.fingerprint(r);
    }
    Result<std::vector<Bound>> split(const Range& r, std::size_t parts) override {
        Result<void> status;
        const auto& idx = s_.index(ns_, status);
        if (!status) return tl::unexpected(status.error());
        return idx.split(r, parts);
    }
    Result<std::vector<SignedEntry>> entries(const Range& r, std::size_t limit) override {
        return s_.entries_in(ns_, r, limit);
    }
    Result<std::vector<base::Hash32>> hashes(const Range& r, std::size_t limit) override {
        Result<void> status;
        const auto& idx = s_.index(ns_, status);
        if (!status) return tl::unexpected(status.error());
        return idx.hashes(r, limit);
    }
    Result<bool> has(const base::Hash32& h) override {
        // Looked up in the database: inserts between lookups would rebuild the whole index each time.
        return s_.has_entry(ns_, h);
    }
    Result<std::vector<SignedEntry>> entries_by_hash(const std::vector<base::Hash32>& hs) override {
        return s_.entries_by_hash(ns_, hs);
    }
    Result<InsertOutcome> insert(const SignedEntry& e) override {
        // Store::insert() accepts an entry for any document it knows. This check keeps a view
        // bound to one document from writing into another one of the same store.
        if (e.entry.namespace_id != ns_) return fail(ErrorKind::InvalidEntry, "entry of another document");
        return s_.insert(e);
    }

private:
    Store& s_;
    NamespaceId ns_;
};

// ---- Store --------------------------------------------------------------------------------------

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& dir) {
    std::unique_ptr<Store> s(new Store());
    KELU_TRY(s->init(dir));
    return s;
}

// Passing no directory makes init() use ":memory:" and skip the WAL setup and the author file.
Result<std::unique_ptr<Store>> Store::memory() {
    std::unique_ptr<Store> s(new Store());
    KELU_TRY(s->init(std::nullopt));
    return s;
}

// Statements are finalized before the connection, since sqlite3_close_v2() keeps a connection
// alive while statements remain on it. It also runs after a failed init(), when db_ may still be
// null.
Store::~Store() {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
}

Error Store::db_error(std::string_view what) const {
    return Error{ErrorKind::Database, fmt::format("{}: {}", what, db_ ? sqlite3_errmsg(db_) : "no database")};
}

Result<void> Store::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e{ErrorKind::Database, msg ? msg : "statement failed"};
        sqlite3_free(msg);
        return tl::unexpected(std::move(e));
    }
    return {};
}

// Prepares each SQL text once and keeps it under that text until the store is destroyed. Callers
// therefore bind values instead of writing them into the SQL, and hold a Reset while they use the
// result. One statement is shared by all users of the same text, so it must be reset before
// another call uses it.
Result<sqlite3_stmt*> Store::statement(const std::string& sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK)
        return tl::unexpected(db_error("prepare"));
    statements_.emplace(sql, st);
    return st;
}

Result<void> Store::init(const std::optional<std::filesystem::path>& dir) {
    std::string path = ":memory:";
    if (dir) {
        // This step only makes sure the file exists with the right mode; without O_TRUNC the
        // content of an existing database is left alone. O_NOFOLLOW refuses a symbolic link at
        // this name.
        const auto file = *dir / kDatabaseFile;
        // Created owner-only before SQLite opens it; its WAL and shared-memory files take its mode.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return tl::unexpected(io_error(fmt::format("open {}", file.string()), errno));
        ::close(fd);
        path = file.string();
    }
    // SQLite usually returns a handle even when opening fails, so db_error() can read the reason
    // from it and the destructor closes it. NOMUTEX drops SQLite's own locking of the connection,
    // which relies on one thread using the store.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        return tl::unexpected(db_error("open " + path));
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    if (dir) KELU_TRY(exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
    KELU_TRY(exec("PRAGMA temp_store=MEMORY;"));
    {
        // A new database reports version 0, which passes, gets its tables below and is then marked
        // 1. The check comes before the schema statements so that tables of a newer layout are not
        // touched, and the inner scope resets the statement before they run.
        auto st = KELU_TRY(statement("PRAGMA user_version"));
        Reset reset{st};
        if (sqlite3_step(st) != SQLITE_ROW) return tl::unexpected(db_error("read schema version"));
        const int version = sqlite3_column_int(st, 0);
        if (version > kSchemaVersion)
            return fail(ErrorKind::Database, fmt::format("database schema {} is newer than this program's {}", version,
                                                         kSchemaVersion));
    }
    KELU_TRY(exec(kSchema));
    KELU_TRY(exec(fmt::format("PRAGMA user_version={}", kSchemaVersion).c_str()));
    return load_default_author(dir);
}

Result<AuthorId> Store::create_author() {
    auto key = crypto::SigningKey::generate();
    auto st = KELU_TRY(statement("INSERT INTO authors (id, secret) VALUES (?1, ?2)"));
    Reset reset{st};
    bind_blob(st, 1, key.public_key());
    // Only the seed is stored; author_key() derives the whole key pair from it again.
    bind_blob(st, 2, key.seed().view());
    if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(db_error("store author"));
    return key.public_key();
}

// Separates three results: an empty optional for an unknown author, an error for a failed read or
// a damaged row, and otherwise the key.
Result<std::optional<crypto::SigningKey>> Store::author_key(const AuthorId& id) {
    auto st = KELU_TRY(statement("SELECT secret FROM authors WHERE id = ?1"));
    Reset reset{st};
    bind_blob(st, 1, id);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return std::optional<crypto::SigningKey>();
    if (rc != SQLITE_ROW) return tl::unexpected(db_error("read author"));
    crypto::Seed seed;
    auto b = column_blob(st, 0);
    if (b.size() != seed.size()) return fail(ErrorKind::Database, "stored author key of the wrong size");
    std::copy(b.begin(), b.end(), seed.data());
    crypto::SigningKey key(seed);
    // Deriving the public key again catches a changed seed here, before it could sign entries
    // under an id it doesn't belong to.
    if (key.public_key() != id) return fail(ErrorKind::Database, "stored author key does not match its id");
    return std::optional<crypto::SigningKey>(std::move(key));
}

Result<void> Store::load_default_author(const std::optional<std::filesystem::path>& dir) {
    if (dir) {
        const auto file = *dir / kDefaultAuthorFile;
        if (auto id = read_author_file(file)) {
            // An unknown id falls through to a new author, but a database error or a damaged key
            // is returned and makes opening fail, instead of quietly replacing the author.
            auto key = KELU_TRY(author_key(*id));
            if (key) {
                default_author_ = *id;
                return {};
            }
        }
        // No usable file (first start, or its author is not in this database): a new author.
        default_author_ = KELU_TRY(create_author());
        // The author is already in the database at this point, so the file doesn't name a key that
        // was not stored. If writing the file fails, opening the store fails too.
        return write_private_file(file, crypto::hex_encode(default_author_) + "\n");
    }
    default_author_ = KELU_TRY(create_author());
    return {};
}

Result<void> Store::transaction(const std::function<Result<void>()>& fn) {
    // A nested call joins the transaction already open, without a savepoint. If it fails, its
    // changes are undone only when the outer `fn` returns an error as well.
    if (tx_depth_ > 0) return fn();
    // IMMEDIATE takes the write lock at the start, so no other connection can write between what
    // `fn` reads and what it then stores.
    KELU_TRY(exec("BEGIN IMMEDIATE"));
    ++tx_depth_;
    auto r = fn();
    --tx_depth_;
    if (!r) {
        (void)exec("ROLLBACK");
        // A rolled back insert may have dropped an index that still matches; a stale one may not stay.
        indexes_.clear();
        return r;
    }
    if (auto c = exec("COMMIT"); !c) {
        (void)exec("ROLLBACK");
        // Indexes built inside `fn` may contain rows that the failed commit didn't keep.
        indexes_.clear();
        return c;
    }
    return {};
}

Result<NamespaceId> Store::create_namespace() {
    auto key = crypto::SigningKey::generate();
    // The document id is the public key of the new pair, and keeping its seed is what gives write
    // access.
    KELU_TRY(import_capability(Capability::write(key.seed())));
    return key.public_key();
}

Result<void> Store::import_capability(const Capability& cap) {
    const auto id = cap.id();
    if (cap.kind() == Capability::Kind::Write) {
        auto st = KELU_TRY(statement("INSERT INTO namespaces (id, secret) VALUES (?1, ?2) "
                                     "ON CONFLICT (id) DO UPDATE SET secret = excluded.secret"));
        Reset reset{st};
        bind_blob(st, 1, id);
        bind_blob(st, 2, cap.secret()->view());
        if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(db_error("store document"));
        return {};
    }
    // DO NOTHING leaves an existing row as it is, so importing a read capability for a document
    // held with write access doesn't erase its secret.
    auto st = KELU_TRY(statement("INSERT INTO namespaces (id, secret) VALUES (?1, NULL) ON CONFLICT (id) DO NOTHING"));
    Reset reset{st};
    bind_blob(st, 1, id);
    if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(db_error("store document"));
    return {};
}

Result<Capability> Store::capability(const NamespaceId& ns) {
    auto st = KELU_TRY(statement("SELECT secret FROM namespaces WHERE id = ?1"));
    Reset reset{st};
    bind_blob(st, 1, ns);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return fail(ErrorKind::NotFound, hex_id(ns));
    if (rc != SQLITE_ROW) return tl::unexpected(db_error("read document"));
    // Tested by column type, because column_blob() would return an empty view for NULL and the
    // size check below would report a damaged key.
    if (sqlite3_column_type(st, 0) == SQLITE_NULL) return Capability::read(ns);
    crypto::Seed seed;
    auto b = column_blob(st, 0);
    if (b.size() != seed.size()) return fail(ErrorKind::Database, "stored document key of the wrong size");
    std::copy(b.begin(), b.end(), seed.data());
    auto cap = Capability::write(seed);
    if (cap.id() != ns) return fail(ErrorKind::Database, "stored document key does not match its id");
    return cap;
}

Result<bool> Store::has_namespace(const NamespaceId& ns) {
    auto st = KELU_TRY(statement("SELECT 1 FROM namespaces WHERE id = ?1"));
    Reset reset{st};
    bind_blob(st, 1, ns);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(db_error("read document"));
}

// The three values form the full primary key, so at most one row matches; no row gives an empty
// optional and not an error.
Result<std::optional<SignedEntry>> Store::get(const NamespaceId& ns, const AuthorId& author, base::ByteView key) {
    auto st = KELU_TRY(statement(fmt::format("SELECT {} FROM entries WHERE namespace = ?1 AND key = ?2 AND author = ?3",
                                             kEntryColumns)));
    Reset reset{st};
    bind_blob(st, 1, ns);
    bind_blob(st, 2, key);
    bind_blob(st, 3, author);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return std::optional<SignedEntry>();
    if (rc != SQLITE_ROW) return tl::unexpected(db_error("read entry"));
    auto e = read_entry_row(st);
    if (!e) return fail(ErrorKind::Database, "corrupt entry row");
    return e;
}

// Compares the entry with the stored one of the same document, author and key. Same and Older
// return before anything is written, so the index stays in place; otherwise the row is written and
// the outcome tells a first insert from a replacement. Signatures are not checked here, so callers
// must have verified the entry.
Result<InsertOutcome> Store::insert(const SignedEntry& e) {
    if (!KELU_TRY(has_namespace(e.entry.namespace_id))) return fail(ErrorKind::NotFound, hex_id(e.entry.namespace_id));
    auto existing = KELU_TRY(get(e.entry.namespace_id, e.entry.author, e.entry.key));
    InsertOutcome outcome = InsertOutcome::Inserted;
    if (existing) {
        // Only the records are compared: an equal record with different signatures leaves the
        // stored row unchanged.
        if (existing->entry.record == e.entry.record) return InsertOutcome::Same;
        if (!is_newer(e.entry.record, existing->entry.record)) return InsertOutcome::Older;
        outcome = InsertOutcome::Replaced;
    }
    // OR REPLACE removes the old row with the same primary key, so its former entry_hash
    // disappears from the hash lookups together with it.
    auto st = KELU_TRY(statement(fmt::format("INSERT OR REPLACE INTO entries ({}, entry_hash) "
                                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                             kEntryColumns)));
    Reset reset{st};
    bind_blob(st, 1, e.entry.namespace_id);
    bind_blob(st, 2, e.entry.key);
    bind_blob(st, 3, e.entry.author);
    bind_blob(st, 4, e.entry.record.content_hash);
    bind_u64(st, 5, e.entry.record.content_len);
    bind_u64(st, 6, e.entry.record.timestamp);
    bind_blob(st, 7, e.namespace_signature);
    bind_blob(st, 8, e.author_signature);
    bind_blob(st, 9, entry_hash(e.entry));
    if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(db_error("store entry"));
    // The document's set of entry hashes has changed. Erasing is enough, as index() rebuilds from
    // the table when next asked, so a run of inserts costs no rebuilds in between.
    indexes_.erase(e.entry.namespace_id);
    return outcome;
}

// Makes the same checks in the same order as set(), apart from the key length, since it is given
// no key.
Result<void> Store::check_writable(const NamespaceId& ns, const AuthorId& author) {
    const auto cap = KELU_TRY(capability(ns));
    if (cap.kind() != Capability::Kind::Write) return fail(ErrorKind::ReadOnly, hex_id(ns));
    if (!KELU_TRY(author_key(author))) return fail(ErrorKind::AuthorNotFound, hex_id(author));
    return {};
}

Result<SignedEntry> Store::set(const NamespaceId& ns, const AuthorId& author, base::Bytes key,
                               const base::Hash32& content_hash, std::uint64_t content_len) {
    if (key.size() > kMaxKeyLength)
        return fail(ErrorKind::InvalidEntry, fmt::format("key of {} bytes is longer than {}", key.size(), kMaxKeyLength));
    const auto cap = KELU_TRY(capability(ns));
    if (cap.kind() != Capability::Kind::Write) return fail(ErrorKind::ReadOnly, hex_id(ns));
    auto signer = KELU_TRY(author_key(author));
    if (!signer) return fail(ErrorKind::AuthorNotFound, hex_id(author));
    SignedEntry signed_entry;
    // Reading the old record, choosing the timestamp and inserting share one transaction, so
    // another connection can't store a newer record in between. The clock is read inside it, after
    // any wait for the write lock.
    Result<void> done = transaction([&]() -> Result<void> {
        std::uint64_t ts = now_micros();
        auto existing = KELU_TRY(get(ns, author, key));
        // The new value must win over the one it replaces even when the clock went back.
        if (existing && existing->entry.record.timestamp >= ts) ts = existing->entry.record.timestamp + 1;
        // `key` is moved out of the parameter here, so the lookup above has to come first and the
        // lambda can run only once.
        Entry e{ns, author, std::move(key), Record{content_hash, content_len, ts}};
        signed_entry = sign_entry(std::move(e), crypto::SigningKey(*cap.secret()), *signer);
        auto outcome = KELU_TRY(insert(signed_entry));
        // Returning an error here rolls the transaction back, so the caller doesn't get a signed
        // entry that the store did not keep.
        if (!stored(outcome)) return fail(ErrorKind::Database, "local write was not stored");
        return {};
    });
    if (!done) return tl::unexpected(done.error());
    return signed_entry;
}

// The caller binds the values and holds the Reset; this steps to the end. One unreadable row fails
// the whole read instead of being left out.
Result<std::vector<SignedEntry>> Store::collect_entries(sqlite3_stmt* st, std::string_view what) {
    std::vector<SignedEntry> out;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return tl::unexpected(db_error(what));
        auto e = read_entry_row(st);
        if (!e) return fail(ErrorKind::Database, "corrupt entry row");
        out.push_back(std::move(*e));
    }
}

Result<std::vector<base::Hash32>> Store::collect_hashes(sqlite3_stmt* st, std::string_view what) {
    std::vector<base::Hash32> out;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) return out;
        base::Hash32 h{};
        if (rc != SQLITE_ROW || !column_array(st, 0, h)) return tl::unexpected(db_error(what));
        out.push_back(h);
    }
}

// Turns a key prefix into the half-open range from the prefix up to its successor, which the
// primary key can scan in order. Prefix, upper bound, empty filter and direction give at most 12
// different SQL texts, so the statement cache stays small.
Result<std::vector<SignedEntry>> Store::query(const NamespaceId& ns, const Query& q) {
    const auto upper = prefix_successor(q.key_prefix);
    const char* dir = q.direction == SortDirection::Asc ? "ASC" : "DESC";
    std::string sql = fmt::format("SELECT {} FROM entries WHERE namespace = ?1", kEntryColumns);
    // The parameters are numbered explicitly, so leaving out ?2 or ?3 doesn't shift the positions
    // of ?4 and ?5.
    if (!q.key_prefix.empty()) sql += " AND key >= ?2";
    if (upper) sql += " AND key < ?3";
    if (!q.include_empty) sql += " AND content_len > 0";
    // The direction applies to both columns, which makes descending the exact reverse of ascending
    // and gives rows with equal keys a fixed order for paging by offset.
    sql += fmt::format(" ORDER BY key {0}, author {0} LIMIT ?4 OFFSET ?5", dir);
    auto st = KELU_TRY(statement(sql));
    Reset reset{st};
    bind_blob(st, 1, ns);
    if (!q.key_prefix.empty()) bind_blob(st, 2, q.key_prefix);
    if (upper) bind_blob(st, 3, *upper);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max());
    // A negative LIMIT means no limit in SQLite, hence -1 when none is set. Clamping to 2^63 - 1
    // keeps a huge value from turning negative in the cast, while a limit of 0 returns no rows.
    sqlite3_bind_int64(st, 4, q.limit ? static_cast<sqlite3_int64>(std::min(*q.limit, kMax)) : -1);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(std::min(q.offset, kMax)));
    return collect_entries(st, "query entries");
}

Result<std::vector<base::Hash32>> Store::content_hashes(const NamespaceId& ns) {
    auto st = KELU_TRY(statement("SELECT DISTINCT content_hash FROM entries WHERE namespace = ?1 AND content_len > 0"));
    Reset reset{st};
    bind_blob(st, 1, ns);
    return collect_hashes(st, "read content hashes");
}

// Reads the entries whose hash lies in the half-open range from `lo` up to but not including `hi`;
// without `hi` it runs to the top. Rows come in hash order, so a limit that cuts the result keeps
// the lowest hashes.
Result<std::vector<SignedEntry>> Store::entries_in(const NamespaceId& ns, const Range& r, std::size_t limit) {
    std::string sql = fmt::format("SELECT {} FROM entries WHERE namespace = ?1 AND entry_hash >= ?2", kEntryColumns);
    if (r.hi) sql += " AND entry_hash < ?3";
    sql += " ORDER BY entry_hash LIMIT ?4";
    auto st = KELU_TRY(statement(sql));
    Reset reset{st};
    bind_blob(st, 1, ns);
    bind_blob(st, 2, r.lo.view());
    if (r.hi) bind_blob(st, 3, r.hi->view());
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(std::min<std::size_t>(limit, 1u << 30)));
    return collect_entries(st, "read entries");
}

Result<std::vector<SignedEntry>> Store::entries_by_hash(const NamespaceId& ns, const std::vector<base::Hash32>& hs) {
    auto st = KELU_TRY(statement(fmt::format("SELECT {} FROM entries WHERE namespace = ?1 AND entry_hash = ?2",
                                             kEntryColumns)));
    std::vector<SignedEntry> out;
    for (const auto& h : hs) {
        // Inside the loop on purpose: the same statement serves each hash and must be reset before
        // it can be bound again.
        Reset reset{st};
        bind_blob(st, 1, ns);
        bind_blob(st, 2, h);
        const int rc = sqlite3_step(st);
        // An unknown hash is skipped, so the result can be shorter than the request and callers
        // can't pair the two by position.
        if (rc == SQLITE_DONE) continue;
        if (rc != SQLITE_ROW) return tl::unexpected(db_error("read entry"));
        auto e = read_entry_row(st);
        if (!e) return fail(ErrorKind::Database, "corrupt entry row");
        out.push_back(std::move(*e));
    }
    return out;
}

Result<bool> Store::has_entry(const NamespaceId& ns, const base::Hash32& entry_hash) {
    auto st = KELU_TRY(statement("SELECT 1 FROM entries WHERE namespace = ?1 AND entry_hash = ?2"));
    Reset reset{st};
    bind_blob(st, 1, ns);
    bind_blob(st, 2, entry_hash);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(db_error("read entry"));
}

// Returns the cached index or builds it from the document's hashes in ascending order. The
// reference lasts until insert() changes the document or a failed transaction clears the cache, so
// it should not be kept across writes. On failure `status` is set and a shared empty index is
// returned; it isn't cached, so the next call tries again.
const HashIndex& Store::index(const NamespaceId& ns, Result<void>& status) {
    static const HashIndex kEmpty;
    if (auto it = indexes_.find(ns); it != indexes_.end()) return it->second;
    auto st = statement("SELECT entry_hash FROM entries WHERE namespace = ?1 ORDER BY entry_hash");
    if (!st) {
        status = tl::unexpected(st.error());
        return kEmpty;
    }
    Reset reset{*st};
    bind_blob(*st, 1, ns);
    auto hashes = collect_hashes(*st, "read entry hashes");
    if (!hashes) {
        status = tl::unexpected(hashes.error());
        return kEmpty;
    }
    // A document without entries gets an empty index cached as well, which its first stored entry
    // drops.
    return indexes_.emplace(ns, HashIndex(std::move(*hashes))).first->second;
}

// Doesn't check that the document exists; for an unknown one, reads find no entries and insert()
// reports NotFound.
std::unique_ptr<ReplicaView> Store::replica(const NamespaceId& ns) { return std::make_unique<StoreReplica>(*this, ns); }

}  // namespace docs
