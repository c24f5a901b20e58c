#include "src/net/roq/session.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "platform/log/log.h"
#include "platform/rt/join_set.h"
#include "platform/rt/mpsc.h"
#include "platform/rt/runtime.h"
#include "platform/rt/select.h"

#include <asio/this_coro.hpp>

namespace kelu_net::roq {

namespace {

struct BudgetShare {
    BudgetShare(std::shared_ptr<StreamBudget> b, std::size_t n, std::atomic<std::size_t>& used)
        : budget(std::move(b)), bytes(n), used(used) {}
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { used.fetch_sub(bytes); }
    std::shared_ptr<StreamBudget> budget;  // keeps `used` alive
    std::size_t bytes;
    std::atomic<std::size_t>& used;
};

asio::any_io_executor executor_here() {
    auto ex = rt::current_executor();
    if (!ex) throw std::logic_error("RoqSession made outside the runtime");
    return *ex;
}

std::pair<FlowSender, FlowReceiver> flow_queue() { return rt::mpsc::channel<FlowPacket>(kFlowQueueCapacity); }

// A new parked flow for `id`, holding its own receiver; the entry's sender is returned for delivery.
FlowSender park_flow(RecvFlows& reg, std::uint64_t id) {
    auto [tx, rx] = flow_queue();
    RecvFlowEntry e;
    e.sender = tx;
    e.pending.emplace(std::move(rx), id);
    e.parked = std::make_shared<std::atomic<bool>>(true);
    reg.flows.emplace(id, std::move(e));
    return tx;
}

// Under the registry lock: whether another parked flow may be made; warns (rate-limited) if not.
bool may_park(RecvFlows& reg, std::uint64_t id) {
    if (reg.parked_count() < kMaxParkedFlows) return true;
    if (auto n = reg.too_many_parked.hit())
        logging::warn(kSessionTarget, {{"flow_id", id}, {"count", *n}}, "roq too many parked flows, dropping packet");
    return false;
}

}  // namespace

std::shared_ptr<void> StreamBudget::reserve(const std::shared_ptr<StreamBudget>& budget, std::uint64_t n) {
    std::size_t used = budget->used_.load();
    do {
        if (n > budget->limit_ - used) return nullptr;
    } while (!budget->used_.compare_exchange_weak(used, used + static_cast<std::size_t>(n)));
    return std::make_shared<BudgetShare>(budget, static_cast<std::size_t>(n), budget->used_);
}

std::size_t RecvFlows::parked_count() const {
    std::size_t n = 0;
    for (const auto& [id, e] : flows) n += e.pending.has_value();
    return n;
}

RoqSession::RoqSession(p2p::Connection connection) : RoqSession(executor_here(), std::move(connection)) {}

RoqSession::RoqSession(const asio::any_io_executor& ex, p2p::Connection conn) : connection(std::move(conn)) {
    loop_task = std::make_shared<rt::JoinHandle<void>>(
        rt::spawn(ex, session::session_loop(connection, recv_flows), rt::AbortOnDrop::Yes));
}

rt::Task<tl::expected<SendFlow, Error>> RoqSession::new_send_flow(std::uint64_t flow_id) {
    auto flows = send_flows;
    auto guard = co_await flows->mu.lock();
    if (flows->flows.contains(flow_id)) co_return tl::unexpected(Error{ErrorKind::DuplicatedFlowId, flow_id, {}, {}});
    SendFlow flow(connection, flow_id);
    flows->flows.emplace(flow_id, flow);
    co_return flow;
}

rt::Task<tl::expected<ReceiveFlow, Error>> RoqSession::new_receive_flow(std::uint64_t flow_id) {
    auto reg = recv_flows;
    auto guard = co_await reg->mu.lock();
    if (auto it = reg->flows.find(flow_id); it != reg->flows.end()) {
        RecvFlowEntry& e = it->second;
        if (!e.pending) co_return tl::unexpected(Error{ErrorKind::DuplicatedFlowId, flow_id, {}, {}});
        ReceiveFlow flow = std::move(*e.pending);
        e.pending.reset();
        e.parked->store(false);
        logging::trace(kSessionTarget, {{"flow_id", flow_id}}, "found incoming flow");
        co_return flow;
    }
    auto [tx, rx] = flow_queue();
    RecvFlowEntry e;
    // Once the loop has ended nothing will deliver: the flow reads "session is closed".
    if (!reg->closed) e.sender = std::move(tx);
    e.parked = std::make_shared<std::atomic<bool>>(false);
    reg->flows.emplace(flow_id, std::move(e));
    co_return ReceiveFlow(std::move(rx), flow_id);
}

namespace session {

namespace {

// What the loop's two feeders report: an accepted stream, a datagram, or the end of the connection
// seen by one of them.
struct LoopEvent {
    enum class Source { AcceptUni, ReadDatagram } source;
    p2p::RecvStream stream;
    base::Bytes datagram;
    std::optional<p2p::Error> error;
};

using EventSender = rt::mpsc::Sender<LoopEvent>;
constexpr std::size_t kEventQueue = 32;

// The feeders take streams (or datagrams) off the connection one at a time and queue them for the
// loop, so that the loop waits only on queues that lose nothing when a wait is cancelled. A feeder
// ends after it has queued the connection's end.
rt::Task<void> feed(LoopEvent::Source source, p2p::Connection conn, EventSender tx) {
    for (;;) {
        LoopEvent ev{source, {}, {}, {}};
        if (source == LoopEvent::Source::AcceptUni) {
            auto accept = conn.accept_uni();
            auto s = co_await std::move(accept);
            if (s)
                ev.stream = std::move(*s);
            else
                ev.error = s.error();
        } else {
            auto read = conn.read_datagram();
            auto d = co_await std::move(read);
            if (d)
                ev.datagram = std::move(*d);
            else
                ev.error = d.error();
        }
        const bool last = ev.error.has_value();
        auto send = tx.send(std::move(ev));
        if (!co_await std::move(send) || last) co_return;
    }
}

// The per-datagram warnings, each written at most once a second.
struct DatagramWarnings {
    RateLimited bad_flow_id;
    RateLimited receiver_gone;
    RateLimited parked_full;
};

rt::Task<void> route_datagram(RecvFlows& reg, base::Bytes bytes, DatagramWarnings& warn) {
    logging::trace(kSessionTarget, "roq received datagram: {} bytes", bytes.size());
    auto d = RoqDatagram::decode(SharedBytes(std::move(bytes)));
    if (!d) {
        if (auto n = warn.bad_flow_id.hit()) logging::warn(kSessionTarget, {{"count", *n}}, "roq invalid flow id in datagram");
        co_return;
    }
    const std::uint64_t id = d->flow_id;
    auto lock = reg.mu.lock();
    auto guard = co_await std::move(lock);
    FlowPacket packet{std::move(d->packet), nullptr};
    auto it = reg.flows.find(id);
    if (it == reg.flows.end()) {
        if (!may_park(reg, id)) co_return;
        logging::debug(kSessionTarget, {{"flow_id", id}}, "roq creating new recv flow from datagram");
        auto tx = park_flow(reg, id);
        tx.try_send(std::move(packet));  // a new queue has room
        co_return;
    }
    RecvFlowEntry& e = it->second;
    if (!e.sender) co_return;
    if (e.pending) {
        // Nobody drains a parked queue: never wait on it.
        if (e.sender->try_send(std::move(packet)) != rt::mpsc::TrySendResult::Ok) {
            if (auto n = warn.parked_full.hit())
                logging::debug(kSessionTarget, {{"flow_id", id}, {"count", *n}}, "roq parked flow full, dropping packet");
        }
        co_return;
    }
    // A claimed flow is read all the time: wait for room, holding the lock.
    FlowSender tx = *e.sender;
    auto send = tx.send(std::move(packet));
    if (!co_await std::move(send)) {
        if (auto n = warn.receiver_gone.hit())
            logging::warn(kSessionTarget, {{"flow_id", id}, {"count", *n}}, "roq failed to send to receiver: {}",
                          "channel closed");
    }
}

void log_stream_task_end(const rt::JoinResult<void>& r) {
    if (r.is_ok())
        logging::trace(kSessionTarget, "roq stream task finished");
    else if (r.is_panic())
        logging::error(kSessionTarget, "roq stream task panicked: {}", r.description());
    else
        logging::trace(kSessionTarget, "roq stream task cancelled: {}", r.description());
}

}  // namespace

rt::Task<void> session_loop(p2p::Connection connection, std::shared_ptr<RecvFlows> recv_flows) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::mpsc::channel<LoopEvent>(kEventQueue);
    // Dropping the handles (the loop ended or was aborted) aborts the feeders.
    auto streams = rt::spawn(ex, feed(LoopEvent::Source::AcceptUni, connection, tx), rt::AbortOnDrop::Yes);
    auto datagrams =
        rt::spawn(ex, feed(LoopEvent::Source::ReadDatagram, connection, std::move(tx)), rt::AbortOnDrop::Yes);
    rt::JoinSet<void> stream_tasks;
    DatagramWarnings warn;
    std::optional<p2p::Error> datagram_end;

