// Runs blocking work (file system calls, database queries, heavy hashing) off the runtime's
// workers.
//
//   auto bytes = co_await rt::spawn_blocking([path] { return read_whole_file(path); });
//
// `fn` runs on a pool of plain threads owned by the process: started on first use, at most
// kMaxBlockingThreads of them (further calls queue until one is free), and a thread idle for
// kBlockingIdleTimeout exits. They are never runtime workers (rt::Runtime::current() is null
// there). The caller resumes on its own executor with fn's result; an exception thrown by fn is
// rethrown to the caller.
//
// Cancellation: a running fn cannot be interrupted. Cancelling the caller while fn runs does not
// cut the wait short: the caller resumes once fn has finished, with fn's result (handed back
// rather than dropped, so a result that owns something is never lost silently), and its next
// await throws operation_aborted. A caller cancelled before the call never starts fn.
//
// Runtime shutdown: the waiting task does not react to the shutdown's abort, so Runtime::shutdown
// waits its grace period for it and then goes on; when the runtime's context is destroyed while
// fn still runs, the waiting task is dropped with the context (it ends as cancelled), and fn's
// result is destroyed on the pool thread when fn returns. Nothing is ever posted to a context
// that is gone. Process exit does not wait for running calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rt/task.h"

namespace rt {

inline constexpr std::size_t kMaxBlockingThreads = 32;
inline constexpr std::chrono::seconds kBlockingIdleTimeout{10};

namespace detail {

// One call of spawn_blocking, shared by the pool and the context it came from.
class BlockingJob {
public:
    virtual ~BlockingJob() = default;
    // On a pool thread: runs fn and stores its outcome. Never throws.
    virtual void run() noexcept = 0;
    // Posts the waiting caller to its executor. Called at most once, under `mu`.
    virtual void resume() = 0;
    // Destroys the waiting caller without resuming it (its context is being torn down). Called
    // at most once, under `mu`, instead of resume().
    virtual void drop_waiter() = 0;

    std::mutex mu;
    bool waiter_gone = false;  // guarded by mu
    std::shared_ptr<void> registry;  // the waiting context's record of pending calls
};

// Records `job` with the context behind `waiter_ex` (which drops the waiter on teardown) and
// queues it on the pool.
void submit_blocking(const asio::any_io_executor& waiter_ex, std::shared_ptr<BlockingJob> job);

template <class R>
struct BlockingOutcome {
    using stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::optional<stored> value;
    std::exception_ptr error;
};

template <class F, class R, class Handler>
class BlockingCall final : public BlockingJob {
public:
    BlockingCall(F fn, Handler h, std::shared_ptr<BlockingOutcome<R>> out)
        : fn_(std::move(fn)),
          handler_(std::move(h)),
          work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(*handler_)),
                             asio::execution::outstanding_work.tracked)),
          out_(std::move(out)) {}

    void run() noexcept override {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(fn_);
                out_->value.emplace();
            } else {
                out_->value.emplace(std::invoke(fn_));
            }
        } catch (...) {
            out_->error = std::current_exception();
        }
    }

    void resume() override {
        Handler h = std::move(*handler_);
        handler_.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
        work_ = asio::any_io_executor();
    }

    void drop_waiter() override {
        handler_.reset();
        work_ = asio::any_io_executor();
    }

private:
    F fn_;
    std::optional<Handler> handler_;
    asio::any_io_executor work_;  // keeps the caller's context from running out of work meanwhile
    std::shared_ptr<BlockingOutcome<R>> out_;
};

}  // namespace detail

// Runs `fn()` on the blocking pool and resumes with its result. See the top of this file.
template <class F>
auto spawn_blocking(F fn) -> Task<std::remove_cvref_t<std::invoke_result_t<F&>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
    auto out = std::make_shared<detail::BlockingOutcome<R>>();
    // The wait has no cancellation handler: it always lasts until fn has finished.
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [out](auto handler, F f) {
            using H = decltype(handler);
            auto ex = asio::get_associated_executor(handler);
            detail::submit_blocking(ex, std::make_shared<detail::BlockingCall<F, R, H>>(std::move(f), std::move(handler), out));
        },
        asio::use_awaitable, std::move(fn));
    co_await std::move(wait);
    // Taken out, so the pool thread never holds the last reference to the exception.
    if (out->error) std::rethrow_exception(std::exchange(out->error, nullptr));
    if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace rt
