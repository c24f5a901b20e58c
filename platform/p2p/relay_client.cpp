#include "platform/p2p/relay_client.h"

#include <algorithm>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/p2p/peer_paths.h"
#include "platform/p2p/quic_internal.h"
#include "platform/p2p/relay_http.h"

namespace p2p::detail {

namespace {

constexpr const char* kRelayLog = "p2p::relay";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kBackoffStart = std::chrono::milliseconds(250);
constexpr auto kBackoffMax = std::chrono::seconds(30);
// A session this long resets the back-off.
constexpr auto kStableSession = std::chrono::seconds(10);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Nothing heard for this long: the server is gone.
constexpr std::uint64_t kSilenceNs = 45'000'000'000;
// A relay other than the home relay is left once unused this long.
constexpr std::uint64_t kIdleNs = 60'000'000'000;
// Past this mark senders are told to wait; past twice it packets are dropped.
constexpr std::size_t kQueueBytes = 1 << 20;
// Frames are written into chunks of about this size, each sent with one system call.
constexpr std::size_t kChunkBytes = 256 << 10;

relay::ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

RelayClient::RelayClient(std::shared_ptr<EndpointImpl> ep, std::vector<std::string> urls, bool home)
    : ep_(std::move(ep)), urls_(std::move(urls)), home_(home), backoff_(ep_->strand) {
    last_used_ = ep_->clock->now_ns();
}

bool RelayClient::serves(const std::string& url) const {
    return std::find(urls_.begin(), urls_.end(), url) != urls_.end();
}

void RelayClient::start() { asio::co_spawn(ep_->strand, run(shared_from_this()), asio::detached); }

void RelayClient::stop() {
    if (stopped_) return;
    stopped_ = true;
    backoff_.cancel();
    if (stream_) stream_->close();
    wake_.notify();
}

Task<void> RelayClient::run(std::shared_ptr<RelayClient> self) {
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffStart);
    std::minstd_rand jitter(static_cast<unsigned>(self->ep_->clock->now_ns()));
    while (!self->stopped_ && !self->ep_->closed) {
        const auto started = std::chrono::steady_clock::now();
        auto r = co_await self->session();
        self->disconnected();
        if (self->stopped_ || self->ep_->closed) break;
        if (!r) {
            logging::debug(kRelayLog, {{"url", self->url()}, {"error", to_string(r.error())}}, "relay connection ended");
        }
        if (!self->home_ && self->ep_->clock->now_ns() - self->last_used_ >= kIdleNs) break;
        if (std::chrono::steady_clock::now() - started >= kStableSession) delay = kBackoffStart;
        auto wait = delay + std::chrono::milliseconds(jitter() % (delay.count() / 4 + 1));
        self->backoff_.expires_after(wait);
        std::error_code ec;
        co_await self->backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffMax));
    }
    self->ep_->relay_ended(*self);
}

// Connects to the first server of the list that accepts this node, then carries frames until the
// connection ends.
Task<Result<void>> RelayClient::session() {
    Result<void> last = fail(ErrorKind::Network, "no relay URL");
    for (std::size_t i = 0; i < urls_.size() && !stopped_; ++i) {
        auto connect = connect_and_upgrade(i);
        auto c = co_await relay::within(kConnectTimeout, std::move(connect));
        if (!c) {
            if (stream_) stream_->close();
            reader_.reset();
            stream_.reset();
            logging::debug(kRelayLog, {{"url", urls_[i]}, {"error", to_string(c.error())}}, "cannot connect to relay");
            last = c;
            continue;
        }
        current_ = i;
        break;
    }
    if (!stream_ || stopped_) co_return last;

    auto stream = stream_;
    connected_ = true;
    last_heard_ = ep_->clock->now_ns();
    logging::debug(kRelayLog, {{"url", url()}, {"home", home_}}, "relay connected");
    if (record_) enqueue(relay::encode_frame(relay::FrameType::Publish, *record_));
    ep_->relay_accepted(*this);
    auto self = shared_from_this();
    asio::co_spawn(ep_->strand, writer(self, stream), asio::detached);

    auto keepalive = std::make_shared<asio::steady_timer>(ep_->strand);
    keep_alive(self, keepalive, stream);

    auto reader = std::move(reader_);
    for (;;) {
        auto st = co_await reader->wait_frame();
        if (st != relay::StreamReader::Status::Frame) break;
        last_heard_ = ep_->clock->now_ns();
        // Everything already read is handled in one batch, as a batch of UDP datagrams is: the
        // connections answer once at its end.
        ep_->receive_batch([&] {
            relay::FrameHeader h;
            relay::ByteView body;
            while (reader->take_frame(h, body) == relay::StreamReader::Status::Frame) on_frame(h, body);
        });
    }
    keepalive->cancel();
    stream->close();
    co_return fail(ErrorKind::Network, "relay connection closed");
}

