#include "src/net/iroh_transport.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace kelu_net::iroh_transport {

using namespace std::chrono_literals;

namespace {

constexpr int kRelayTries = 100;
constexpr auto kRelayPause = 100ms;
constexpr int kDialAddrAttempts = 2;
constexpr auto kDialAddrPause = 200ms;

std::string short_id(const base::NodeId& id, std::size_t bytes) { return p2p::short_id(id, bytes); }

rt::Task<std::optional<p2p::RemoteInfo>> remote_info(p2p::Endpoint ep, base::NodeId id) {
    co_return ep.remote_info(id);
}

}  // namespace

Transport::Node::~Node() {
    // The router's task holds the endpoint and the handlers, not this node: without the signal it
    // would keep serving after the last handle is gone.
    router.cancel_token().cancel();
}

// ---- detail --------------------------------------------------------------------------------------

namespace detail {

std::error_code os_random(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

NetResult<crypto::Seed> node_key(const std::optional<crypto::Seed>& given, const RandomSource& random) {
    if (given) return *given;
    crypto::Seed seed;
    if (auto ec = random(seed.span()))
        return tl::unexpected(NetError::node(fmt::format("getrandom failed: {}", ec.message())));
    return seed;
}

rt::Task<void> real_sleep(rt::Duration d) { co_await rt::sleep(d); }

std::string relay_debug(const std::optional<url::Url>& relay) {
    if (!relay) return "None";
    return fmt::format("Some(\"{}\")", relay->href());
}

NodeAddress own_address(const p2p::Endpoint& ep) {
    auto own = ep.own_addr();
    if (auto rec = from_endpoint_addr(own)) return std::move(*rec);
    own.relay_url.reset();
    if (auto rec = from_endpoint_addr(own)) return std::move(*rec);
    return NodeAddress{own.id, {}};
}

void insert_record(p2p::AddressBook& book, const NodeAddress& addr, std::chrono::system_clock::time_point now) {
    // The endpoint's address holds one relay URL; any further ones go in as relay-only updates of
    // the same entry with the same stamp, so the entry ends up with the union of everything.
    book.insert(to_endpoint_addr(addr), now);
    bool first = true;
    for (const auto& entry : addr.addrs) {
        const auto* relay = std::get_if<endpoint_addr::RelayEntry>(&entry);
        if (!relay) continue;
        if (first) {
            first = false;
            continue;
        }
        p2p::EndpointAddr more;
        more.id = addr.id;
        more.relay_url = relay->url.href();
        book.insert(more, now);
    }
}

rt::Task<NodeAddress> wait_for_relay(std::function<NodeAddress()> read_own_addr, Sleep sleep) {
    for (int i = 0; i < kRelayTries; ++i) {
        auto addr = read_own_addr();
        if (addr.has_relay()) {
            logging::info(kLogTarget,
                          {{"elapsed_ms", static_cast<std::int32_t>(i * 100)},
                           {"relay_url", relay_debug(addr.relay_url())},
                           {"direct_addrs", addr.addrs.size()}},
                          "relay URL acquired");
            co_return addr;
        }
        if (i > 0 && i % 10 == 0) {
            logging::warn(kLogTarget,
                          {{"elapsed_ms", static_cast<std::int32_t>(i * 100)}, {"direct_addrs", addr.addrs.size()}},
                          "still waiting for relay URL...");
        }
        auto pause = sleep(kRelayPause);
        co_await std::move(pause);
    }
    auto last = read_own_addr();
    logging::error(kLogTarget, {{"direct_addrs", last.addrs.size()}, {"has_relay", last.has_relay()}},
                   "relay URL NOT acquired after 10s — WAN connectivity will fail");
    co_return last;
}

rt::Task<std::optional<NodeAddress>> peer_dial_addr(base::NodeId peer, PeerInfo info, Sleep sleep) {
    if (!crypto::is_valid_public_key(peer)) co_return std::nullopt;
    for (int attempt = 0; attempt < kDialAddrAttempts; ++attempt) {
        auto ask = info(peer);
        auto known = co_await std::move(ask);
        if (known) {
            for (const auto& text : known->relay_urls) {
                auto url = url::Url::parse(text);
                if (!url) continue;
                logging::debug(kLogTarget, {{"peer", short_id(peer, 4)}, {"relay_url", url->href()}},
                               "got peer EndpointAddr with relay");
                co_return NodeAddress{peer, {endpoint_addr::relay_entry(std::move(*url))}};
            }
        }
        if (attempt == 0) {
            auto pause = sleep(kDialAddrPause);
            co_await std::move(pause);
        }
    }
    logging::debug(kLogTarget, {{"peer", short_id(peer, 4)}}, "bare EndpointAddr (no relay URL)");
    co_return NodeAddress{peer, {}};
}

rt::Task<void> shutdown_router(p2p::Router router) {
    logging::info(kLogTarget, "shutting down iroh transport...");
    auto token = router.cancel_token();
    if (!token.is_cancelled()) {
        token.cancel();
        if (auto task = router.take_task()) {
            // A caller that stops waiting drops this handle, and with it the router's task.
            task->abort_on_drop();
            auto joined = task->join();
            auto result = co_await std::move(joined);
            if (!result.is_ok()) {
                logging::warn(kLogTarget, "transport shutdown error: {}", result.description());
                co_return;
            }
        }
    }
    logging::info(kLogTarget, "transport shutdown complete");
}

}  // namespace detail

// ---- the node ------------------------------------------------------------------------------------

void Transport::register_peer_addr(NodeAddress addr) const {
    const auto relay = addr.relay_url();
    logging::debug(kLogTarget,
                   {{"peer", short_id(addr.id, 4)}, {"relay_url", relay ? relay->href() : std::string("None")}},
                   "registered peer in MemoryLookup");
    detail::insert_record(*n_->address_book, addr, std::chrono::system_clock::now());
}

namespace {

NetResult<p2p::Endpoint> bind_endpoint(const TransportConfig& config, const crypto::SigningKey& key,
                                       std::shared_ptr<p2p::AddressBook> book, const asio::any_io_executor& ex) {
    p2p::EndpointConfig cfg;
    cfg.bind_v4 = config.bind_v4;
    cfg.bind_v6 = config.bind_v6;
    cfg.alpns = {std::string(kChatAlpn), std::string(gossip::kAlpn), std::string(voice::kVoiceAlpn)};
    cfg.address_book = std::move(book);
    cfg.relay_mode = config.relay_mode;
    auto endpoint = p2p::Endpoint::bind(ex, key, std::move(cfg));
    if (!endpoint) return tl::unexpected(NetError::node(to_string(endpoint.error())));
    return std::move(*endpoint);
}

// Creates the directory and its parents; an existing directory is fine, an existing file is not.
std::error_code make_data_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && !std::filesystem::is_directory(dir)) ec = std::make_error_code(std::errc::file_exists);
    return ec;
}

