// The multi-threaded runtime: one io_context run by a pool of worker threads.
#pragma once

#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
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
template <class T>
Task<void> block_on_body(Task<T> task, std::promise<T> done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done.set_value();
        } else {
            done.set_value(co_await std::move(task));
        }
    } catch (...) {
        done.set_exception(std::current_exception());
    }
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
    std::promise<T> done;
    auto result = done.get_future();
    spawn(runtime, detail::block_on_body<T>(std::move(task), std::move(done)));
    return result.get();
}

}  // namespace rt
