// A RoQ session turns one QUIC connection into RTP flows: send flows write datagrams, receive flows
// yield the packets that arrived for their flow id, from datagrams or from the peer's
// unidirectional streams.
//
//   roq::RoqSession session(conn);                    // on the runtime: starts the session loop
//   auto tx = co_await session.new_send_flow(0);
//   auto rx = co_await session.new_receive_flow(0);   // claims flow 0 if the peer started it first
//
// Ownership: copies share one session. Dropping the last copy aborts the session loop and every
// stream reader, without a record. The loop ends on its own when the connection is closed or lost;
// it then closes every receive flow's queue, so a flow reads out what was queued and then fails
// with "session is closed".
//
// Bounds against a peer:
// - a packet for a flow id nobody opened parks a flow (its queue of 64 keeps the packets for a later
//   new_receive_flow); at most kMaxParkedFlows are parked at once, packets for further unknown ids
//   are dropped, and a parked flow's full queue drops the new packet (nothing ever waits on it);
// - stream packets are bounded at kStreamBudget bytes per session, queued or being read: a length
//   beyond what is left (or beyond kMaxStreamPacket) ends that stream; nothing is allocated for a
//   length before it passes both checks;
// - the per-datagram warnings are written at most once a second, with a count.
//
// Threads: every operation may be called from any task on the runtime. The registry of receive
// flows is behind an asynchronous lock shared by the loop, the stream readers and
// new_receive_flow; the loop holds it while it waits for room in a claimed flow's queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "platform/p2p/endpoint.h"
#include "platform/rt/sync.h"
#include "platform/rt/task.h"
#include "src/net/rate_limited.h"
#include "src/net/roq/receive_flow.h"
#include "src/net/roq/roq.h"
#include "src/net/roq/send_flow.h"

namespace kelu_net::roq {

inline constexpr std::string_view kSessionTarget = "kelu_net::roq::session";
inline constexpr std::size_t kMaxParkedFlows = 4;
inline constexpr std::size_t kStreamBudget = std::size_t{1} << 20;

// Bytes of stream packets queued or being read in one session.
class StreamBudget {
public:
    explicit StreamBudget(std::size_t limit) : limit_(limit) {}
    // A share of `n` bytes, given back when the last copy of the result is dropped; nothing when
    // fewer than `n` are left.
    static std::shared_ptr<void> reserve(const std::shared_ptr<StreamBudget>& budget, std::uint64_t n);
    std::size_t used() const { return used_.load(); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

struct RecvFlowEntry {
    // Closed (empty) once the session loop has ended.
    std::optional<FlowSender> sender;
    // The flow while it waits to be claimed.
    std::optional<ReceiveFlow> pending;
    // Whether the flow is still parked; read by stream readers, which hold no lock while they deliver.
    std::shared_ptr<std::atomic<bool>> parked;
};

// The receive-flow registry, shared by the session, its loop and its stream readers.
struct RecvFlows {
    rt::Mutex mu;
    // Under mu:
    std::map<std::uint64_t, RecvFlowEntry> flows;
    bool closed = false;  // the session loop has ended
    RateLimited too_many_parked;
    std::size_t parked_count() const;

    const std::shared_ptr<StreamBudget> budget = std::make_shared<StreamBudget>(kStreamBudget);
};

struct SendFlows {
    rt::Mutex mu;
    std::map<std::uint64_t, SendFlow> flows;  // under mu
};

class RoqSession {
public:
    // Starts the session loop on the runtime of the calling worker (throws std::logic_error off it).
    explicit RoqSession(p2p::Connection connection);
    RoqSession(const asio::any_io_executor& ex, p2p::Connection connection);

    // A send flow for `flow_id`; "duplicated flow ID: {}" when one was opened before.
    rt::Task<tl::expected<SendFlow, Error>> new_send_flow(std::uint64_t flow_id);
    // The parked flow for `flow_id` if the peer started it, else a new one; "duplicated flow ID: {}"
    // when it was claimed or opened before.
    rt::Task<tl::expected<ReceiveFlow, Error>> new_receive_flow(std::uint64_t flow_id);

    // Whether the session loop has ended (the connection was closed or lost).
    bool loop_finished() const { return loop_task->is_finished(); }

    p2p::Connection connection;
    std::shared_ptr<SendFlows> send_flows = std::make_shared<SendFlows>();
    std::shared_ptr<RecvFlows> recv_flows = std::make_shared<RecvFlows>();
    std::shared_ptr<rt::JoinHandle<void>> loop_task;
};

namespace session {

// Accepts the peer's unidirectional streams (one reader task each) and routes its datagrams until
// the connection ends; then closes the registry's queues.
rt::Task<void> session_loop(p2p::Connection connection, std::shared_ptr<RecvFlows> recv_flows);
// Reads one stream of the peer: its flow id, then length-prefixed packets into that flow.
rt::Task<void> read_uni_stream(p2p::RecvStream stream, std::shared_ptr<RecvFlows> recv_flows);

}  // namespace session

}  // namespace kelu_net::roq