// Pings keep proxies and NATs from dropping an idle connection and notice a dead server. The
// handler holds everything it uses: a tick already due when its session ends may still run (after
// the session, and perhaps once the next one has begun), and then does nothing.
void RelayClient::keep_alive(std::shared_ptr<RelayClient> self, std::shared_ptr<asio::steady_timer> timer,
                             std::shared_ptr<relay::Stream> stream) {
    timer->expires_after(kKeepAlive);
    timer->async_wait([self, timer, stream](const std::error_code& ec) {
        if (ec || !self->connected_ || self->stream_ != stream) return;
        const std::uint64_t now = self->ep_->clock->now_ns();
        if (now - self->last_heard_ >= kSilenceNs) {
            logging::debug(kRelayLog, {{"url", self->url()}}, "relay silent; reconnecting");
            stream->close();
            return;
        }
        if (!self->home_ && now - self->last_used_ >= kIdleNs) {
            logging::debug(kRelayLog, {{"url", self->url()}}, "leaving an unused relay");
            stream->close();
            return;
        }
        std::array<std::uint8_t, 8> nonce{};
        self->enqueue(relay::encode_frame(relay::FrameType::Ping, nonce));
        if (self->home_) self->ep_->probe_relay(*self);
        keep_alive(self, timer, stream);
    });
}

Task<Result<void>> RelayClient::connect_and_upgrade(std::size_t index) {
    const std::string& text = urls_[index];
    auto t = relay::target_of(text);
    if (!t) co_return fail(ErrorKind::Network, "invalid relay URL " + text);
    auto sock = co_await relay::tcp_connect(ep_->strand, t->host, t->port);
    if (!sock) co_return tl::unexpected(sock.error());
    std::error_code ec;
    auto remote = sock->remote_endpoint(ec);
    if (ec) co_return fail(ErrorKind::Network, ec.message());
    if (t->tls) {
        auto cfg = ep_->relay_tls();
        if (!cfg) co_return tl::unexpected(cfg.error());
        auto s = relay::tls_stream(std::move(*sock), *cfg, t->host);
        if (!s) co_return tl::unexpected(s.error());
        stream_ = std::move(*s);
    } else {
        stream_ = relay::plain_stream(std::move(*sock));
    }
    auto stream = stream_;
    if (auto h = co_await stream->handshake(); !h) co_return h;
    auto up = upgrade(stream, t->host_header, text);
    auto challenge = co_await std::move(up);
    if (!challenge) co_return tl::unexpected(challenge.error());
    loopback_ = remote.address().is_loopback();
    probe_target_.reset();
    if (challenge->udp_port != 0) probe_target_ = SocketAddr(remote.address(), challenge->udp_port);
    co_return Result<void>{};
}

// The answer to a challenge of the relay dialled at `text`. The signature is for that relay and no
// other: a server that names itself otherwise may be passing another relay's challenge through,
// and gets nothing to pass back.
Result<relay::Auth> RelayClient::answer(const relay::Challenge& ch, const std::string& text) const {
    const auto dialled = relay::relay_name(text);
    if (!dialled) return fail(ErrorKind::Network, "invalid relay URL " + text);
    if (ch.relay != *dialled) {
        logging::warn(kRelayLog, {{"url", text}, {"name", ch.relay}}, "relay names itself differently; not signing in");
        return fail(ErrorKind::Network, fmt::format("the relay at {} names itself {}", *dialled, ch.relay));
    }
    return relay::sign_auth(*ep_->key, *dialled, ch);
}

// The HTTP upgrade and the node-key challenge; the server's challenge once it has accepted us.
Task<Result<relay::Challenge>> RelayClient::upgrade(std::shared_ptr<relay::Stream> stream, std::string host_header,
                                                   std::string text) {
    const std::string request = fmt::format(
        "GET /relay HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\nUser-Agent: kelu\r\n\r\n",
        host_header, relay::kUpgradeToken);
    if (auto w = co_await stream->write_all(text_bytes(request)); !w) co_return tl::unexpected(w.error());

    // One reader for the whole connection: frames may follow the head and Accepted at once.
    reader_ = std::make_unique<relay::StreamReader>(*stream);
    auto& reader = *reader_;
    auto head_text = co_await reader.head();
    if (!head_text) co_return fail(ErrorKind::Network, "no HTTP answer from the relay");
    auto head = http::parse_response(*head_text);
    if (!head) co_return fail(ErrorKind::Network, "malformed HTTP answer from the relay");
    if (head->status != 101 || !head->has_token("upgrade", relay::kUpgradeToken))
        co_return fail(ErrorKind::Network, fmt::format("relay answered {} {}", head->status, head->reason));
    relay::FrameHeaderAndBytes f;
    if (co_await reader.frame(f) != relay::StreamReader::Status::Frame ||
        f.header.type != static_cast<std::uint8_t>(relay::FrameType::Challenge))
        co_return fail(ErrorKind::Network, "no challenge from the relay");
    auto ch = relay::decode_challenge(f.body());
    if (!ch || ch->version != relay::kProtocolVersion) co_return fail(ErrorKind::Network, "unsupported relay protocol");
    auto auth = answer(*ch, text);
    if (!auth) co_return tl::unexpected(auth.error());
    const auto auth_frame = relay::encode_frame(relay::FrameType::Auth, relay::encode_auth(*auth));
    if (auto w = co_await stream->write_all(auth_frame); !w) co_return tl::unexpected(w.error());
    if (co_await reader.frame(f) != relay::StreamReader::Status::Frame)
        co_return fail(ErrorKind::Network, "relay closed the connection during authentication");
    if (f.header.type == static_cast<std::uint8_t>(relay::FrameType::Refused)) {
        std::string why(f.body().begin(), f.body().end());
        logging::warn(kRelayLog, {{"url", text}, {"reason", why}}, "relay refused this node");
        co_return fail(ErrorKind::Refused, why);
    }
    if (f.header.type != static_cast<std::uint8_t>(relay::FrameType::Accepted))
        co_return fail(ErrorKind::Network, "unexpected frame during authentication");
    co_return *ch;
}

