// The multi-threaded runtime: one io_context run by a pool of worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/rt/task.h"

namespace rt {

class Runtime {
public:
    // `threads` = 0 means one worker per hardware thread.
    explicit Runtime(std::size_t threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor();
    asio::io_context& context() { return ctx_; }
    std::size_t thread_count() const { return threads_.size(); }

    // Aborts every spawned task, gives them up to a second to end (so they finish as cancelled),
    // then stops the workers and joins them. Idempotent. Throws std::logic_error when called from
    // one of this runtime's own workers.
    void shutdown();
    bool is_shut_down() const;

    // Whether the calling thread is one of this runtime's workers.
    bool on_worker_thread() const;
    // The runtime whose worker is the calling thread, or nullptr.
    static Runtime* current();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    mutable std::mutex shutdown_mu_;
    bool shut_down_ = false;
};

// The executor of the runtime that runs the calling thread, if any.
std::optional<asio::any_io_executor> current_executor();

// Spawns on the runtime of the calling worker thread; throws std::logic_error off the runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task, AbortOnDrop aod = AbortOnDrop::No) {
    auto ex = current_executor();
    if (!ex) throw std::logic_error("rt::spawn called outside the runtime");
    return spawn(*ex, std::move(task), aod);
}

template <class T>
JoinHandle<T> spawn(Runtime& runtime, Task<T> task, AbortOnDrop aod = AbortOnDrop::No) {
    return spawn(runtime.executor(), std::move(task), aod);
}

namespace detail {

// Where a block_on body leaves its outcome for the waiting thread. The waiting thread moves the
// value or exception out, so it ends up holding the only reference to a thrown exception.
template <class T>
struct BlockOnState {
    using stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // The first call wins; neither a value nor an error means the body was dropped unrun.
    void end(std::optional<stored> v, std::exception_ptr e) {
        {
            std::lock_guard lk(mu);
            if (ended) return;
            ended = true;
            value = std::move(v);
            error = std::move(e);
        }
        cv.notify_all();
    }

    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::optional<stored> value;
    std::exception_ptr error;
};

// Lives in the body's frame from its creation, so the wait also ends when the runtime drops the
// body without running it (aborted before it started, or destroyed with the runtime).
template <class T>
struct BlockOnFeed {
    explicit BlockOnFeed(std::shared_ptr<BlockOnState<T>> s) : st(std::move(s)) {}
    BlockOnFeed(BlockOnFeed&&) noexcept = default;
    BlockOnFeed& operator=(BlockOnFeed&&) = delete;
    ~BlockOnFeed() {
        if (st) st->end(std::nullopt, nullptr);
    }
    std::shared_ptr<BlockOnState<T>> st;
};

template <class T>
Task<void> block_on_body(Task<T> task, BlockOnFeed<T> feed) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            feed.st->end(std::monostate{}, nullptr);
        } else {
            feed.st->end(co_await std::move(task), nullptr);
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // Handed over once the handler has let go of the exception.
    feed.st->end(std::nullopt, std::move(error));
}

}  // namespace detail

namespace detail {

// Spawns `task` on `ex` and waits for it on the calling thread; `is_down` tells, every 20 ms,
// whether the runtime behind `ex` has stopped (then nothing more can happen).
template <class T, class IsDown>
T block_on_wait(const asio::any_io_executor& ex, Task<T> task, IsDown is_down) {
    auto st = std::make_shared<BlockOnState<T>>();
    spawn(ex, block_on_body<T>(std::move(task), BlockOnFeed<T>(st)));
    std::unique_lock lk(st->mu);
    while (!st->cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return st->ended; })) {
        lk.unlock();
        const bool down = is_down();
        lk.lock();
        if (down && !st->ended) throw std::system_error(asio::error::operation_aborted);
    }
    if (st->error) std::rethrow_exception(std::exchange(st->error, nullptr));
    if (!st->value) throw std::system_error(asio::error::operation_aborted);
    if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

}  // namespace detail

// Runs `task` on the runtime and blocks the calling (plain) thread until it ends; its exception,
// if any, is rethrown here. Calling it from one of the runtime's workers could deadlock the
// runtime and throws std::logic_error instead. If the runtime shuts down meanwhile, the task is
// cancelled and std::system_error (operation_aborted) is thrown.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
    if (runtime.on_worker_thread()) throw std::logic_error("rt::block_on called from a runtime worker thread");
    if (runtime.is_shut_down()) throw std::logic_error("rt::block_on on a runtime that is shut down");
    // A task spawned while the runtime is stopping may never run (it ends only when the runtime
    // is destroyed): once the workers are gone, stop waiting.
    return detail::block_on_wait(runtime.executor(), std::move(task), [&] { return runtime.is_shut_down(); });
}

// The same for a thread that holds only a runtime's executor (a GUI thread beside its run's
// runtime). Throws std::logic_error on any runtime's worker thread, and std::system_error
// (operation_aborted) once the executor's context has stopped with the task unfinished.
template <class T>
T block_on(const asio::any_io_executor& executor, Task<T> task) {
    if (Runtime::current()) throw std::logic_error("rt::block_on called from a runtime worker thread");
    // An executor of another kind (a strand) gives no way to see the context stop.
    const auto* io_ex = executor.target<asio::io_context::executor_type>();
    asio::io_context* io = io_ex ? &io_ex->context() : nullptr;
    if (io && io->stopped()) throw std::logic_error("rt::block_on on a runtime that is shut down");
    return detail::block_on_wait(executor, std::move(task), [io] { return io && io->stopped(); });
}

}  // namespace rt