struct Stores {
    blobs::Store blobs;
    docs::Docs docs;
};

// The blob and document stores: persistent and rooted directly in the data directory (created
// first), or in memory. Blocks on the file system. A store opened before a failure is closed.
NetResult<Stores> open_stores(const std::optional<std::filesystem::path>& data_dir, const p2p::Endpoint& endpoint) {
    Stores s;
    if (data_dir) {
        if (auto ec = make_data_dir(*data_dir))
            return tl::unexpected(NetError::node(fmt::format("create data dir: {}", ec.message())));
        auto blob_store = blobs::Store::open(*data_dir);
        if (!blob_store)
            return tl::unexpected(NetError::node(fmt::format("open blobs store: {}", to_string(blob_store.error()))));
        s.blobs = std::move(*blob_store);
    } else {
        s.blobs = blobs::Store::memory();
    }
    auto docs = data_dir ? docs::Docs::open(*data_dir, endpoint, s.blobs) : docs::Docs::memory(endpoint, s.blobs);
    if (!docs) return tl::unexpected(NetError::node(fmt::format("docs spawn failed: {}", to_string(docs.error()))));
    s.docs = std::move(*docs);
    return s;
}

}  // namespace

Transport Transport::assemble(const TransportConfig& config, p2p::Endpoint endpoint, gossip::Gossip gossip,
                              std::shared_ptr<p2p::AddressBook> book, blobs::Store blob_store, docs::Docs docs) {
    // 7. Voice channel.
    auto [voice_tx, voice_rx] = voice::voice_conn_channel();

    // 8. Protocol router: the gossip overlay, the blob store's content, the document store's sync,
    // the voice acceptor last.
    p2p::RouterBuilder builder(endpoint);
    builder.accept(std::string(gossip::kAlpn), gossip.protocol_handler());
    builder.accept(std::string(blobs::kAlpn), blob_store.protocol_handler());
    builder.accept(std::string(docs::kAlpn), docs.protocol_handler());
    builder.accept(std::string(voice::kVoiceAlpn), std::make_shared<voice::RoqAcceptor>(std::move(voice_tx)));
    auto router = builder.spawn();
    auto node =
        std::make_shared<Node>(std::move(blob_store), endpoint, std::move(gossip), std::move(router), std::move(docs));
    node->address_book = std::move(book);

    // 9. Peer table.
    node->peer_table = std::make_shared<SharedPeerTable>();
    node->peer_table->table.duration = config.peer_table_duration;

    node->voice_rx_slot = std::make_shared<VoiceRxSlot>();
    node->voice_rx_slot->rx.emplace(std::move(voice_rx));

    // 10. Ready record.
    const auto own = detail::own_address(endpoint);
    logging::info(kLogTarget,
                  {{"node_id", short_id(endpoint.node_id(), 6)},
                   {"relay_url", detail::relay_debug(own.relay_url())},
                   {"relay_mode", config.relay_mode.name()}},
                  "iroh transport ready");
    return Transport(std::move(node));
}