    for (;;) {
        std::optional<LoopEvent> ev;
        if (stream_tasks.empty()) {
            auto next = rx.recv();
            ev = co_await std::move(next);
        } else {
            auto joined = stream_tasks.join_next();
            auto next = rx.recv();
            auto race = rt::select(std::move(joined), std::move(next));
            auto r = co_await std::move(race);
            if (r.index() == 0) {
                if (auto& j = std::get<0>(r)) log_stream_task_end(*j);
                continue;
            }
            ev = std::move(std::get<1>(r));
        }
        if (!ev) {  // both feeders gone: only after they reported the end
            if (datagram_end)
                logging::warn(kSessionTarget, "roq connection terminated (read_datagram): {}", *datagram_end);
            break;
        }
        if (ev->error) {
            // Both sources fail once the connection has ended; the stream source is the one
            // reported, as it is looked at first. Reading datagrams fails only then, so its end
            // just waits for the other's (streams the peer opened before the end still get read).
            if (ev->source == LoopEvent::Source::AcceptUni) {
                logging::warn(kSessionTarget, "roq connection terminated (accept_uni): {}", *ev->error);
                break;
            }
            datagram_end = std::move(ev->error);
            continue;
        }
        if (ev->source == LoopEvent::Source::AcceptUni) {
            stream_tasks.spawn(ex, read_uni_stream(std::move(ev->stream), recv_flows));
        } else {
            auto route = route_datagram(*recv_flows, std::move(ev->datagram), warn);
            co_await std::move(route);
        }
    }

