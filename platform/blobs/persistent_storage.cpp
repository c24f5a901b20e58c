// The persistent backend: SQLite (WAL) for the index and small values, one file per large value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/base/try.h"
#include "platform/blobs/storage.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"

namespace blobs::storage {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "blobs::store";
constexpr int kSchemaVersion = 1;

std::string sys_text(int err) { return std::system_category().message(err); }

// Takes the errno value as an argument, so the formatting done here cannot overwrite it.
tl::unexpected<Error> io_fail(std::string_view what, const fs::path& p, int err) {
    return fail(ErrorKind::Io, fmt::format("{} {}: {}", what, p.string(), sys_text(err)));
}

// Sole owner of a file descriptor, with -1 meaning none. Moving hands the descriptor over and
// leaves -1 behind, so it is closed once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes and reports the error of close (which may carry a failed write-back).
    int close() {
        // The member becomes -1 before the result is known, so the destructor does not close the
        // same number again even when close reports an error.
        int r = ::close(std::exchange(fd_, -1));
        return r == 0 ? 0 : errno;
    }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// Creates `dir` (mode 0700) when missing; an existing directory is fine, anything else is an error.
Result<void> ensure_dir(const fs::path& dir) {
    // Creating first and looking at the error afterwards leaves no gap between a check and the
    // creation. Only the last path component is made; the parent must exist.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return io_fail("create directory", dir, errno);
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(dir.c_str(), &st) != 0) return io_fail("stat", dir, errno);
    if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Io, fmt::format("{} is not a directory", dir.string()));
    return {};
}

Result<void> write_all(int fd, base::ByteView data, const fs::path& p) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail("write", p, errno);
        }
        // write may take fewer bytes than asked: if 100 are offered and 60 taken, the next round
        // offers the 40 from position 60.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> pread_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset, const fs::path& p) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return io_fail("read", p, errno);
        }
        // End of file before n bytes arrived is an error, so success means the buffer is
        // completely filled.
        if (r == 0) return fail(ErrorKind::Io, fmt::format("read {}: file ended early", p.string()));
        done += static_cast<std::size_t>(r);
    }
    return {};
}

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Resets a prepared statement when a use of it ends.
class Use {
public:
    explicit Use(const Stmt& s) : s_(s.get()) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        // A statement left on a row keeps its read transaction open, which would hold back WAL
        // checkpoints, and it must be reset before it is bound again.
        sqlite3_reset(s_);
        // Values bound with SQLITE_STATIC point into the caller's memory, so the pointers are
        // cleared before that memory can go away.
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

// A value exists here when it has a row in the blobs table. Up to kInlineMax bytes sit in the row
// itself; a larger value is a file in the data folder named by its hash. Files are written in the
// temporary folder, flushed and renamed before their row is inserted, so an interruption can leave
// a file without a row, which reconcile() removes at the next open. There is no locking, so calls
// must not overlap.
class PersistentBackend final : public Backend {
public:
    static Result<std::unique_ptr<Backend>> open(const fs::path& root);

    ~PersistentBackend() override {
        while (!partials_.empty()) drop_partial(partials_.begin()->first);
    }

    Result<void> put(const base::Hash32& hash, base::ByteView data) override;
    Result<std::optional<std::uint64_t>> size(const base::Hash32& hash) override;
    Result<base::Bytes> read(const base::Hash32& hash, std::uint64_t offset, std::uint64_t max) override;
    Result<PartialId> begin_partial() override;
    Result<void> append_partial(PartialId id, base::ByteView piece) override;
    Result<void> finish_partial(PartialId id, const base::Hash32& hash) override;
    void drop_partial(PartialId id) override;

private:
    // A value being written in the temporary folder.
    struct Partial {
        // Open for writing only; move_into_place() closes it before the rename.
        Fd fd;
        fs::path path;
        // Bytes appended so far, raised only after the whole piece is written.
        std::uint64_t size = 0;
    };

    struct Row {
        std::uint64_t size = 0;
        bool in_file = false;
    };

