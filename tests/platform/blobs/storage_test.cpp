// The synchronous core of the blob store: both backends, the on-disk layout, and recovery from
// what an interrupted run leaves behind.
#include "platform/blobs/storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "blobs_test_util.h"
#include "platform/crypto/crypto.h"
#include "platform/p2p/p2p_test_util.h"

using namespace blobs_test;
using p2p_test::pattern;

namespace {

using blobs::ErrorKind;
namespace storage = blobs::storage;

constexpr std::uint64_t kAll = ~std::uint64_t(0);

std::unique_ptr<storage::Backend> open_ok(const fs::path& root) {
    auto b = storage::open_persistent(root);
    if (!b) throw std::runtime_error("open failed: " + to_string(b.error()));
    return std::move(*b);
}

base::Hash32 put_ok(storage::Backend& b, const base::Bytes& v) {
    const auto h = crypto::blake3(v);
    auto r = b.put(h, v);
    if (!r) throw std::runtime_error("put failed: " + to_string(r.error()));
    return h;
}

base::Bytes read_ok(storage::Backend& b, const base::Hash32& h) {
    auto r = b.read(h, 0, kAll);
    if (!r) throw std::runtime_error("read failed: " + to_string(r.error()));
    return std::move(*r);
}

std::optional<std::uint64_t> size_of(storage::Backend& b, const base::Hash32& h) {
    auto r = b.size(h);
    if (!r) throw std::runtime_error("size failed: " + to_string(r.error()));
    return *r;
}

fs::path data_file(const fs::path& root, const base::Hash32& h) {
    return root / storage::kDataDir / crypto::hex_encode(h);
}

void write_file(const fs::path& p, const base::Bytes& v) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
}

const std::size_t kSizes[] = {0,         1,       storage::kInlineMax - 1, storage::kInlineMax, storage::kInlineMax + 1,
                              1u << 20, blobs::kMaxBlobSize};

// Both backends keep every size up to the limit and give back exactly what was put, whole or
// in pieces; one byte more is refused and leaves nothing behind.
TEST(BlobStorage, EverySizeUpToTheLimitRoundTripsInBothBackends) {
    TempDir dir;
    std::vector<std::pair<const char*, std::unique_ptr<storage::Backend>>> backends;
    backends.emplace_back("memory", storage::memory());
    backends.emplace_back("persistent", open_ok(dir.path()));
    for (auto& [name, b] : backends) {
        for (auto n : kSizes) {
            SCOPED_TRACE(std::string(name) + " size " + std::to_string(n));
            const auto v = pattern(n, static_cast<std::uint8_t>(n));
            const auto h = put_ok(*b, v);
            EXPECT_EQ(size_of(*b, h), n);
            EXPECT_TRUE(read_ok(*b, h) == v);
            // A piece from the middle, and a piece that runs past the end.
            auto mid = b->read(h, n / 3, n / 2);
            ASSERT_TRUE(mid);
            EXPECT_TRUE(base::Bytes(v.begin() + n / 3, v.begin() + n / 3 + n / 2) == *mid);
            auto past = b->read(h, n / 2, n);
            ASSERT_TRUE(past);
            EXPECT_EQ(past->size(), n - n / 2);
            auto beyond = b->read(h, n + 10, 5);
            ASSERT_TRUE(beyond);
            EXPECT_TRUE(beyond->empty());
        }
        const auto over = pattern(blobs::kMaxBlobSize + 1, 9);
        const auto h = crypto::blake3(over);
        auto r = b->put(h, over);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
        EXPECT_EQ(to_string(r.error()), "blob too large: 33554433 bytes");
        EXPECT_EQ(size_of(*b, h), std::nullopt);
    }
    // Only values above the inline limit became files, and nothing is left in the temporary folder.
    std::set<std::string> files;
    for (auto n : kSizes)
        if (n > storage::kInlineMax)
            files.insert(crypto::hex_encode(crypto::blake3(pattern(n, static_cast<std::uint8_t>(n)))));
    std::set<std::string> found;
    for (auto& e : fs::directory_iterator(dir.path() / storage::kDataDir)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, files);
    EXPECT_TRUE(fs::is_empty(dir.path() / storage::kTempDir));
}