    // The connection is gone: stop the readers and close every flow's queue, so that a claimed
    // flow reads what is left and then "session is closed" instead of waiting for ever.
    stream_tasks.abort_all();
    auto lock = recv_flows->mu.lock();
    auto guard = co_await std::move(lock);
    recv_flows->closed = true;
    for (auto& [id, e] : recv_flows->flows) e.sender.reset();
}

rt::Task<void> read_uni_stream(p2p::RecvStream stream, std::shared_ptr<RecvFlows> recv_flows) {
    auto read_id = read_varint(stream);
    auto id = co_await std::move(read_id);
    if (!id) {
        logging::warn(kSessionTarget, "roq failed to read flow id from stream");
        co_return;
    }
    const std::uint64_t flow_id = *id;
    logging::trace(kSessionTarget, {{"flow_id", flow_id}}, "roq incoming uni stream");

    std::optional<FlowSender> sender;
    std::shared_ptr<std::atomic<bool>> parked;
    {
        auto lock = recv_flows->mu.lock();
        auto guard = co_await std::move(lock);
        if (recv_flows->closed) co_return;
        if (auto it = recv_flows->flows.find(flow_id); it != recv_flows->flows.end()) {
            if (!it->second.sender) co_return;
            sender = *it->second.sender;
            parked = it->second.parked;
        } else {
            if (!may_park(*recv_flows, flow_id)) co_return;
            logging::debug(kSessionTarget, {{"flow_id", flow_id}}, "roq creating new recv flow from stream");
            sender = park_flow(*recv_flows, flow_id);
            parked = recv_flows->flows.at(flow_id).parked;
        }
    }

    for (;;) {
        auto read_len = read_varint(stream);
        auto len = co_await std::move(read_len);
        if (!len) {
            logging::warn(kSessionTarget, "roq failed to read packet length: {}", len.error());
            co_return;
        }
        if (*len > kMaxStreamPacket) {
            logging::warn(kSessionTarget, "roq packet too large: {}", *len);
            co_return;
        }
        auto share = StreamBudget::reserve(recv_flows->budget, *len);
        if (!share) {
            logging::warn(kSessionTarget, "roq packet too large: {}", *len);
            co_return;
        }
        base::Bytes data(static_cast<std::size_t>(*len));
        auto read_data = stream.read_exact(data);
        auto got = co_await std::move(read_data);
        if (!got) {
            logging::warn(kSessionTarget, "roq failed to read packet data: {}", got.error());
            co_return;
        }
        FlowPacket packet{SharedBytes(std::move(data)), std::move(share)};
        if (parked->load()) {
            // Nobody drains a parked queue yet: a full one loses the packet.
            sender->try_send(std::move(packet));
        } else {
            // A gone receiver loses the packet; reading goes on.
            auto send = sender->send(std::move(packet));
            co_await std::move(send);
        }
    }
}

}  // namespace session

}  // namespace kelu_net::roq
