/*
 * Runs real nodes and endpoints over loopback and checks what a caller can see: results, error
 * texts, log records, files on disk and ports. The tests hand coroutines to run() and inspect the
 * value that comes back; where two things must overlap, one is spawned on the shared runtime and
 * eventually() polls for the moment it reaches the wanted state. A log capture counts what happens
 * during its own life, so it is created before the step whose records matter and after any step
 * whose records must not count.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <fstream>
#include <future>
#include <stdexcept>

#include <asio/ip/udp.hpp>

#include "node_fixture.h"
#include "platform/crypto/crypto.h"
#include "src/net/iroh_transport.h"
#include "src/net/voice.h"

using namespace node_test;
namespace it = kelu_net::iroh_transport;
using kelu_net::NetError;
using kelu_net::NodeAddress;

namespace {

constexpr std::string_view kTarget = "kelu_net::iroh_transport";

// Equal arguments give equal keys, since all 32 bytes take the same value: two calls of seed_of(7)
// stand for one identity.
crypto::Seed seed_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> a{};
    a.fill(b);
    return crypto::Seed(a);
}

// Keeps the order of the capture and drops records of other targets, so comparing the result with
// a whole vector checks order, count and the absence of extra records at once.
std::vector<std::string> messages(const logging::Capture& cap, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.target == target) out.push_back(r.message);
    return out;
}

// isxdigit also accepts 'A' to 'F', hence the second test: with 4 digits "3fa9" passes, while
// "3FA9" and "3fa" fail. The casts matter because a negative char is not a valid argument for
// these functions.
bool is_short_hex(const std::string& s, std::size_t digits) {
    if (s.size() != digits) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// ---- start ---------------------------------------------------------------------------------------

TEST_F(NodeTest, SameKeyGivesSameNodeIdEqualToItsPublicKey) {
    auto cfg = loopback_config();
    cfg.secret_key = seed_of(7);
    auto a = start(cfg);
    auto b = start(cfg);
    EXPECT_EQ(a.node_id(), b.node_id());
    EXPECT_EQ(a.node_id(), crypto::public_key_from_seed(seed_of(7)));
}

TEST_F(NodeTest, NodesWithoutKeyGetDifferentRandomIds) {
    auto a = start();
    auto b = start();
    EXPECT_NE(a.node_id(), b.node_id());
    EXPECT_TRUE(crypto::is_valid_public_key(a.node_id()));
}

TEST_F(NodeTest, ReadyRecordNamesTheNodeByTwelveHexDigitsWithoutRelay) {
    // The record is written during the start, so the capture has to exist before it.
    logging::Capture cap;
    auto node = start();
    auto recs = cap.find("iroh transport ready", kTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Info);
    EXPECT_EQ(recs[0].message, "iroh transport ready");
    EXPECT_TRUE(is_short_hex(field(recs[0], "node_id"), 12)) << field(recs[0], "node_id");
    // Six bytes of the id print as 6 * 2 = 12 hex digits, the length checked above.
    EXPECT_EQ(field(recs[0], "node_id"), p2p::short_id(node.node_id(), 6));
    EXPECT_EQ(field(recs[0], "relay_url"), "None");
    EXPECT_EQ(field(recs[0], "relay_mode"), "disabled");
}

TEST_F(NodeTest, DataDirIsCreatedWithItsParents) {
    TempDir tmp;
    auto cfg = loopback_config();
    // Neither "a" nor "a/b" exists yet, so creating just the last level would fail.
    cfg.data_dir = tmp.path() / "a" / "b" / "kelu";
    // The returned handle is a temporary that dies at the end of this statement; the second start
    // below uses the same directory again.
    start(cfg);
    EXPECT_TRUE(std::filesystem::is_directory(*cfg.data_dir));
    // An existing directory is fine too.
    start(cfg);
}

TEST_F(NodeTest, StoresKeepTheirFilesDirectlyInTheDataDir) {
    TempDir tmp;
    auto cfg = loopback_config();
    cfg.data_dir = tmp.path() / "kelu";
    // The program's own files lie in the same directory and stay untouched.
    std::filesystem::create_directories(*cfg.data_dir);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // node starts.
    std::ofstream(*cfg.data_dir / "identity.toml") << "x";
    auto node = start(cfg);
    for (const char* name : {"blobs.db", "blobs-data", "blobs-temp", "docs.db", "docs-default-author", "identity.toml"})
        EXPECT_TRUE(std::filesystem::exists(*cfg.data_dir / name)) << name;
    // is_directory() adds 0 or 1 for each entry; plain files such as blobs.db leave the count
    // alone.
    std::size_t subdirs = 0;
    for (const auto& e : std::filesystem::directory_iterator(*cfg.data_dir)) subdirs += e.is_directory();
    EXPECT_EQ(subdirs, 2u);  // the blob store's data and temporary folders, nothing of a store's own
}

TEST_F(NodeTest, BlobStoreThatCannotOpenFailsAsNodeError) {
    TempDir tmp;
    auto cfg = loopback_config();
    cfg.data_dir = tmp.path();
    // A directory in the place of the database file lets the data directory itself pass and makes
    // the later step, opening the store, fail.
    std::filesystem::create_directories(tmp.path() / "blobs.db");  // where the database file goes
    auto r = run(it::start(cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, NetError::Kind::Node);
    // rfind with position 0 can match only at the very start, so this is a prefix check: 0 on a
    // match, npos otherwise. What follows the prefix is left open.
    EXPECT_EQ(r.error().text.rfind("open blobs store: ", 0), 0u) << r.error().text;
}

TEST_F(NodeTest, BlobAddedOnOneNodeIsFetchedFromItByAnother) {
    TempDir tmp;
    auto cfg = loopback_config();
    cfg.data_dir = tmp.path();
    auto a = start(cfg);
    auto b = start();
    const base::Bytes value(100'000, 0x5a);
    auto hash = run(a.blob_store().add_bytes(value));
    ASSERT_TRUE(hash.has_value()) << to_string(hash.error());
    // The fetch dials a through b's own endpoint. The read below asks b's store alone, so equal
    // bytes show that the content really moved across.
    auto fetched = run(b.blob_store().fetch(b.endpoint(), addr_of(a), {*hash}));
    ASSERT_TRUE(fetched.has_value()) << to_string(fetched.error());
    auto got = run(b.blob_store().read_to_bytes(*hash));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, value);
}

TEST_F(NodeTest, DataDirThatIsAFileFailsAsNodeErrorAndStartsNothing) {
    TempDir tmp;
    auto file = tmp.path() / "taken";
    std::ofstream(file) << "x";
    auto cfg = loopback_config();
    cfg.data_dir = file;
    logging::Capture cap;
    auto r = run(it::start(cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, NetError::Kind::Node);
    EXPECT_EQ(r.error().text.rfind("create data dir: ", 0), 0u) << r.error().text;
    // The error keeps its text bare; to_string() puts "iroh error: " in front for this kind.
    EXPECT_EQ(to_string(r.error()).rfind("iroh error: create data dir: ", 0), 0u);
    // Start logs nothing on a failure.
    EXPECT_TRUE(messages(cap, kTarget).empty());
}

namespace {

// A loopback UDP port that was free a moment ago.
std::uint16_t free_udp_port() {
    // Port 0 lets the system choose. The socket closes on return, which frees the port for the
    // caller, and it is declared after the io_context because it must be destroyed first.
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

// Probes by binding the port itself. Only address_in_use counts as in use, any other failure gives
// false, and the probe's own socket closes on return so that it does not keep the port.
bool port_in_use(std::uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    s.open(asio::ip::udp::v4());
    std::error_code ec;
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::address_in_use;
}

}  // namespace

TEST_F(NodeTest, FailedStartLeavesItsCancelledCallerCancellable) {
    // Every thread of the blocking pool is held, so the start waits for its stores with the
    // endpoint bound; the caller is cancelled meanwhile. The start then fails, releases what it
    // built and returns; the caller's next wait must end with the cancellation, not run on.
    TempDir tmp;
    auto file = tmp.path() / "taken";
    std::ofstream(file) << "x";
    auto cfg = loopback_config();
    cfg.data_dir = file;
    const auto port = free_udp_port();
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), port);

    // One promise releases all holders: each copy of the lambda carries its own copy of the shared
    // future, and a single set_value() wakes them all. The counter is shared by pointer for the
    // same reason.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto holding = std::make_shared<std::atomic<std::size_t>>(0);
    auto hold = [released, holding] {
        ++*holding;
        released.wait();
    };
    std::vector<rt::JoinHandle<void>> holders;
    for (std::size_t i = 0; i < rt::kMaxBlockingThreads; ++i)
        holders.push_back(rt::spawn(rt_, rt::spawn_blocking(hold)));
    // All threads must be held before the start begins. One idle thread would be enough to run its
    // store work, and the start could finish before the abort.
    ASSERT_TRUE(eventually([&] { return holding->load() == rt::kMaxBlockingThreads; }));

    // Three states can be told apart: an empty optional means the start never returned, otherwise
    // the inner result holds either an error or a node.
    auto outcome = std::make_shared<std::optional<kelu_net::NetResult<Transport>>>();
    // The config and the outcome are parameters, not captures: parameters are copied into the
    // coroutine's frame, whereas the lambda object is gone once this statement ends.
    auto caller = rt::spawn(rt_, [](TransportConfig cfg, auto outcome) -> rt::Task<void> {
        *outcome = co_await it::start(std::move(cfg));
        co_await rt::sleep(std::chrono::seconds(60));
    }(cfg, outcome));
    // Once the endpoint holds its port, the start waits for the pool (the abort lands on the
    // caller's strand only once it is suspended there).
    ASSERT_TRUE(eventually([&] { return port_in_use(port); }));
    // Abort first, release second. In the other order the start could run to its end before the
    // cancellation arrives, and the case under test would not occur.
    caller.abort();
    release.set_value();
    for (auto& h : holders) run(h.join());

    // The caller's sleep lasts 60 s and the join is given 5 s, so a lost cancellation shows up as
    // a failure here instead of a long wait.
    auto ended = run(caller.join(), 5s);
    EXPECT_TRUE(ended.is_cancelled()) << ended.description();
    // Although the caller counts as cancelled, the start returned to it and stored its own error
    // first.
    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE((*outcome)->has_value());
    EXPECT_EQ((**outcome).error().text.rfind("create data dir: ", 0), 0u) << (**outcome).error().text;
    // What the start built is released.
    EXPECT_TRUE(eventually([&] { return !port_in_use(port); }));
}

TEST_F(NodeTest, EndpointThatCannotBindFailsWithThePlatformText) {
    auto cfg = loopback_config();
    // Port 0 rules out a clash over a port, so the address alone makes the bind fail.
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::make_address_v4("192.0.2.1"), 0);  // not an address of this host
    auto r = run(it::start(cfg));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, NetError::Kind::Node);
    EXPECT_EQ(r.error().text.rfind("bind failed: ", 0), 0u) << r.error().text;
    EXPECT_EQ(to_string(r.error()), "iroh error: " + r.error().text);
}

TEST(NodeKey, FailingRandomSourceIsANodeErrorNotAnAbort) {
    // Stands in for the system's random source and reports an error without touching the buffer.
    auto failing = [](std::span<std::uint8_t>) { return std::make_error_code(std::errc::io_error); };
    auto r = it::detail::node_key(std::nullopt, failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NetError::node("getrandom failed: Input/output error"));
    EXPECT_EQ(to_string(r.error()), "iroh error: getrandom failed: Input/output error");
    // A given key never touches the source.
    auto given = it::detail::node_key(seed_of(3), failing);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, seed_of(3));
}

TEST(NodeKey, SystemSourceFillsEveryByte) {
    // Both arrays start as zeros, so a source that wrote nothing would leave them equal. Two real
    // fills of 64 bytes agree with a chance of 1 in 2^512.
    std::array<std::uint8_t, 64> a{}, b{};
    // A cleared error code converts to false, so EXPECT_FALSE means success here.
    EXPECT_FALSE(it::detail::os_random(a));
    EXPECT_FALSE(it::detail::os_random(b));
    EXPECT_NE(a, b);
}

namespace {

// Points a variable elsewhere for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid after setenv. The name is kept as a bare pointer and must outlive the object, as a
        // string literal does.
        if (const char* v = std::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again, not left behind as an empty string.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(NodeTest, WithoutDataDirNothingIsWritten) {
    // The working directory, the home directory and the temporary folder all point into one empty
    // directory while a node with a blob in memory runs.
    TempDir tmp;
    const auto before = std::filesystem::current_path();
    // Relative paths now resolve inside the empty directory too, so a stray write there would be
    // noticed.
    std::filesystem::current_path(tmp.path());
    {
        ScopedEnv home("HOME", tmp.path().string());
        ScopedEnv tmpdir("TMPDIR", tmp.path().string());
        ScopedEnv xdg("XDG_DATA_HOME", tmp.path().string());
        // Declared after the three guards, the node is destroyed before the variables get their
        // old values back.
        auto node = start();
        auto hash = run(node.blob_store().add_bytes(base::Bytes(200'000, 1)));
        EXPECT_TRUE(hash.has_value());
        run(it::shutdown(node));
    }
    // The block above uses EXPECT, not ASSERT: an early return would skip this line and leave the
    // following tests in the temporary directory.
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// ---- voice connections -----------------------------------------------------------------------------

TEST_F(NodeTest, VoiceConnectionReachesTheChannelAndChatIsRefused) {
    logging::Capture cap;
    auto a = start();
    auto b = start();
    auto rx = run(it::take_voice_receiver(a));
    ASSERT_TRUE(rx.has_value());

    auto dialled = run(b.endpoint().connect(addr_of(a), std::string(kelu_net::voice::kVoiceAlpn)));
    ASSERT_TRUE(dialled.has_value()) << to_string(dialled.error());
    auto got = run(rx->recv());
    ASSERT_TRUE(got.has_value());
    // The accepting side sees the dialler's identity, which is b's id and not its own.
    EXPECT_EQ(got->remote_node_id(), b.node_id());
    EXPECT_EQ(got->alpn(), "/iroh/roq/1");
    auto recs = cap.find("accepted incoming roq voice connection", kelu_net::voice::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Info);
    EXPECT_EQ(field(recs[0], "peer"), p2p::short_id(b.node_id()));

    // The refusal reaches the dialler as the result of connect() itself, so no connection object
    // exists to be closed.
    auto chat = run(b.endpoint().connect(addr_of(a), std::string(it::kChatAlpn)));
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(chat.error().kind, p2p::ErrorKind::AlpnRefused) << to_string(chat.error());
}

TEST_F(NodeTest, SecondTakeOfTheVoiceReceiverGivesNothing) {
    auto node = start();
    // The receiver is handed out once per node; later calls give an empty optional rather than an
    // error.
    EXPECT_TRUE(run(it::take_voice_receiver(node)).has_value());
    EXPECT_FALSE(run(it::take_voice_receiver(node)).has_value());
    EXPECT_FALSE(run(it::take_voice_receiver(node)).has_value());
}

TEST_F(NodeTest, VoiceChannelEndsOnceTheLastHandleOfTheNodeIsGone) {
    // Both outlive the block below, so the end of the node can be watched from outside. Neither
    // the receiver nor the endpoint handle keeps the node running.
    std::optional<kelu_net::voice::VoiceConnReceiver> rx;
    p2p::Endpoint ep;
    {
        auto t = run(it::start(loopback_config()));
        ASSERT_TRUE(t.has_value());
        rx = run(it::take_voice_receiver(*t));
        ep = t->endpoint();
    }
    // The router stops on its own, closes the endpoint and lets go of the acceptor's sender.
    EXPECT_FALSE(run(rx->recv(), 5s).has_value());
    EXPECT_TRUE(eventually([&] { return ep.is_closed(); }));
}

// ---- the voice acceptor on its own ----------------------------------------------------------------

namespace {

// Two connections from one loopback endpoint to another under the voice ALPN, seen from the
// accepting side.
struct VoicePair {
    p2p::Endpoint server, client;
    std::vector<p2p::Connection> dialled, accepted;
};

}  // namespace

class RoqAcceptorTest : public NodeTest {
protected:
    // Opens the connections one at a time and accepts each before dialling the next, so dialled[i]
    // and accepted[i] are the two ends of the same connection.
    VoicePair& pair(int n) {
        VoicePair& p = pairs_.emplace_back();
        p2p::EndpointConfig cfg;
        cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
        cfg.bind_v6.reset();
        cfg.alpns = {std::string(kelu_net::voice::kVoiceAlpn)};
        p.server = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
        p.client = *p2p::Endpoint::bind(rt_.executor(), crypto::SigningKey::generate(), cfg);
        // No relay is given; the client reaches the server by its id and the addresses it actually
        // bound, which carry the port the system chose.
        p2p::EndpointAddr to{p.server.node_id(), std::nullopt, p.server.bound_addrs()};
        for (int i = 0; i < n; ++i) {
            auto c = run(p.client.connect(to, std::string(kelu_net::voice::kVoiceAlpn)));
            p.dialled.push_back(*c);
            p.accepted.push_back(*run(p.server.accept()));
        }
        return p;
    }
    // Connections go first, then the endpoints that carry them. This can still call run(), because
    // a derived destructor finishes before the base class gives up the runtime.
    ~RoqAcceptorTest() override {
        for (auto& p : pairs_) {
            p.dialled.clear();
            p.accepted.clear();
            run(p.client.close());
            run(p.server.close());
        }
    }
    // pair() returns a reference into this container; a deque does not move existing elements when
    // one is added at the end, so earlier references stay valid.
    std::deque<VoicePair> pairs_;
};

TEST_F(RoqAcceptorTest, FullChannelMakesTheAcceptorWait) {
    auto& p = pair(2);
    // With room for one connection, the first accept fills the channel and returns, and the second
    // has to wait until recv() takes the first out.
    auto [tx, rx] = rt::mpsc::channel<p2p::Connection>(1);
    auto acceptor = std::make_shared<kelu_net::voice::RoqAcceptor>(tx);
    run(acceptor->accept(p.accepted[0]));
    auto second = rt::spawn(rt_, acceptor->accept(p.accepted[1]));
    // Gives the spawned task time to reach its wait; without the pause it might look unfinished
    // merely because it had not run yet.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(run(rx.recv()), p.accepted[0]);
    EXPECT_TRUE(run(second.join()).is_ok());
    EXPECT_EQ(run(rx.recv()), p.accepted[1]);
    // The channel used for voice in earnest has room for 32 connections; the size of 1 above only
    // makes the wait easy to reach.
    EXPECT_EQ(kelu_net::voice::voice_conn_channel().first.capacity(), 32u);
}

TEST_F(RoqAcceptorTest, GoneReceiverDropsTheConnectionWithAWarning) {
    logging::Capture cap;
    auto& p = pair(1);
    auto [tx, rx] = kelu_net::voice::voice_conn_channel();
    { auto gone = std::move(rx); }
    auto acceptor = std::make_shared<kelu_net::voice::RoqAcceptor>(tx);
    // The acceptor must get the last handle of the accepted side. One left in the vector could
    // keep the connection open, and the dialling side would not see it end.
    auto conn = std::move(p.accepted[0]);
    p.accepted.clear();
    run(acceptor->accept(std::move(conn)));
    auto recs = cap.find("voice acceptor channel closed, dropping incoming connection", kelu_net::voice::kLogTarget);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, logging::Level::Warn);
    // Nobody holds the accepted side any more: the dialling side sees the connection end.
    auto ended = run(p.dialled[0].closed(), 10s);
    EXPECT_NE(ended.kind, p2p::ErrorKind::Internal);
}

// ---- shutdown ---------------------------------------------------------------------------------------

TEST_F(NodeTest, ShutdownStopsTheRouterClosesTheEndpointAndLogsBothRecords) {
    // Started before the capture, so the ready record does not appear in the exact list below.
    auto node = start();
    logging::Capture cap;
    run(it::shutdown(node));
    EXPECT_TRUE(node.endpoint().is_closed());
    EXPECT_TRUE(node.router().is_shutdown());
    EXPECT_EQ(messages(cap, kTarget),
              (std::vector<std::string>{"shutting down iroh transport...", "transport shutdown complete"}));
    // find() also matches on part of a message: this text selects the completion record, not the
    // opening one.
    for (const auto& r : cap.find("transport shutdown", kTarget)) EXPECT_EQ(r.level, logging::Level::Info);
}

TEST_F(NodeTest, ShutdownOfANodeAlreadyShutDownReturnsAtOnceWithBothRecords) {
    auto node = start();
    // This first shutdown happens before the capture, so both records below come from the second
    // call.
    run(it::shutdown(node));
    logging::Capture cap;
    auto t0 = std::chrono::steady_clock::now();
    run(it::shutdown(node));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(messages(cap, kTarget),
              (std::vector<std::string>{"shutting down iroh transport...", "transport shutdown complete"}));
}

namespace {

// A handler whose shutdown holds the router's task until released, or throws.
class SlowHandler : public p2p::ProtocolHandler {
public:
    explicit SlowHandler(bool fail) : fail_(fail) {}
    rt::Task<void> accept(p2p::Connection) override { co_return; }
    // Sets entered before doing anything else, so a test can wait until the router's task is
    // inside. Releasing the token ends the wait normally and leaves aborted false; cancelling the
    // task surfaces as an exception, which is noted and thrown on so that the cancellation still
    // takes effect.
    rt::Task<void> shutdown() override {
        entered = true;
        if (fail_) throw std::runtime_error("handler exploded");
        try {
            co_await release.cancelled();
        } catch (...) {
            aborted = true;
            throw;
        }
    }
    rt::CancellationToken release;
    // Atomic because the test's thread polls the flags while the runtime sets them.
    std::atomic<bool> entered{false};
    std::atomic<bool> aborted{false};

private:
    bool fail_;
};

p2p::Endpoint loopback_endpoint(rt::Runtime& r) {
    p2p::EndpointConfig cfg;
    cfg.bind_v4 = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
    cfg.bind_v6.reset();
    return *p2p::Endpoint::bind(r.executor(), crypto::SigningKey::generate(), cfg);
}

}  // namespace

TEST_F(NodeTest, ConcurrentSecondShutdownReturnsAtOnceWhileTheFirstWaits) {
    auto slow = std::make_shared<SlowHandler>(false);
    auto router = p2p::RouterBuilder(loopback_endpoint(rt_)).accept("x/slow", slow).spawn();
    logging::Capture cap;
    auto first = rt::spawn(rt_, it::detail::shutdown_router(router));
    // Makes sure the first call is the one that waits for the router's task. Without this the
    // second could get there first and block, since nobody has released the handler yet.
    ASSERT_TRUE(eventually([&] { return slow->entered.load(); }));
    run(it::detail::shutdown_router(router));
    EXPECT_FALSE(first.is_finished());
    // Two opening records but one completion: the second call has finished while the first still
    // waits. Releasing the handler brings the completions to 2.
    EXPECT_EQ(messages(cap, kTarget),
              (std::vector<std::string>{"shutting down iroh transport...", "shutting down iroh transport...",
                                        "transport shutdown complete"}));
    slow->release.cancel();
    EXPECT_TRUE(run(first.join()).is_ok());
    EXPECT_EQ(cap.find("transport shutdown complete", kTarget).size(), 2u);
    EXPECT_TRUE(router.endpoint().is_closed());
}

TEST_F(NodeTest, PanickedRouterTaskIsLoggedAsAWarningWithoutCompletion) {
    auto failing = std::make_shared<SlowHandler>(true);
    auto router = p2p::RouterBuilder(loopback_endpoint(rt_)).accept("x/fail", failing).spawn();
    logging::Capture cap;
    // The handler's exception ends the router's task, and the shutdown reports it as a warning in
    // place of the completion record instead of throwing it at the caller.
    run(it::detail::shutdown_router(router));
    EXPECT_EQ(messages(cap, kTarget),
              (std::vector<std::string>{"shutting down iroh transport...",
                                        "transport shutdown error: task panicked: handler exploded"}));
    auto warn = cap.find("transport shutdown error", kTarget);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, logging::Level::Warn);
    // Closed by the test itself, so that it does not depend on a router task that ended with an
    // exception.
    auto ep = router.endpoint();
    run(ep.close());
}

TEST_F(NodeTest, CallerThatStopsWaitingCancelsTheRouterTask) {
    auto slow = std::make_shared<SlowHandler>(false);
    auto router = p2p::RouterBuilder(loopback_endpoint(rt_)).accept("x/slow", slow).spawn();
    logging::Capture cap;
    // The handler is never released here, so only the cancellation after 50 ms can end its wait.
    // The timeout then gives an empty result.
    auto limited = rt::timeout(50ms, it::detail::shutdown_router(router));
    EXPECT_FALSE(run(std::move(limited)).has_value());
    // Polled, because the router's task may notice the cancellation a little after the caller has
    // its result.
    EXPECT_TRUE(eventually([&] { return slow->aborted.load(); }));
    // The caller was cancelled in the middle of its wait, so it logs neither a completion nor an
    // error.
    EXPECT_EQ(messages(cap, kTarget), (std::vector<std::string>{"shutting down iroh transport..."}));
    auto ep = router.endpoint();
    run(ep.close());
}