TEST(BlobStorage, AbsentValuesAreNotFoundByHash) {
    TempDir dir;
    auto b = open_ok(dir.path());
    const auto h = crypto::blake3(base::as_bytes("never stored"));
    EXPECT_EQ(size_of(*b, h), std::nullopt);
    auto r = b->read(h, 0, kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(to_string(r.error()), "blob not found: " + crypto::hex_encode(h));
}

TEST(BlobStorage, ValuesSurviveReopening) {
    TempDir dir;
    std::vector<std::pair<base::Hash32, base::Bytes>> kept;
    {
        auto b = open_ok(dir.path());
        for (std::size_t n : {std::size_t(0), std::size_t(100), std::size_t(storage::kInlineMax + 1), std::size_t(3 << 20)}) {
            auto v = pattern(n, 3);
            kept.emplace_back(put_ok(*b, v), v);
        }
    }
    auto b = open_ok(dir.path());
    for (auto& [h, v] : kept) {
        EXPECT_TRUE(read_ok(*b, h) == v) << v.size();
    }
}

// The store lives directly in the directory it is given, next to files that are not its own,
// and keeps its files private.
TEST(BlobStorage, LaysOutItsFilesDirectlyInTheRootWithPrivateModes) {
    TempDir dir;
    write_file(dir.path() / "rooms.toml", pattern(10));
    fs::path nested = dir.path() / "not" / "yet";
    auto b = open_ok(nested);
    const auto h = put_ok(*b, pattern(storage::kInlineMax + 5));
    auto top = tree(dir.path());
    EXPECT_TRUE(top.count("rooms.toml"));
    auto entries = tree(nested);
    EXPECT_TRUE(entries.count("blobs.db"));
    EXPECT_TRUE(entries.count("blobs-data"));
    EXPECT_TRUE(entries.count("blobs-temp"));
    EXPECT_TRUE(entries.count("blobs-data/" + crypto::hex_encode(h)));
    for (auto& e : entries) {
        const auto p = nested / e;
        if (fs::is_directory(p))
            EXPECT_EQ(mode_of(p), 0700u) << e;
        else
            EXPECT_EQ(mode_of(p), 0600u) << e;
    }
    EXPECT_EQ(mode_of(nested), 0700u);
}

TEST(BlobStorage, OpeningWhereAFileStandsFailsWithAnIoError) {
    TempDir dir;
    write_file(dir.path() / "plain", pattern(3));
    auto r = storage::open_persistent(dir.path() / "plain");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(to_string(r.error()).rfind("io error: ", 0), 0u) << to_string(r.error());
}

// A run that ended while writing leaves files in the temporary folder: they never count as values
// and are gone after the next open.
TEST(BlobStorage, LeftoversOfAnInterruptedWriteAreRemovedAtOpen) {
    TempDir dir;
    const auto v = pattern(storage::kInlineMax * 4, 5);
    const auto h = crypto::blake3(v);
    open_ok(dir.path());
    const auto temp = dir.path() / storage::kTempDir;
    write_file(temp / "0123.tmp", base::Bytes(v.begin(), v.begin() + 1000));  // half a value
    fs::create_directory(temp / "odd");
    write_file(temp / "odd" / "x", pattern(4));
    auto b = open_ok(dir.path());
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_EQ(size_of(*b, h), std::nullopt);
}

// A crash between renaming a value into place and recording it leaves a data file with no
// record; files the store did not name are not values either. Both go at open.
TEST(BlobStorage, DataFilesWithoutARecordAreRemovedAtOpen) {
    TempDir dir;
    const auto v = pattern(storage::kInlineMax * 2, 6);
    const auto h = crypto::blake3(v);
    const auto kept = pattern(storage::kInlineMax * 3, 7);
    base::Hash32 kept_hash;
    {
        auto b = open_ok(dir.path());
        kept_hash = put_ok(*b, kept);
    }
    write_file(data_file(dir.path(), h), v);
    auto upper = crypto::hex_encode(kept_hash);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    write_file(dir.path() / storage::kDataDir / upper, kept);
    write_file(dir.path() / storage::kDataDir / "notes.txt", pattern(5));
    auto b = open_ok(dir.path());
    EXPECT_EQ(size_of(*b, h), std::nullopt);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path() / storage::kDataDir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{crypto::hex_encode(kept_hash)});
    EXPECT_TRUE(read_ok(*b, kept_hash) == kept);
    // The value can be added properly afterwards.
    put_ok(*b, v);
    EXPECT_TRUE(read_ok(*b, h) == v);
}

// A record whose file vanished or changed size no longer claims a complete value: it is dropped
// at open, and the value can be stored again.
TEST(BlobStorage, RecordsWhoseFileIsMissingOrDamagedAreDroppedAtOpen) {
    TempDir dir;
    const auto gone = pattern(storage::kInlineMax + 100, 1);
    const auto cut = pattern(storage::kInlineMax + 200, 2);
    base::Hash32 gone_h, cut_h;
    {
        auto b = open_ok(dir.path());
        gone_h = put_ok(*b, gone);
        cut_h = put_ok(*b, cut);
    }
    fs::remove(data_file(dir.path(), gone_h));
    fs::resize_file(data_file(dir.path(), cut_h), 10);
    auto b = open_ok(dir.path());
    EXPECT_EQ(size_of(*b, gone_h), std::nullopt);
    EXPECT_EQ(size_of(*b, cut_h), std::nullopt);
    EXPECT_FALSE(fs::exists(data_file(dir.path(), cut_h)));
    put_ok(*b, gone);
    EXPECT_TRUE(read_ok(*b, gone_h) == gone);
}

