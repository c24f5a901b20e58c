// The store's asynchronous interface, persistent and in memory: values in and out, reopening,
// concurrent use, closing.
#include "platform/blobs/blobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "blobs_test_util.h"
#include "platform/blobs/storage.h"
#include "platform/crypto/crypto.h"
#include "platform/p2p/p2p_test_util.h"

using namespace blobs_test;
using p2p_test::pattern;

namespace {

using blobs::ErrorKind;
using blobs::Status;

// Adds a store-opening helper and a private directory to the network fixture, whose run() turns a
// task into its result so that test bodies can stay synchronous.
class BlobStore : public p2p_test::Net {
protected:
    blobs::Store open_ok(const fs::path& root) {
        auto s = blobs::Store::open(root);
        if (!s) throw std::runtime_error("open failed: " + to_string(s.error()));
        return *s;
    }

    // Outlives the store handles in a test body, since those are locals, so the directory is
    // removed only after they are gone.
    TempDir dir_;
};

// The results of the four calls made for one value, kept unchecked so that a refused add can be
// examined as closely as a good one.
struct Outcome {
    blobs::Result<base::Hash32> added;
    blobs::Result<Status> status;
    blobs::Result<std::optional<std::uint64_t>> size;
    blobs::Result<base::Bytes> read;
};

// The hash is taken before v is moved into add_bytes, so the lookups work even when the add was
// refused. Store and value are passed by value because the coroutine still needs them after it
// suspends.
rt::Task<Outcome> add_and_look(blobs::Store s, base::Bytes v) {
    Outcome o;
    const auto h = crypto::blake3(v);
    o.added = co_await s.add_bytes(std::move(v));
    o.status = co_await s.status(h);
    o.size = co_await s.size(h);
    o.read = co_await s.read_to_bytes(h);
    co_return o;
}

TEST_F(BlobStore, EverySizeUpToTheLimitRoundTripsAndOneByteMoreIsRefused) {
    const std::size_t sizes[] = {0,      1,      blobs::storage::kInlineMax - 1, blobs::storage::kInlineMax,
                                 blobs::storage::kInlineMax + 1, 1u << 20, blobs::kMaxBlobSize};
    std::pair<const char*, blobs::Store> stores[] = {{"memory", blobs::Store::memory()},
                                                     {"persistent", open_ok(dir_.path())}};
    for (auto& [name, store] : stores) {
        for (auto n : sizes) {
            SCOPED_TRACE(std::string(name) + " size " + std::to_string(n));
            const auto v = pattern(n, static_cast<std::uint8_t>(n + 1));
            auto o = run(add_and_look(store, v));
            ASSERT_TRUE(o.added) << to_string(o.added.error());
            EXPECT_EQ(*o.added, crypto::blake3(v));
            ASSERT_TRUE(o.status);
            EXPECT_EQ(*o.status, Status::Complete);
            ASSERT_TRUE(o.size);
            EXPECT_EQ(*o.size, n);
            ASSERT_TRUE(o.read);
            EXPECT_TRUE(*o.read == v);
        }
        // One byte over the limit of 33554432. The refused value must stay unknown: status and
        // size still succeed, reporting Missing and no size, while only the read is an error.
        auto o = run(add_and_look(store, pattern(blobs::kMaxBlobSize + 1)));
        ASSERT_FALSE(o.added);
        EXPECT_EQ(to_string(o.added.error()), "blob too large: 33554433 bytes");
        ASSERT_TRUE(o.status);
        EXPECT_EQ(*o.status, Status::Missing);
        ASSERT_TRUE(o.size);
        EXPECT_EQ(*o.size, std::nullopt);
        ASSERT_FALSE(o.read);
        EXPECT_EQ(o.read.error().kind, ErrorKind::NotFound);
    }
}

TEST_F(BlobStore, PersistentValuesAreThereAfterReopening) {
    std::vector<base::Bytes> values = {pattern(0), pattern(300, 1), pattern(200'000, 2)};
    std::vector<base::Hash32> hashes;
    {
        auto s = open_ok(dir_.path());
        for (auto& v : values) {
            auto h = run(s.add_bytes(v));
            ASSERT_TRUE(h);
            hashes.push_back(*h);
        }
        // Ends the first store before the second one opens the same directory.
        run(s.close());
    }
    auto s = open_ok(dir_.path());
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto r = run(s.read_to_bytes(hashes[i]));
        ASSERT_TRUE(r) << to_string(r.error());
        EXPECT_TRUE(*r == values[i]);
    }
}

// A throw-away node's store writes nowhere: not in the working directory, not in the
// temporary directory.
TEST_F(BlobStore, AnInMemoryStoreLeavesNothingOnDisk) {
    const auto cwd = fs::current_path();
    const char* old_tmp = std::getenv("TMPDIR");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards old_tmp
    // only tells whether the variable was set at all.
    const std::string saved_tmp = old_tmp ? old_tmp : "";
    // The working directory and TMPDIR both point at the test's empty directory, so a stray file
    // in either place shows up in tree() at the end.
    fs::current_path(dir_.path());
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    {
        auto s = blobs::Store::memory();
        for (std::size_t n : {std::size_t(10), std::size_t(100'000), std::size_t(5u << 20)}) {
            auto o = run(add_and_look(s, pattern(n)));
            EXPECT_TRUE(o.added && o.read && *o.read == pattern(n));
        }
        run(s.close());
    }
    // Both settings belong to the whole process, so they are put back before the final check. The
    // loop above uses EXPECT rather than ASSERT, so a failed value does not return before this
    // point.
    fs::current_path(cwd);
    if (old_tmp)
        ::setenv("TMPDIR", saved_tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_TRUE(tree(dir_.path()).empty());
}

// Spawns every add before joining any, so that they overlap. Joining in starting order keeps
// out[i] the result of values[i], whichever add finishes first.
rt::Task<std::vector<blobs::Result<base::Hash32>>> add_many(blobs::Store s, std::vector<base::Bytes> values) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle<blobs::Result<base::Hash32>>> tasks;
    for (auto& v : values) {
        auto t = s.add_bytes(std::move(v));
        tasks.push_back(rt::spawn(ex, std::move(t)));
    }
    std::vector<blobs::Result<base::Hash32>> out;
    for (auto& t : tasks) {
        auto j = co_await t.join();
        // A task that gave no result becomes a default Error, so the output keeps one entry per
        // value.
        out.push_back(j ? std::move(j.value()) : blobs::Result<base::Hash32>(tl::unexpected(blobs::Error{})));
    }
    co_return out;
}

TEST_F(BlobStore, ConcurrentAddsOfTheSameValueStoreItOnce) {
    auto s = open_ok(dir_.path());
    const auto big = pattern(300'000, 4);
    const auto small = pattern(40, 5);
    std::vector<base::Bytes> values;
    for (int i = 0; i < 16; ++i) {
        values.push_back(big);
        values.push_back(small);
    }
    auto results = run(add_many(s, values));
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(*results[i], crypto::blake3(values[i]));
    }
    // The 40-byte value is kept inline and makes no file, so sixteen adds of each value must leave
    // just the one file of the big value.
    EXPECT_EQ(tree(dir_.path() / blobs::storage::kDataDir),
              std::set<std::string>{crypto::hex_encode(crypto::blake3(big))});
    EXPECT_TRUE(fs::is_empty(dir_.path() / blobs::storage::kTempDir));
    auto r = run(s.read_to_bytes(crypto::blake3(big)));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == big);
}

// Closing while work is queued ends every call (stored or "store closed"), and every later call
// fails with "store closed".
TEST_F(BlobStore, ClosingEndsPendingWorkAndLaterCallsFail) {
    auto s = open_ok(dir_.path());
    std::vector<base::Bytes> values;
    for (int i = 0; i < 24; ++i) values.push_back(pattern(4u << 20, static_cast<std::uint8_t>(i)));
    // The lambda captures nothing and takes its data as parameters: parameters are copied into the
    // coroutine's frame, whereas captures would stay in the lambda object.
    auto body = [](blobs::Store s, std::vector<base::Bytes> values) -> rt::Task<std::vector<blobs::Result<base::Hash32>>> {
        auto ex = co_await asio::this_coro::executor;
        auto adding = add_many(s, std::move(values));
        auto pending = rt::spawn(ex, std::move(adding));
        // Gives the spawned adds a moment to start, so that the close lands among 24 values of 4
        // MiB. How many get stored depends on timing, so the test accepts any mix and merely
        // prints the count.
        co_await rt::sleep(std::chrono::milliseconds(5));
        co_await s.close();
        auto j = co_await pending.join();
        co_return std::move(j.value());
    };
    auto results = run(body(s, values));
    std::vector<base::Hash32> stored;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i])
            stored.push_back(*results[i]);
        else
            EXPECT_EQ(to_string(results[i].error()), "store closed");
    }
    std::cout << stored.size() << " of " << results.size() << " adds finished before the close\n";
    auto later = run(s.add_bytes(pattern(3)));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ErrorKind::Closed);
    auto st = run(s.status(crypto::blake3(pattern(3))));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Closed);
    run(s.close());  // closing twice is fine
    // What was reported stored is there, whole, after reopening.
    auto again = open_ok(dir_.path());
    // Comparing the hash of what was read with the requested one proves the content whole, without
    // tracking which input each stored hash came from.
    for (auto& h : stored) {
        auto r = run(again.read_to_bytes(h));
        ASSERT_TRUE(r) << to_string(r.error());
        EXPECT_EQ(crypto::blake3(*r), h);
    }
}

TEST_F(BlobStore, AStoreThatCannotOpenSaysWhy) {
    std::ofstream(dir_.path() / "file") << "x";
    auto s = blobs::Store::open(dir_.path() / "file");
    ASSERT_FALSE(s);
    // With start position 0, rfind can match only at the very beginning, so this checks a prefix
    // and leaves the system's own error text open.
    EXPECT_EQ(fmt::format("open blobs store: {}", s.error()).rfind("open blobs store: io error: ", 0), 0u)
        << to_string(s.error());
}

}  // namespace