namespace {

rt::Task<NetResult<ImportedDoc>> import_doc(docs::Docs store, base::Bytes ticket_bytes) {
    // The author first: a bad ticket is reported only once the author is known.
    auto asking = store.author_default();
    auto author = co_await std::move(asking);
    if (!author) co_return tl::unexpected(NetError::node(fmt::format("author_default: {}", to_string(author.error()))));

    if (ticket_bytes.empty()) {
        auto creating = store.create();
        auto doc = co_await std::move(creating);
        if (!doc)
            co_return tl::unexpected(NetError::node(fmt::format("create doc (fallback): {}", to_string(doc.error()))));
        co_return ImportedDoc{std::move(*doc), *author};
    }

    auto ticket = decode_room_doc_ticket(ticket_bytes);
    if (!ticket)
        co_return tl::unexpected(NetError::serialization(fmt::format("bad doc ticket: {}", to_string(ticket.error()))));

    auto importing = store.import(to_capability(ticket->access));
    auto doc = co_await std::move(importing);
    if (!doc) co_return tl::unexpected(NetError::node(fmt::format("import doc: {}", to_string(doc.error()))));
    std::vector<p2p::EndpointAddr> peers;
    peers.reserve(ticket->nodes.size());
    for (const auto& node : ticket->nodes) peers.push_back(to_endpoint_addr(node));
    auto syncing = doc->start_sync(std::move(peers));
    auto started = co_await std::move(syncing);
    if (!started) co_return tl::unexpected(NetError::node(fmt::format("import doc: {}", to_string(started.error()))));
    co_return ImportedDoc{std::move(*doc), *author};
}

}  // namespace