// A file damaged while the store is open is reported, never served as the value.
TEST(BlobStorage, AFileThatChangedSizeUnderAnOpenStoreIsAnErrorNotAValue) {
    TempDir dir;
    auto b = open_ok(dir.path());
    const auto h = put_ok(*b, pattern(storage::kInlineMax * 2));
    fs::resize_file(data_file(dir.path(), h), storage::kInlineMax);
    auto r = b->read(h, 0, kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

TEST(BlobStorage, AddingAPresentValueAgainChangesNothing) {
    TempDir dir;
    auto b = open_ok(dir.path());
    const auto v = pattern(storage::kInlineMax * 2);
    const auto h = put_ok(*b, v);
    const auto before = fs::last_write_time(data_file(dir.path(), h));
    EXPECT_EQ(put_ok(*b, v), h);
    EXPECT_EQ(fs::last_write_time(data_file(dir.path(), h)), before);
    EXPECT_TRUE(fs::is_empty(dir.path() / storage::kTempDir));
}

// A value arriving in pieces is no value until it is finished; dropped or abandoned pieces leave
// nothing behind, and a finished one is found like any other, inline or as a file.
TEST(BlobStorage, PartialValuesCountOnlyOnceFinished) {
    TempDir dir;
    std::vector<std::pair<const char*, std::unique_ptr<storage::Backend>>> backends;
    backends.emplace_back("memory", storage::memory());
    backends.emplace_back("persistent", open_ok(dir.path()));
    const auto temp = dir.path() / storage::kTempDir;
    for (auto& [name, b] : backends) {
        SCOPED_TRACE(name);
        for (std::size_t n : {std::size_t(0), std::size_t(1000), std::size_t(3u << 20)}) {
            const auto v = pattern(n, 11);
            const auto h = crypto::blake3(v);
            auto id = b->begin_partial();
            ASSERT_TRUE(id);
            for (std::size_t at = 0; at < n; at += 400'000) {
                const auto end = std::min(n, at + 400'000);
                ASSERT_TRUE(b->append_partial(*id, base::ByteView(v.data() + at, end - at)));
                EXPECT_EQ(size_of(*b, h), std::nullopt);
            }
            ASSERT_TRUE(b->finish_partial(*id, h));
            EXPECT_TRUE(read_ok(*b, h) == v) << n;
            EXPECT_FALSE(b->finish_partial(*id, h)) << "used up";
        }
        // Dropped, and refused past the limit.
        auto dropped = b->begin_partial();
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(b->append_partial(*dropped, pattern(5000)));
        b->drop_partial(*dropped);
        EXPECT_FALSE(b->append_partial(*dropped, pattern(1)));
        auto big = b->begin_partial();
        ASSERT_TRUE(b->append_partial(*big, pattern(blobs::kMaxBlobSize)));
        auto over = b->append_partial(*big, pattern(1));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, ErrorKind::TooLarge);
        b->drop_partial(*big);
    }
    EXPECT_TRUE(fs::is_empty(temp));
    // A partial value still open when the store ends is gone then, and never counted.
    const auto v = pattern(100'000, 12);
    {
        auto b = open_ok(dir.path());
        auto id = b->begin_partial();
        ASSERT_TRUE(b->append_partial(*id, v));
    }
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_EQ(size_of(*open_ok(dir.path()), crypto::blake3(v)), std::nullopt);
}

TEST(BlobStorage, ErrorsDisplayTheirFixedTexts) {
    using blobs::Error;
    struct Case {
        Error e;
        const char* text;
    } cases[] = {
        {{ErrorKind::Io, "disk full"}, "io error: disk full"},
        {{ErrorKind::Database, "locked"}, "database error: locked"},
        {{ErrorKind::NotFound, "ab"}, "blob not found: ab"},
        {{ErrorKind::TooLarge, "40000000"}, "blob too large: 40000000 bytes"},
        {{ErrorKind::Verify, "cd"}, "content does not match its hash: cd"},
        {{ErrorKind::Connection, "timed out"}, "connection failed: timed out"},
        {{ErrorKind::Protocol, "bad frame"}, "protocol error: bad frame"},
        {{ErrorKind::Closed, ""}, "store closed"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(to_string(c.e), c.text);
        EXPECT_EQ(fmt::format("open blobs store: {}", c.e), std::string("open blobs store: ") + c.text);
    }
}

}  // namespace