    // Reads the connection's latest error, so call it before another SQLite call replaces that
    // message.
    tl::unexpected<Error> db_fail(std::string_view what) const {
        return fail(ErrorKind::Database, fmt::format("{}: {}", what, sqlite3_errmsg(db_.get())));
    }
    Result<void> exec(const char* sql);
    Result<Stmt> prepare(const char* sql);
    Result<void> open_db(const fs::path& file);
    Result<void> reconcile();
    // The row of `hash`; with `data`, also fills the inline value.
    Result<std::optional<Row>> find(const base::Hash32& hash, base::Bytes* data, std::uint64_t offset,
                                    std::uint64_t max);
    // Records a value; `data` is the value when inline, unused otherwise.
    Result<void> insert(const base::Hash32& hash, std::uint64_t size, bool in_file, base::ByteView data);
    // Flushes a complete partial value and renames it into the data folder.
    Result<void> move_into_place(Partial& p, const base::Hash32& hash);
    fs::path data_path(const base::Hash32& hash) const { return data_dir_ / crypto::hex_encode(hash); }

    fs::path data_dir_, temp_dir_;
    // Kept open so that move_into_place() can fsync the folder after each rename.
    Fd data_dir_fd_;
    std::map<PartialId, Partial> partials_;
    PartialId next_partial_ = 1;
    Db db_;
    // Declared after db_: finalized first.
    Stmt find_, insert_;
};

Result<void> PersistentBackend::exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        // SQLite allocated msg, so it is copied here and then released with sqlite3_free, which
        // accepts null.
        std::string text = msg ? msg : sqlite3_errmsg(db_.get());
        sqlite3_free(msg);
        return fail(ErrorKind::Database, text);
    }
    return {};
}

Result<Stmt> PersistentBackend::prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        return db_fail("prepare");
    return Stmt(s);
}

Result<void> PersistentBackend::open_db(const fs::path& file) {
    // Made here so that it is private from the start; SQLite gives its WAL and shared-memory
    // files the database file's mode.
    Fd f(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!f) return io_fail("open", file, errno);
    // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX locks
    // the process holds on it, which would include SQLite's own.
    f.reset();
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's locking of the connection, so two threads must never use it at
    // the same time.
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // Taken over before rc is checked, because a failed open usually still returns a handle that
    // has to be closed.
    db_.reset(db);
    if (rc != SQLITE_OK) {
        auto text = db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
        return fail(ErrorKind::Database, fmt::format("open {}: {}", file.string(), text));
    }
    // Waits up to 5 seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_.get(), 5000);
    {
        auto s = KELU_TRY(prepare("PRAGMA journal_mode=WAL"));
        if (sqlite3_step(s.get()) != SQLITE_ROW) return db_fail("journal mode");
        std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        if (mode != "wal") return fail(ErrorKind::Database, fmt::format("journal mode is {}, not wal", mode));
    }
    // With WAL a commit survives a crash of the program; after a power loss the latest commits
    // may be missing (never half there). Large values are flushed to disk before their record.
    KELU_TRY(exec("PRAGMA synchronous=NORMAL"));
    int version = 0;
    {
        auto s = KELU_TRY(prepare("PRAGMA user_version"));
        if (sqlite3_step(s.get()) != SQLITE_ROW) return db_fail("schema version");
        version = sqlite3_column_int(s.get(), 0);
    }
    // A new database reports 0 and passes. A higher version than this code knows is refused before
    // the table or the version number is touched.
    if (version > kSchemaVersion)
        return fail(ErrorKind::Database, fmt::format("unknown schema version {}", version));
    KELU_TRY(exec("CREATE TABLE IF NOT EXISTS blobs ("
                  " hash BLOB PRIMARY KEY NOT NULL CHECK (length(hash) = 32),"
                  " size INTEGER NOT NULL,"
                  " in_file INTEGER NOT NULL,"
                  " data BLOB)"));
    KELU_TRY(exec(fmt::format("PRAGMA user_version={}", kSchemaVersion).c_str()));
    find_ = KELU_TRY(prepare("SELECT size, in_file, substr(data, ?2, ?3) FROM blobs WHERE hash = ?1"));
    // OR IGNORE turns a second insert of the same hash into a successful no-op.
    insert_ = KELU_TRY(prepare("INSERT OR IGNORE INTO blobs (hash, size, in_file, data) VALUES (?1, ?2, ?3, ?4)"));
    return {};
}

