// Serving and fetching between nodes on loopback: real endpoints and routers, and peers that
// break the protocol on purpose.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "blobs_test_util.h"
#include "platform/blobs/blobs.h"
#include "platform/blobs/protocol.h"
#include "platform/blobs/storage.h"
#include "platform/crypto/crypto.h"
#include "platform/p2p/framing.h"
#include "platform/p2p/p2p_test_util.h"
#include "platform/p2p/router.h"
#include "platform/rt/mpsc.h"

using namespace blobs_test;
using p2p_test::addr_of;
using p2p_test::pattern;

namespace {

using blobs::ErrorKind;
using blobs::Status;
namespace protocol = blobs::protocol;
const std::string kAlpn(blobs::kAlpn);

// Fixture for transfers between real nodes: serving() starts a node that answers under the blob
// protocol, and fetch() pulls from it through a new endpoint.
class Transfer : public p2p_test::Net {
protected:
    // The routers are shut down here because this body runs before the base fixture, and the
    // runtime it holds, is destroyed.
    ~Transfer() override {
        for (auto& r : routers_) rt::block_on(rt_, r.shutdown());
    }

    // A node that serves `handler` under the blob protocol.
    p2p::Endpoint serving(std::shared_ptr<p2p::ProtocolHandler> handler) {
        auto ep = make();
        // The router is stored so that the destructor can shut it down after the test body has
        // ended.
        routers_.push_back(p2p::RouterBuilder(ep).accept(kAlpn, std::move(handler)).spawn());
        return ep;
    }

    blobs::Store persistent(const TempDir& dir) {
        auto s = blobs::Store::open(dir.path());
        if (!s) throw std::runtime_error(to_string(s.error()));
        return *s;
    }

    // Returns the hashes in the order of the values, which the tests rely on when they index both.
    // It throws on failure because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    std::vector<base::Hash32> add_all(const blobs::Store& s, const std::vector<base::Bytes>& values) {
        std::vector<base::Hash32> out;
        for (auto& v : values) {
            auto h = run(s.add_bytes(v));
            if (!h) throw std::runtime_error(to_string(h.error()));
            out.push_back(*h);
        }
        return out;
    }

    // Fetches and counts the on_ready calls per hash.
    blobs::Result<void> fetch(const blobs::Store& s, const p2p::Endpoint& from, std::vector<base::Hash32> hashes,
                              std::map<base::Hash32, int>* ready = nullptr) {
        // Each call dials from a new endpoint, so it cannot reuse the connection of an earlier
        // fetch.
        auto client = make();
        // Guards the caller's map in case callbacks run on several threads. The pointer is shared
        // so that copies of the callback lock the same mutex.
        auto mu = std::make_shared<std::mutex>();
        auto cb = [mu, ready](const base::Hash32& h) {
            std::lock_guard lk(*mu);
            if (ready) ++(*ready)[h];
        };
        return run(s.fetch(client, addr_of(from), std::move(hashes), cb));
    }

    std::vector<p2p::Router> routers_;
};

TEST_F(Transfer, FetchesSeveralValuesOverOneConnectionWithOneCallbackEach) {
    TempDir server_dir, client_dir;
    auto server = persistent(server_dir);
    std::vector<base::Bytes> values = {pattern(0),       pattern(10, 1),  pattern(blobs::storage::kInlineMax + 1, 2),
                                       pattern(3u << 20, 3), pattern(blobs::kMaxBlobSize, 4)};
    // Together with the five above this makes 65 values in one fetch, the added ones equal in size
    // and told apart by their seeds 10 to 69.
    for (int i = 0; i < 60; ++i) values.push_back(pattern(200, static_cast<std::uint8_t>(10 + i)));
    const auto hashes = add_all(server, values);
    auto from = serving(server.protocol_handler());

    for (auto client : {blobs::Store::memory(), persistent(client_dir)}) {
        // One value is here already: it is neither fetched nor announced.
        add_all(client, {values[1]});
        auto wanted = hashes;
        wanted.push_back(hashes[2]);  // asked twice, fetched once
        std::map<base::Hash32, int> ready;
        auto r = fetch(client, from, wanted, &ready);
        ASSERT_TRUE(r) << to_string(r.error());
        // 65 hashes less the one stored beforehand leave 64 announced; the repeated hash must not
        // add a second call, which the loop below checks.
        EXPECT_EQ(ready.size(), hashes.size() - 1);
        EXPECT_EQ(ready.count(hashes[1]), 0u);
        for (auto& [h, n] : ready) EXPECT_EQ(n, 1) << crypto::hex_encode(h);
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto v = run(client.read_to_bytes(hashes[i]));
            ASSERT_TRUE(v) << i << ": " << to_string(v.error());
            EXPECT_TRUE(*v == values[i]) << i;
        }
    }
}