void RelayClient::on_frame(const relay::FrameHeader& h, relay::ByteView body) {
    switch (static_cast<relay::FrameType>(h.type)) {
    case relay::FrameType::Recv: {
        auto p = relay::decode_packet_body(body);
        if (!p) break;
        last_used_ = last_heard_;
        ep_->peers->on_relay_packet(url(), p->node, p->packet);
        break;
    }
    case relay::FrameType::PeerGone:
        if (body.size() == 32) {
            NodeId id{};
            std::copy(body.begin(), body.end(), id.begin());
            ep_->peers->on_peer_gone(url(), id);
        }
        break;
    default: break;  // Pong and anything unknown: only a sign of life
    }
}

void RelayClient::enqueue(relay::Bytes frame) { append(relay::FrameType(frame[0]), nullptr, relay::ByteView(frame).subspan(relay::kFrameHeader)); }

// Writes one frame (a node id first when `node` is given) at the end of the queue's last chunk.
void RelayClient::append(relay::FrameType type, const NodeId* node, relay::ByteView body) {
    const std::size_t len = (node ? node->size() : 0) + body.size();
    const std::size_t total = relay::kFrameHeader + len;
    if (queue_.empty() || queue_.back().size() + total > kChunkBytes) {
        queue_.emplace_back();
        queue_.back().reserve(std::max(kChunkBytes, total));
    }
    auto& chunk = queue_.back();
    chunk.push_back(static_cast<std::uint8_t>(type));
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    if (node) chunk.insert(chunk.end(), node->begin(), node->end());
    chunk.insert(chunk.end(), body.begin(), body.end());
    queued_bytes_ += total;
    wake_.notify();
}

bool RelayClient::writable(ConnImpl* waiter) {
    if (!connected_ || queued_bytes_ < kQueueBytes) return true;
    if (waiter) {
        auto w = waiter->weak_from_this();
        bool found = std::any_of(waiters_.begin(), waiters_.end(),
                                 [&](const std::weak_ptr<ConnImpl>& x) { return !x.owner_before(w) && !w.owner_before(x); });
        if (!found) waiters_.push_back(std::move(w));
    }
    return false;
}

bool RelayClient::send(const NodeId& dst, const std::uint8_t* data, std::size_t n, ConnImpl* waiter) {
    last_used_ = ep_->clock->now_ns();
    if (n == 0 || n > relay::kMaxPacket) return true;
    // Past twice the mark the packet is lost, like any packet on a congested path.
    if (queued_bytes_ + n > 2 * kQueueBytes) return !writable(waiter);
    append(relay::FrameType::Send, &dst, {data, n});
    // While connected the writer drains the queue soon: the sender waits for it.
    return writable(waiter);
}

void RelayClient::publish(relay::Bytes record) {
    record_ = record;
    if (connected_) enqueue(relay::encode_frame(relay::FrameType::Publish, record));
}

Task<void> RelayClient::writer(std::shared_ptr<RelayClient> self, std::shared_ptr<relay::Stream> stream) {
    std::vector<relay::Bytes> batch;
    while (self->stream_ == stream && self->connected_) {
        if (self->queue_.empty()) {
            co_await self->wake_.wait();
            continue;
        }
        // Every chunk so far, the last one included: new frames start a new chunk.
        batch.clear();
        std::size_t bytes = 0;
        while (!self->queue_.empty()) {
            bytes += self->queue_.front().size();
            batch.push_back(std::move(self->queue_.front()));
            self->queue_.pop_front();
        }
        self->queued_bytes_ -= std::min(self->queued_bytes_, bytes);
        auto w = co_await stream->write_all(batch);
        if (!w) {
            stream->close();
            break;
        }
        self->drained();
    }
}

void RelayClient::drained() {
    if (waiters_.empty() || queued_bytes_ > kQueueBytes / 2) return;
    auto w = std::move(waiters_);
    waiters_.clear();
    for (auto& x : w)
        if (auto c = x.lock()) ep_->mark_dirty(c.get());
}

void RelayClient::disconnected() {
    const bool was = connected_;
    connected_ = false;
    if (stream_) stream_->close();
    stream_.reset();
    queue_.clear();
    queued_bytes_ = 0;
    wake_.notify();
    auto w = std::move(waiters_);
    waiters_.clear();
    for (auto& x : w)
        if (auto c = x.lock()) ep_->mark_dirty(c.get());
    if (was) ep_->relay_lost(*this);
}

}  // namespace p2p::detail