// Makes the data folder and the in_file rows agree. The first pass over the folder deletes entries
// without a matching row and notes the good ones; the second deletes rows whose file was not
// noted. Files are compared by name, type and size, and their content is not hashed again.
Result<void> PersistentBackend::reconcile() {
    std::map<base::Hash32, std::uint64_t> files;
    {
        auto s = KELU_TRY(prepare("SELECT hash, size FROM blobs WHERE in_file = 1"));
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            base::Hash32 h{};
            const void* p = sqlite3_column_blob(s.get(), 0);
            if (sqlite3_column_bytes(s.get(), 0) != 32 || !p) continue;
            std::memcpy(h.data(), p, 32);
            files.emplace(h, static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 1)));
        }
        // The loop also stops on an error, and going on with a partial list would delete files
        // that do have a row.
        if (rc != SQLITE_DONE) return db_fail("list files");
    }
    std::set<base::Hash32> present;
    std::error_code ec;
    // increment(ec) reports a failure through ec instead of throwing; the check after the loop
    // then stops the open before any row is deleted on the strength of an incomplete listing.
    for (fs::directory_iterator it(data_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        auto h = crypto::hex_decode_array<32>(name);
        // Only names this store made (lower-case hex of a recorded hash) stay.
        bool keep = h && crypto::hex_encode(*h) == name;
        std::map<base::Hash32, std::uint64_t>::iterator rec;
        if (keep) {
            rec = files.find(*h);
            keep = rec != files.end();
        }
        if (keep) {
            std::error_code sec;
            auto st = it->symlink_status(sec);
            // symlink_status does not follow links, so a link with a valid name is removed too.
            // The last test of sec catches a failed file_size.
            keep = !sec && fs::is_regular_file(st) && fs::file_size(it->path(), sec) == rec->second && !sec;
        }
        if (keep) {
            present.insert(*h);
            continue;
        }
        logging::warn(kLog, "removing {} from the data folder: no complete value recorded for it", name);
        std::error_code rec_ec;
        // An entry may be a directory, which a plain remove would refuse when it is not empty.
        fs::remove_all(it->path(), rec_ec);
        if (rec_ec) return fail(ErrorKind::Io, fmt::format("remove {}: {}", it->path().string(), rec_ec.message()));
    }
    if (ec) return fail(ErrorKind::Io, fmt::format("list {}: {}", data_dir_.string(), ec.message()));
    auto del = KELU_TRY(prepare("DELETE FROM blobs WHERE hash = ?1"));
    for (const auto& [h, size] : files) {
        if (present.count(h)) continue;
        logging::warn(kLog, "dropping the record of {}: its data file is missing or damaged", crypto::hex_encode(h));
        // Lives for one round, so the statement is reset and unbound before the next hash.
        Use u(del);
        sqlite3_bind_blob(u.get(), 1, h.data(), 32, SQLITE_STATIC);
        if (sqlite3_step(u.get()) != SQLITE_DONE) return db_fail("drop record");
    }
    return {};
}

// Prepares the folders, empties the temporary one, opens the database and reconciles, in that
// order, so no request sees leftovers. When a step fails, destroying b closes whatever was opened
// so far.
Result<std::unique_ptr<Backend>> PersistentBackend::open(const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        // Missing parents are made with default permissions, while root itself gets 0700 from
        // ensure_dir() below. A bare relative name has an empty parent path, and there is nothing
        // to create for it.
        if (!root.parent_path().empty()) fs::create_directories(root.parent_path(), ec);
        if (ec) return fail(ErrorKind::Io, fmt::format("create directory {}: {}", root.string(), ec.message()));
    }
    KELU_TRY(ensure_dir(root));
    auto b = std::make_unique<PersistentBackend>();
    b->data_dir_ = root / kDataDir;
    b->temp_dir_ = root / kTempDir;
    KELU_TRY(ensure_dir(b->data_dir_));
    KELU_TRY(ensure_dir(b->temp_dir_));
    // Whatever is in the temporary folder was being written when the last run ended.
    for (fs::directory_iterator it(b->temp_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rec;
        fs::remove_all(it->path(), rec);
        if (rec) return fail(ErrorKind::Io, fmt::format("remove {}: {}", it->path().string(), rec.message()));
    }
    if (ec) return fail(ErrorKind::Io, fmt::format("list {}: {}", b->temp_dir_.string(), ec.message()));
    b->data_dir_fd_ = Fd(::open(b->data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!b->data_dir_fd_) return io_fail("open", b->data_dir_, errno);
    KELU_TRY(b->open_db(root / kDatabaseFile));
    KELU_TRY(b->reconcile());
    return std::unique_ptr<Backend>(std::move(b));
}

Result<std::optional<PersistentBackend::Row>> PersistentBackend::find(const base::Hash32& hash, base::Bytes* data,
                                                                      std::uint64_t offset, std::uint64_t max) {
    Use u(find_);
    sqlite3_bind_blob(u.get(), 1, hash.data(), 32, SQLITE_STATIC);
    // substr() counts from 1; without `data` nothing of the value is read.
    const std::uint64_t from = std::min<std::uint64_t>(offset, kInlineMax) + 1;
    // The clamps also keep both numbers positive as signed 64-bit integers; substr() takes a
    // negative length to mean bytes before the start. Offset 3 with max 4 becomes substr(data, 4,
    // 4), the bytes at positions 3 to 6.
    const std::uint64_t len = data ? std::min<std::uint64_t>(max, kInlineMax) : 0;
    sqlite3_bind_int64(u.get(), 2, static_cast<sqlite3_int64>(from));
    sqlite3_bind_int64(u.get(), 3, static_cast<sqlite3_int64>(len));
    int rc = sqlite3_step(u.get());
    // Finishing without a row means the hash is unknown, which is a successful empty result and
    // not an error.
    if (rc == SQLITE_DONE) return std::optional<Row>{};
    if (rc != SQLITE_ROW) return db_fail("find");
    Row row{static_cast<std::uint64_t>(sqlite3_column_int64(u.get(), 0)), sqlite3_column_int(u.get(), 1) != 0};
    if (data && !row.in_file) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(u.get(), 2));
        const int n = sqlite3_column_bytes(u.get(), 2);
        // An empty slice leaves *data untouched, so the caller passes it in empty.
        if (p && n > 0) data->assign(p, p + n);
    }
    return std::optional<Row>(row);
}