// Every stream of a fetch is read all the time: many large values at once cannot hold each other
// up through the connection's flow control.
TEST_F(Transfer, ManyLargeValuesArriveTogether) {
    auto server = blobs::Store::memory();
    std::vector<base::Bytes> values;
    // Each value is 1.5 MiB plus i bytes, about 60 MiB in all. The differing lengths let the size
    // check below tell the values apart.
    for (int i = 0; i < 40; ++i) values.push_back(pattern((3u << 19) + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    const auto hashes = add_all(server, values);
    auto from = serving(server.protocol_handler());
    TempDir dir;
    auto client = persistent(dir);
    std::map<base::Hash32, int> ready;
    auto r = fetch(client, from, hashes, &ready);
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(ready.size(), hashes.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(run(client.size(hashes[i])).value(), values[i].size());
    EXPECT_TRUE(fs::is_empty(dir.path() / blobs::storage::kTempDir));
}

// Nothing to fetch means no connection: the peer's address is never used.
TEST_F(Transfer, ValuesAlreadyCompleteAreSkippedWithoutDialling) {
    auto client = blobs::Store::memory();
    const auto hashes = add_all(client, {pattern(5), pattern(50'000)});
    // Only an id is set, from a key generated just now, so a dial would have nowhere to go and a
    // successful fetch shows that none was needed.
    p2p::EndpointAddr nowhere;
    nowhere.id = crypto::SigningKey::generate().public_key();
    int calls = 0;
    auto ep = make();
    auto r = run(client.fetch(ep, nowhere, hashes, [&](const base::Hash32&) { ++calls; }));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(calls, 0);
}

TEST_F(Transfer, AValueThePeerLacksFailsTheFetchWhileTheOthersArrive) {
    auto server = blobs::Store::memory();
    const auto have = add_all(server, {pattern(100, 1), pattern(200'000, 2)});
    const auto absent = crypto::blake3(pattern(7, 7));
    auto from = serving(server.protocol_handler());
    auto client = blobs::Store::memory();
    std::map<base::Hash32, int> ready;
    // The absent hash stands between two present ones, so a fetch that gave up at the first
    // failure would lose have[1].
    auto r = fetch(client, from, {have[0], absent, have[1]}, &ready);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "blob not found: " + crypto::hex_encode(absent));
    EXPECT_EQ(ready.size(), 2u);
    for (auto& h : have) EXPECT_EQ(run(client.status(h)).value(), Status::Complete);
    EXPECT_EQ(run(client.status(absent)).value(), Status::Missing);
}

// Serves with the store's own handler and keeps every connection it was given.
class CountingServer final : public p2p::ProtocolHandler {
public:
    explicit CountingServer(std::shared_ptr<p2p::ProtocolHandler> inner) : inner_(std::move(inner)) {}
    // The connection is recorded before the real handler runs, so it is counted even while it is
    // still being served. The lock has a block of its own because a std::mutex must not be held
    // across co_await: the coroutine could resume on another thread.
    p2p::Task<void> accept(p2p::Connection conn) override {
        {
            std::lock_guard lk(mu_);
            conns_.push_back(conn);
        }
        co_await inner_->accept(std::move(conn));
    }
    // Returns a copy made under the lock, so the test can look at it while new connections are
    // still being accepted.
    std::vector<p2p::Connection> connections() {
        std::lock_guard lk(mu_);
        return conns_;
    }

private:
    std::shared_ptr<p2p::ProtocolHandler> inner_;
    std::mutex mu_;
    std::vector<p2p::Connection> conns_;
};

// Two fetches from one peer at the same time.
rt::Task<bool> fetch_both(blobs::Store client, p2p::Endpoint ep, p2p::EndpointAddr from, base::Hash32 a, base::Hash32 b) {
    // Both fetches are spawned before either is joined, so they can overlap and compete for the
    // one connection.
    const auto ex = co_await asio::this_coro::executor;
    auto x = rt::spawn(ex, client.fetch(ep, from, std::vector<base::Hash32>{a}));
    auto y = rt::spawn(ex, client.fetch(ep, from, std::vector<base::Hash32>{b}));
    auto rx = co_await x.join();
    auto ry = co_await y.join();
    // is_ok() tells whether the task itself finished, and value() then holds the fetch's own
    // result; a failure of either kind gives false.
    co_return rx.is_ok() && ry.is_ok() && rx.value() && ry.value();
}

// A document fetches each pushed entry's content on its own: the fetches from one peer share one
// connection (one handshake) while it lasts, and one that ended is dialled anew.
TEST_F(Transfer, FetchesFromOnePeerShareAConnectionUntilItEnds) {
    auto server = blobs::Store::memory();
    std::vector<base::Bytes> values;
    for (int i = 0; i < 6; ++i) values.push_back(pattern(300 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    const auto hashes = add_all(server, values);
    auto counting = std::make_shared<CountingServer>(server.protocol_handler());
    auto from = serving(counting);
    auto client = blobs::Store::memory();
    auto ep = make();

    // Two fetches in a row show that the connection outlives a single fetch, and the overlapping
    // pair after them shows that simultaneous fetches share it too.
    ASSERT_TRUE(run(client.fetch(ep, addr_of(from), {hashes[0]})));
    ASSERT_TRUE(run(client.fetch(ep, addr_of(from), {hashes[1]})));
    ASSERT_TRUE(run(fetch_both(client, ep, addr_of(from), hashes[2], hashes[3])));
    EXPECT_EQ(counting->connections().size(), 1u);

    // The peer ends the connection: the next fetch dials again and succeeds.
    counting->connections()[0].close(0, "bye");
    ASSERT_TRUE(run(client.fetch(ep, addr_of(from), {hashes[4]}))) << "a connection that ended was used again";
    EXPECT_EQ(counting->connections().size(), 2u);
    // Another endpoint of this side has a connection of its own.
    ASSERT_TRUE(run(client.fetch(make(), addr_of(from), {hashes[5]})));
    EXPECT_EQ(counting->connections().size(), 3u);
    for (auto& h : hashes) EXPECT_EQ(run(client.status(h)).value(), Status::Complete);
}

TEST_F(Transfer, FetchingFromANodeThatDoesNotServeBlobsIsAConnectionError) {
    // This node can be reached but accepts a different protocol, so the fetch has to report a
    // failed connection rather than a missing value.
    auto other = make({"kelu/other/1"});
    auto client = blobs::Store::memory();
    auto r = fetch(client, other, {crypto::blake3(pattern(3))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Connection);
}

// ---- hostile peers ----------------------------------------------------------------------------

enum class Lie { WrongBytes, Oversized, MoreThanDeclared, FewerThanDeclared, GarbageHeader, HugeHeaderFrame };

// Serves `value` for whatever is asked, broken as told, and reports how the connection ended.
class LyingServer final : public p2p::ProtocolHandler {
public:
    LyingServer(Lie lie, base::Bytes value, rt::mpsc::Sender<p2p::Error> ended)
        : lie_(lie), value_(std::move(value)), ended_(std::move(ended)) {}

    // Answers a single stream, then waits for the connection to end and passes the reason to the
    // test, whatever happened on the stream.
    p2p::Task<void> accept(p2p::Connection conn) override {
        auto bi = co_await conn.accept_bi();
        if (bi) {
            auto& [send, recv] = *bi;
            // A request is a kind byte and a 32-byte hash, 33 bytes in all, so it fits the limit
            // of 64. Its content is ignored.
            auto req = co_await p2p::read_frame(recv, 64);
            if (req && *req) {
                auto out = answer();
                // The results of writing and finishing are ignored, because the client may close
                // the connection while the answer is still on its way.
                co_await send.write_all(out);
                co_await send.finish();
            }
        }
        auto why = co_await conn.closed();
        // The channel has room for one report and each of these servers gets one connection, so
        // sending without waiting is enough.
        ended_.try_send(why);
    }

private:
    // Starts from a correct answer, a framed found header followed by the bare value, and breaks
    // one thing in it.
    base::Bytes answer() const {
        base::Bytes body = value_;
        std::uint64_t declared = value_.size();
        base::Bytes header;
        switch (lie_) {
            // Flips the lowest bit of the middle byte. Header and length stay right, so only the
            // hash can give the change away.
            case Lie::WrongBytes: body[body.size() / 2] ^= 1; break;
            // Only the declared size changes; the body keeps its real length, so it is the header
            // that has to be refused.
            case Lie::Oversized: declared = blobs::kMaxBlobSize + 1; break;
            case Lie::MoreThanDeclared: body.insert(body.end(), 5, 0); break;
            // Needs a value of at least five bytes; the smallest one used here has 300.
            case Lie::FewerThanDeclared: body.resize(body.size() - 5); break;
            // A non-empty header replaces the regular one built below. Its first byte is neither 0
            // for found nor 1 for not found, while the frame around it stays well formed.
            case Lie::GarbageHeader: header = {7, 1, 2}; break;
            case Lie::HugeHeaderFrame: {
                // Sends nothing but a length prefix announcing 1 GiB. The client has to refuse it
                // by the number alone, as no payload follows.
                auto h = p2p::frame_header(1u << 30);
                return base::Bytes(h.begin(), h.end());
            }
        }
        if (header.empty()) header = protocol::encode_response({protocol::ResponseKind::Found, declared});
        auto fh = p2p::frame_header(header.size());
        base::Bytes out(fh.begin(), fh.end());
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    Lie lie_;
    base::Bytes value_;
    rt::mpsc::Sender<p2p::Error> ended_;
};

// A peer that sends anything but the value it was asked for is cut off (the connection closed as
// refused) and nothing of that value is kept, in memory or on disk.
TEST_F(Transfer, APeerSendingWrongOrOversizedContentIsRefusedAndNothingIsKept) {
    struct Case {
        const char* name;
        Lie lie;
        ErrorKind kind;
    } cases[] = {
        {"one flipped bit", Lie::WrongBytes, ErrorKind::Verify},
        {"size over the limit", Lie::Oversized, ErrorKind::TooLarge},
        {"bytes past the declared size", Lie::MoreThanDeclared, ErrorKind::Protocol},
        {"stream ends early", Lie::FewerThanDeclared, ErrorKind::Protocol},
        {"undecodable header", Lie::GarbageHeader, ErrorKind::Protocol},
        {"header frame of 1 GiB", Lie::HugeHeaderFrame, ErrorKind::Protocol},
    };
    // In memory until verified, and (above 1 MiB) in the store's temporary folder.
    for (std::size_t size : {std::size_t(300), std::size_t(100'000), std::size_t(3u << 20)}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            // Every case gets a new directory and store, so the checks for empty folders cannot be
            // affected by an earlier case.
            TempDir dir;
            auto client = persistent(dir);
            const auto value = pattern(size, 3);
            const auto hash = crypto::blake3(value);
            auto ch = rt::mpsc::channel<p2p::Error>(1);
            auto from = serving(std::make_shared<LyingServer>(c.lie, value, std::move(ch.first)));
            auto r = fetch(client, from, {hash});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, c.kind) << to_string(r.error());
            EXPECT_EQ(run(client.status(hash)).value(), Status::Missing);
            EXPECT_TRUE(fs::is_empty(dir.path() / blobs::storage::kDataDir));
            EXPECT_TRUE(fs::is_empty(dir.path() / blobs::storage::kTempDir));
            // The server learns of the close in its own time, so the test waits for its report
            // instead of expecting it once the fetch has returned.
            auto ended = run(ch.second.recv());
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->kind, p2p::ErrorKind::ApplicationClosed) << p2p::to_string(*ended);
            // The fetching side closes with code 1 when it refuses content; a server refusing a
            // malformed request uses 2, as the last test checks.
            EXPECT_EQ(ended->code, 1u) << "closed as refused";
        }
    }
}

// ---- a hostile requester ----------------------------------------------------------------------

struct Asked {
    std::optional<base::Bytes> response;  // everything the server sent on the stream
    p2p::Error ended;                     // how the connection ended
};

// Sends `raw` on one stream of a fresh connection and reads what comes back.
p2p::Task<Asked> ask(p2p::Endpoint client, p2p::EndpointAddr server, base::Bytes raw) {
    Asked out;
    auto conn = co_await client.connect(server, kAlpn);
    if (!conn) {
        out.ended = conn.error();
        co_return out;
    }
    auto bi = co_await conn->open_bi();
    if (bi) {
        // Failures to write or finish are not checked here: if the server cuts the connection
        // early, the reason is picked up from closed() below.
        co_await bi->first.write_all(raw);
        co_await bi->first.finish();
        // The limit of 1 MiB leaves ample room for the largest answer expected, a 70,000-byte
        // value and its header.
        auto all = co_await bi->second.read_to_end(1 << 20);
        if (all) out.response = std::move(*all);
    }
    // With a complete answer in hand this side closes the connection, and ended keeps its default.
    // Otherwise the server is expected to close, and waiting for that yields its reason.
    if (out.response) {
        conn->close(0, "done");
        co_return out;
    }
    out.ended = co_await conn->closed();
    co_return out;
}

TEST_F(Transfer, TheServerAnswersWellFormedRequestsAndCutsOffMalformedOnes) {
    auto store = blobs::Store::memory();
    const auto value = pattern(70'000, 8);
    const auto hash = add_all(store, {value})[0];
    auto server = serving(store.protocol_handler());
    // Puts the length prefix in front of a payload, so the malformed cases can break the payload
    // while the frame around it stays valid.
    auto framed = [](const base::Bytes& payload) {
        auto h = p2p::frame_header(payload.size());
        base::Bytes out(h.begin(), h.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };

    // A present value: the found header, then exactly its bytes.
    auto found = run(ask(make(), addr_of(server), framed(protocol::encode_request(hash))));
    ASSERT_TRUE(found.response);
    // Only the header is framed. The 70,000 bytes of the value follow bare, their length known
    // from the size in the header.
    auto expect = framed(protocol::encode_response({protocol::ResponseKind::Found, value.size()}));
    expect.insert(expect.end(), value.begin(), value.end());
    EXPECT_TRUE(*found.response == expect);

    // An absent one: the not-found header alone.
    const auto absent = crypto::blake3(pattern(9));
    auto nf = run(ask(make(), addr_of(server), framed(protocol::encode_request(absent))));
    ASSERT_TRUE(nf.response);
    EXPECT_TRUE(*nf.response == framed(protocol::encode_response({protocol::ResponseKind::NotFound, 0})));

    base::Bytes wrong_kind = protocol::encode_request(hash);
    wrong_kind[0] = 5;
    base::Bytes short_hash = protocol::encode_request(hash);
    short_hash.pop_back();
    // A bare length prefix that announces a huge payload, with nothing after it.
    const base::Bytes huge_frame = {0xff, 0xff, 0xff, 0x7f};
    // Two valid requests on one stream. A stream carries one request, so even the first must go
    // unanswered.
    auto twice = framed(protocol::encode_request(hash));
    const auto second = framed(protocol::encode_request(absent));
    twice.insert(twice.end(), second.begin(), second.end());
    // The stream ends in the middle of the length prefix, so the frame's size is never fully
    // known.
    const base::Bytes cut_header = {33, 0};
    for (auto& raw : {framed(wrong_kind), framed(short_hash), huge_frame, twice, cut_header}) {
        // Each malformed input comes from a new endpoint, so a connection the server has cut off
        // cannot affect the next case.
        auto bad = run(ask(make(), addr_of(server), raw));
        EXPECT_FALSE(bad.response && !bad.response->empty());
        EXPECT_EQ(bad.ended.kind, p2p::ErrorKind::ApplicationClosed) << p2p::to_string(bad.ended);
        EXPECT_EQ(bad.ended.code, 2u);
    }
}

}  // namespace