namespace {

rt::Task<NetResult<gossip::Subscription>> subscribe_topic(Transport t, gossip::TopicId topic,
                                                          std::vector<NodeAddress> bootstrap) {
    // Every address goes into the book before the overlay first dials a bootstrap peer.
    std::vector<base::NodeId> ids;
    ids.reserve(bootstrap.size());
    for (const auto& rec : bootstrap) {
        const auto relay = rec.relay_url();
        const std::string peer = short_id(rec.id, 6);
        logging::info(kLogTarget,
                      {{"peer", peer},
                       {"has_relay", relay.has_value()},
                       {"relay_url", relay ? relay->href() : std::string("None")},
                       {"direct_addrs", rec.addrs.size()}},
                      "subscribe_topic: registering bootstrap peer");
        if (!relay) {
            logging::warn(kLogTarget, {{"peer", peer}},
                          "bootstrap peer has NO relay URL — WAN connectivity to this peer will depend on PKARR DNS");
        }
        detail::insert_record(*t.address_book(), rec, std::chrono::system_clock::now());
        ids.push_back(rec.id);
    }
    logging::info(kLogTarget, {{"peers", bootstrap.size()}}, "subscribe_topic: subscribing (mesh forms in background)");
    auto subscribing = t.gossip().subscribe(topic, std::move(ids));
    auto sub = co_await std::move(subscribing);
    if (!sub) co_return tl::unexpected(NetError::node(to_string(sub.error())));
    co_return std::move(*sub);
}

}  // namespace

rt::Task<NetResult<gossip::Subscription>> Transport::subscribe_topic(gossip::TopicId topic,
                                                                     std::vector<NodeAddress> bootstrap) const {
    return iroh_transport::subscribe_topic(*this, topic, std::move(bootstrap));
}

rt::Task<NetResult<ImportedDoc>> Transport::import_doc(base::Bytes ticket) const {
    return iroh_transport::import_doc(n_->docs, std::move(ticket));
}

rt::Task<NetResult<Transport>> start(TransportConfig config) {
    // 1. Node key.
    auto seed = detail::node_key(config.secret_key, detail::os_random);
    if (!seed) co_return tl::unexpected(std::move(seed.error()));
    const crypto::SigningKey key(*seed);

    // 3. Address book, and 4. the endpoint; its state lives on the runtime's context, not on this
    // task's strand.
    auto book = std::make_shared<p2p::AddressBook>();
    auto ex = rt::current_executor();
    if (!ex) ex = co_await asio::this_coro::executor;
    auto endpoint = bind_endpoint(config, key, book, *ex);
    if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));

    // 5. Gossip overlay.
    gossip::Config gossip_cfg;
    gossip_cfg.max_message_size = kMaxGossipMessage;
    auto overlay = gossip::Gossip::spawn(*endpoint, std::move(gossip_cfg));

    // 6. Stores, off the runtime's workers. A failure releases what was built.
    auto opening = rt::spawn_blocking([dir = config.data_dir, ep = *endpoint] { return open_stores(dir, ep); });
    auto stores = co_await std::move(opening);
    if (!stores) {
        // Released even when the caller has given up on this start meanwhile. The setting belongs
        // to the caller's whole coroutine chain, so it is put back before returning.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await overlay.shutdown();
        co_await endpoint->close();
        co_await asio::this_coro::throw_if_cancelled(throws);
        co_return tl::unexpected(std::move(stores.error()));
    }

    co_return Transport::assemble(config, std::move(*endpoint), std::move(overlay), std::move(book),
                                  std::move(stores->blobs), std::move(stores->docs));
}

rt::Task<std::optional<voice::VoiceConnReceiver>> take_voice_receiver(Transport t) {
    auto slot = t.voice_rx_slot();
    auto locking = slot->lock.lock();
    auto guard = co_await std::move(locking);
    co_return std::exchange(slot->rx, std::nullopt);
}

rt::Task<NodeAddress> wait_for_relay(Transport t) {
    auto ep = t.endpoint();
    auto body = detail::wait_for_relay([ep] { return detail::own_address(ep); }, detail::real_sleep);
    co_return co_await std::move(body);
}

rt::Task<std::optional<NodeAddress>> peer_dial_addr(Transport t, base::NodeId peer) {
    auto ep = t.endpoint();
    auto body = detail::peer_dial_addr(
        peer, [ep](base::NodeId id) { return remote_info(ep, id); }, detail::real_sleep);
    co_return co_await std::move(body);
}

rt::Task<void> shutdown(Transport t) {
    auto body = detail::shutdown_router(t.router());
    co_await std::move(body);
}

}  // namespace kelu_net::iroh_transport
