// The Ctrl+C watcher: one thread for the program's life that, on SIGINT, shuts the current node
// down (at most 5 s) and then asks the GUI run to end, so the program leaves through its normal
// return with exit code 0.
//
//   network::CtrlCWatcher watcher({.executor = gui_executor, .quit = [q] { q->request(); }});
//   app.ctrl_c_node = watcher.node();      // every started node is put there (network::update)
//   ...
//   watcher.stop();                        // when the run ends, before its runtime goes
//
// Signals: the watcher takes SIGINT over only once a node has been put into its slot; before that
// Ctrl+C keeps its default action. While armed, the signal handler only writes one byte to a pipe
// that the watcher's thread waits on; stop() gives SIGINT its previous action back. One armed
// watcher per process.
//
// Threads: the shutdown runs on the given executor (the runtime the node belongs to); the watcher's
// thread only waits for it. `quit` is called on the watcher's thread. Nothing here touches the App.
//
// Log records (target kelu_client::app::handlers::network): INFO "Ctrl+C received — graceful
// shutdown", then INFO "graceful shutdown complete" or WARN "graceful shutdown timed out after 5s,
// forcing exit".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/any_io_executor.hpp>

#include "platform/rt/task.h"
#include "src/client/message.h"

namespace kelu_client::network {

// The node that Ctrl+C shuts down: the last one put here. Thread-safe.
class WatchedNode {
public:
    void set(Transport node);
    std::optional<Transport> get() const;
    void clear();

private:
    friend class CtrlCWatcher;
    mutable std::mutex mu_;
    std::optional<Transport> node_;                 // guarded by mu_
    std::function<void()> on_first_set_;            // guarded by mu_; called once, outside the lock
};

// The node's shutdown (iroh_transport::shutdown; tests put a hanging one in).
using ShutdownFn = std::function<rt::Task<void>(Transport)>;

class CtrlCWatcher {
public:
    struct Options {
        asio::any_io_executor executor;  // where the shutdown runs
        std::function<void()> quit;      // ends the GUI run; thread-safe
        ShutdownFn shutdown;             // none: iroh_transport::shutdown
        std::chrono::milliseconds limit{5000};
    };

    // Starts the watcher's thread. Throws std::system_error when no pipe or thread can be made.
    explicit CtrlCWatcher(Options options);
    ~CtrlCWatcher();
    CtrlCWatcher(const CtrlCWatcher&) = delete;
    CtrlCWatcher& operator=(const CtrlCWatcher&) = delete;

    const std::shared_ptr<WatchedNode>& node() const { return node_; }

    // Ends the thread (a shutdown under way is no longer waited for), joins it, gives SIGINT its
    // previous action back and empties the node slot. Idempotent.
    void stop();

private:
    void arm();
    void body();

    Options options_;
    std::shared_ptr<WatchedNode> node_ = std::make_shared<WatchedNode>();
    int pipe_[2] = {-1, -1};   // SIGINT bytes: [0] read by the thread, [1] written by the handler
    int stop_pipe_[2] = {-1, -1};
    bool armed_ = false;       // guarded by arm_mu_
    std::mutex arm_mu_;
    std::thread thread_;
};

}  // namespace kelu_client::network
