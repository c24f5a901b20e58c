// The synchronous document store on SQLite: documents with their capabilities, authors, entries
// (one per document, author and key), flat queries, and the reconciliation view of a document.
//
// Persistent: the database "docs.db" (WAL) and the default-author file "docs-default-author" (the
// author id in hex; the key pair itself is in the database) lie directly in the given directory,
// both readable by the owner only. In memory: nothing touches the disk, and a new default author
// is made at every open.
//
// Not thread-safe: one thread owns a Store (the actor thread of docs::Docs).
//
//   auto store = docs::Store::open(dir);            // or docs::Store::memory()
//   auto ns = store->create_namespace();
//   auto e = store->set(*ns, store->default_author(), key, content_hash, content_len);
//   auto rows = store->query(*ns, docs::Query{.key_prefix = prefix, .limit = 200});
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/docs/entry.h"
#include "platform/docs/reconcile.h"

struct sqlite3;
struct sqlite3_stmt;

namespace docs {

inline constexpr std::string_view kDatabaseFile = "docs.db";
inline constexpr std::string_view kDefaultAuthorFile = "docs-default-author";

class Store {
public:
    // Opens (creating when missing) the store rooted directly in `dir`, which must exist.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& dir);
    // A store that keeps everything in memory.
    static Result<std::unique_ptr<Store>> memory();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const AuthorId& default_author() const { return default_author_; }

    // A new document with write access.
    Result<NamespaceId> create_namespace();
    // Registers a document; write access replaces read access, never the other way round.
    Result<void> import_capability(const Capability& cap);
    // The document's capability; NotFound when unknown.
    Result<Capability> capability(const NamespaceId& ns);
    Result<bool> has_namespace(const NamespaceId& ns);

    // Fails as set() would before it stores anything: unknown document, no write access, unknown author.
    Result<void> check_writable(const NamespaceId& ns, const AuthorId& author);
    // Signs and stores a local write under `author` with the current time (or just after the
    // record it replaces, if the clock is behind it). Needs write access and the author's key.
    Result<SignedEntry> set(const NamespaceId& ns, const AuthorId& author, base::Bytes key,
                            const base::Hash32& content_hash, std::uint64_t content_len);
    // Stores a verified entry of a known document, keeping the newer record of its (author, key).
    Result<InsertOutcome> insert(const SignedEntry& e);
    Result<std::optional<SignedEntry>> get(const NamespaceId& ns, const AuthorId& author, base::ByteView key);
    Result<std::vector<SignedEntry>> query(const NamespaceId& ns, const Query& q);
    // The content hashes of the document's entries with content, without repeats.
    Result<std::vector<base::Hash32>> content_hashes(const NamespaceId& ns);

    // Runs `fn` inside one transaction, committed when it succeeds and rolled back otherwise.
    Result<void> transaction(const std::function<Result<void>()>& fn);

    // The reconciliation view of a document; valid while the store lives.
    std::unique_ptr<ReplicaView> replica(const NamespaceId& ns);

private:
    friend class StoreReplica;
    Store() = default;
    Result<void> init(const std::optional<std::filesystem::path>& dir);
    Result<void> load_default_author(const std::optional<std::filesystem::path>& dir);
    Result<AuthorId> create_author();
    Result<std::optional<crypto::SigningKey>> author_key(const AuthorId& id);
    Result<sqlite3_stmt*> statement(const std::string& sql);
    // Every row of a stepped statement: entries (columns as in kEntryColumns) or single hashes.
    Result<std::vector<SignedEntry>> collect_entries(sqlite3_stmt* st, std::string_view what);
    Result<std::vector<base::Hash32>> collect_hashes(sqlite3_stmt* st, std::string_view what);
    Result<void> exec(const char* sql);
    Error db_error(std::string_view what) const;
    const HashIndex& index(const NamespaceId& ns, Result<void>& status);
    Result<std::vector<SignedEntry>> entries_in(const NamespaceId& ns, const Range& r, std::size_t limit);
    Result<std::vector<SignedEntry>> entries_by_hash(const NamespaceId& ns, const std::vector<base::Hash32>& hs);
    Result<bool> has_entry(const NamespaceId& ns, const base::Hash32& entry_hash);

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
    AuthorId default_author_{};
    // Reconciliation indexes, dropped when the document changes.
    std::map<NamespaceId, HashIndex> indexes_;
    int tx_depth_ = 0;
};

}  // namespace docs
