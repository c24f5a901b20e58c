/*
 * Turns the first SIGINT after a node is known into an orderly node shutdown, followed by a
 * request to end the GUI run. Putting a node into the slot arms the watcher, which points the
 * signal handler at its pipe. The handler's byte wakes the watcher's thread; that thread starts
 * the shutdown on the executor and waits for a byte on a second pipe, while a stop pipe can end
 * either wait. The handler reaches only a process-wide descriptor, so one watcher holds it at a
 * time.
 */
#include "src/client/ctrl_c_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/log/log.h"
#include "platform/rt/time.h"
#include "src/client/network_tasks.h"
#include "src/net/iroh_transport.h"

namespace kelu_client::network {

namespace {

// The write end of the armed watcher's pipe, for the signal handler.
std::atomic<int> g_sigint_fd{-1};
// Belongs to the watcher that holds g_sigint_fd: arm() fills it and stop() restores from it.
struct sigaction g_previous {};

// May interrupt any code, so it keeps to async-signal-safe calls and puts errno back for the
// interrupted thread.
extern "C" void on_sigint(int) {
    const int saved = errno;
    const int fd = g_sigint_fd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

// Non-blocking, so a full pipe cannot hang the signal handler; a byte lost then does no harm, as
// the reader has others waiting.
void make_pipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
}

void close_pipe(int (&fds)[2]) {
    for (int& fd : fds)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

// What the shutdown on the runtime reports back to the watcher's thread: a byte on its own pipe,
// which lives as long as either side holds it (an abandoned shutdown may end after the watcher).
struct Outcome {
    int fds[2] = {-1, -1};
    std::atomic<bool> completed{false};  // set before the byte is written
    Outcome() { make_pipe(fds); }
    ~Outcome() { close_pipe(fds); }
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;
};

rt::Task<void> shut_down_and_report(ShutdownFn shutdown, Transport node, std::chrono::milliseconds limit,
                                    std::shared_ptr<Outcome> out) {
    auto t = rt::timeout(limit, shutdown(std::move(node)));
    auto r = co_await std::move(t);
    out->completed = r.has_value();
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(out->fds[1], &byte, 1);
}

// Waits until `fd` is readable or `stop_fd` is; false when stopped (or polling failed).
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        // A stop wins when both descriptors are ready. A timeout returns true, so the caller has
        // to look at Outcome::completed to tell it from a report.
        if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return false;
        return true;  // readable, or the time is up
    }
}

}  // namespace

void WatchedNode::set(Transport node) {
    std::function<void()> first;
    {
        std::lock_guard lk(mu_);
        node_ = std::move(node);
        first = std::exchange(on_first_set_, nullptr);
    }
    // Runs arm(), which takes another mutex and may log, so mu_ is already released; the exchange
    // above makes it a one-time call.
    if (first) first();
}

std::optional<Transport> WatchedNode::get() const {
    std::lock_guard lk(mu_);
    return node_;
}

void WatchedNode::clear() {
    std::lock_guard lk(mu_);
    node_.reset();
}

CtrlCWatcher::CtrlCWatcher(Options options) : options_(std::move(options)) {
    if (!options_.shutdown) options_.shutdown = [](Transport t) { return kelu_net::iroh_transport::shutdown(std::move(t)); };
    make_pipe(pipe_);
    // The destructor does not run when a constructor throws, so the pipes are closed by hand.
    try {
        make_pipe(stop_pipe_);
        thread_ = std::thread([this] { body(); });
    } catch (...) {
        close_pipe(pipe_);
        close_pipe(stop_pipe_);
        throw;
    }
    std::lock_guard lk(node_->mu_);
    node_->on_first_set_ = [this] { arm(); };
}

CtrlCWatcher::~CtrlCWatcher() { stop(); }

void CtrlCWatcher::arm() {
    std::lock_guard lk(arm_mu_);
    // Without a running thread nobody would read the pipe, so SIGINT keeps its action.
    if (armed_ || !thread_.joinable()) return;
    int expected = -1;
    // Claims the process-wide slot before the handler is installed, so the handler finds a valid
    // descriptor from its first call.
    if (!g_sigint_fd.compare_exchange_strong(expected, pipe_[1])) {
        logging::warn(kNetworkTarget, "another Ctrl+C watcher is armed; this one stays idle");
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &g_previous);
    armed_ = true;
}

void CtrlCWatcher::body() {
    if (!wait_readable(pipe_[0], stop_pipe_[0], -1)) return;

    logging::info(kNetworkTarget, "Ctrl+C received \xE2\x80\x94 graceful shutdown");
    bool completed = true;
    if (auto node = node_->get()) {
        auto out = std::make_shared<Outcome>();
        rt::spawn(options_.executor, shut_down_and_report(options_.shutdown, std::move(*node), options_.limit, out));
        // The shutdown ends itself at the limit; the extra second only guards against a runtime
        // that no longer runs anything.
        const auto wait = options_.limit + std::chrono::seconds(1);
        // With the default limit this waits 5000 + 1000 = 6000 ms. Only a stop or a failed poll
        // returns here without calling quit; a timeout goes on with completed still false.
        if (!wait_readable(out->fds[0], stop_pipe_[0], static_cast<int>(wait.count()))) return;
        completed = out->completed;
    }
    if (completed) logging::info(kNetworkTarget, "graceful shutdown complete");
    else logging::warn(kNetworkTarget, "graceful shutdown timed out after 5s, forcing exit");
    std::fflush(stdout);
    if (options_.quit) options_.quit();
}

void CtrlCWatcher::stop() {
    {
        std::lock_guard lk(node_->mu_);
        node_->on_first_set_ = nullptr;
    }
    if (thread_.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(stop_pipe_[1], &byte, 1);
        // quit runs on this thread and so must not call stop(): a thread cannot join itself.
        thread_.join();
    }
    {
        std::lock_guard lk(arm_mu_);
        if (armed_) {
            ::sigaction(SIGINT, &g_previous, nullptr);
            g_sigint_fd.store(-1);
            armed_ = false;
        }
    }
    // Closed only after SIGINT has its old action back, or the handler could write to a closed or
    // reused descriptor.
    close_pipe(pipe_);
    close_pipe(stop_pipe_);
    node_->clear();
}

}  // namespace kelu_client::network