Result<void> PersistentBackend::insert(const base::Hash32& hash, std::uint64_t size, bool in_file,
                                       base::ByteView data) {
    Use u(insert_);
    sqlite3_bind_blob(u.get(), 1, hash.data(), 32, SQLITE_STATIC);
    sqlite3_bind_int64(u.get(), 2, static_cast<sqlite3_int64>(size));
    sqlite3_bind_int(u.get(), 3, in_file ? 1 : 0);
    // Binding a null pointer as a blob would store NULL, and an empty view may have one, hence the
    // separate branch for empty data.
    if (in_file)
        sqlite3_bind_null(u.get(), 4);
    else if (data.empty())
        sqlite3_bind_zeroblob(u.get(), 4, 0);  // an empty value, not a missing one
    else
        sqlite3_bind_blob(u.get(), 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    if (sqlite3_step(u.get()) != SQLITE_DONE) return db_fail("insert");
    return {};
}

Result<PartialId> PersistentBackend::begin_partial() {
    Partial p;
    // 16 random bytes give a 32-digit name. The final hash is not needed yet, so several partial
    // values can be written side by side.
    p.path = temp_dir_ / (crypto::hex_encode(crypto::random_array<16>()) + ".tmp");
    // O_EXCL makes the call fail rather than write into a file that already exists.
    p.fd = Fd(::open(p.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!p.fd) return io_fail("create", p.path, errno);
    const auto id = next_partial_++;
    partials_.emplace(id, std::move(p));
    return id;
}

Result<void> PersistentBackend::append_partial(PartialId id, base::ByteView piece) {
    auto it = partials_.find(id);
    if (it == partials_.end()) return fail(ErrorKind::Io, "no such partial value");
    auto& p = it->second;
    // Tested before writing. The limit is 33,554,432 bytes: with 33,554,000 held, a piece of 432
    // fits, while 433 fails with 33554433 as the detail.
    if (p.size + piece.size() > kMaxBlobSize) return fail(ErrorKind::TooLarge, std::to_string(p.size + piece.size()));
    // After a failed write the file may hold bytes that p.size does not count, so the caller has
    // to drop the partial value, as put() does.
    KELU_TRY(write_all(p.fd.get(), piece, p.path));
    p.size += piece.size();
    return {};
}

void PersistentBackend::drop_partial(PartialId id) {
    // An unknown or already finished id yields an empty node and the call does nothing.
    auto node = partials_.extract(id);
    if (!node) return;
    node.mapped().fd.reset();
    ::unlink(node.mapped().path.c_str());
}

Result<void> PersistentBackend::move_into_place(Partial& p, const base::Hash32& hash) {
    // The content must be on disk before the file gets its final name; otherwise a power loss
    // could leave a recorded value with missing bytes.
    if (::fsync(p.fd.get()) != 0) return io_fail("flush", p.path, errno);
    if (int err = p.fd.close()) return io_fail("close", p.path, err);
    const auto dst = data_path(hash);
    // rename swaps the file in as one step and replaces a leftover of the same name.
    if (::rename(p.path.c_str(), dst.c_str()) != 0) return io_fail("rename into", dst, errno);
    // The rename itself reaches the disk before the record does.
    if (::fsync(data_dir_fd_.get()) != 0) return io_fail("flush", data_dir_, errno);
    return {};
}

Result<void> PersistentBackend::finish_partial(PartialId id, const base::Hash32& hash) {
    // The partial value leaves the map here, so its id is spent whether the rest succeeds or
    // fails.
    auto node = partials_.extract(id);
    if (!node) return fail(ErrorKind::Io, "no such partial value");
    auto& p = node.mapped();
    // Run as a lambda so that each early return, including those of KELU_TRY, still reaches the
    // cleanup below it.
    auto r = [&]() -> Result<void> {
        auto row = KELU_TRY(find(hash, nullptr, 0, 0));
        // The value is already stored, so the new copy is simply discarded by the cleanup.
        if (row) return {};
        if (p.size <= kInlineMax) {
            // Small enough to live in the database after all.
            base::Bytes v(static_cast<std::size_t>(p.size));
            // Opened a second time because the partial value's own descriptor cannot read.
            Fd in(::open(p.path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) return io_fail("open", p.path, errno);
            KELU_TRY(pread_exact(in.get(), v.data(), v.size(), 0, p.path));
            return insert(hash, p.size, false, v);
        }
        KELU_TRY(move_into_place(p, hash));
        auto ins = insert(hash, p.size, true, {});
        // Without its row the file would be unreachable, so it is removed now instead of waiting
        // for reconcile().
        if (!ins) ::unlink(data_path(hash).c_str());
        return ins;
    }();
    p.fd.reset();
    ::unlink(p.path.c_str());  // gone already when it was renamed into place
    return r;
}

Result<void> PersistentBackend::put(const base::Hash32& hash, base::ByteView data) {
    if (data.size() > kMaxBlobSize) return fail(ErrorKind::TooLarge, std::to_string(data.size()));
    auto row = KELU_TRY(find(hash, nullptr, 0, 0));
    if (row) return {};
    // A larger value takes the same route as a fetched one, through a partial value, and so gets
    // the same order of flush, rename and record.
    if (data.size() <= kInlineMax) return insert(hash, data.size(), false, data);
    const auto id = KELU_TRY(begin_partial());
    if (auto r = append_partial(id, data); !r) {
        drop_partial(id);
        return r;
    }
    // No drop_partial() is needed after a failure here, since finish_partial() cleans up in either
    // case.
    return finish_partial(id, hash);
}

Result<std::optional<std::uint64_t>> PersistentBackend::size(const base::Hash32& hash) {
    auto row = KELU_TRY(find(hash, nullptr, 0, 0));
    if (!row) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(row->size);
}

Result<base::Bytes> PersistentBackend::read(const base::Hash32& hash, std::uint64_t offset, std::uint64_t max) {
    base::Bytes out;
    auto row = KELU_TRY(find(hash, &out, offset, max));
    if (!row) return not_found(hash);
    // For an inline value find() has already cut out the requested range.
    if (!row->in_file) return out;
    const auto p = data_path(hash);
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return io_fail("open", p, errno);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return io_fail("stat", p, errno);
    // Catches a file cut short or grown since it was recorded, before any of it is returned.
    if (static_cast<std::uint64_t>(st.st_size) != row->size)
        return fail(ErrorKind::Io, fmt::format("{} has {} bytes, its record says {}", p.string(),
                                               static_cast<std::uint64_t>(st.st_size), row->size));
    // An offset past the end becomes the size, which makes n 0 and the result empty, as in the
    // memory backend.
    const auto from = std::min(offset, row->size);
    const auto n = std::min(max, row->size - from);
    out.resize(static_cast<std::size_t>(n));
    KELU_TRY(pread_exact(f.get(), out.data(), out.size(), from, p));
    return out;
}

}  // namespace

Result<std::unique_ptr<Backend>> open_persistent(const std::filesystem::path& root) {
    return PersistentBackend::open(root);
}

}  // namespace blobs::storage
