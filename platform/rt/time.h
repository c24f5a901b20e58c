// Timers: sleep, a periodic interval, and a time limit on an awaitable.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/base/error.h"
#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

inline Task<void> sleep_until(Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

inline Task<void> sleep(Duration d) { co_await sleep_until(Clock::now() + d); }

// A periodic tick. The first tick() completes at once; later ticks fall on the grid
// start + k * period. When a tick is late by more than a period, the missed grid points are
// skipped (not delivered in a burst): the next tick is the next grid point after now.
class Interval {
public:
    explicit Interval(Duration period) : period_(period > Duration::zero() ? period : Duration(1)) {}

    Task<void> tick() {
        auto now = Clock::now();
        if (!next_) {
            next_ = now + period_;
            co_return;
        }
        if (*next_ > now) co_await sleep_until(*next_);
        now = Clock::now();
        auto next = *next_ + period_;
        if (next <= now) next += ((now - next) / period_ + 1) * period_;
        next_ = next;
    }

    Duration period() const { return period_; }

private:
    Duration period_;
    std::optional<Clock::time_point> next_;
};

// The time limit ran out before the awaitable ended.
struct Elapsed {
    bool operator==(const Elapsed&) const = default;
};

// "deadline has elapsed"
inline std::string_view to_string(const Elapsed&) { return "deadline has elapsed"; }

namespace detail {

template <class T>
struct TimeoutState {
    explicit TimeoutState(asio::any_io_executor s) : strand(std::move(s)) {}
    using stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // emitted on `strand` only
    bool inner_done = false;           // written on `strand`
    bool timed_out = false;            // written on `strand`; read after `done`
    std::optional<stored> value;
    std::exception_ptr error;
    Latch done;
};

// Passed to the body by value, so it lives in its frame from its creation: a frame destroyed
// before the body ended (the context torn down while the inner awaitable ignored cancellation)
// drops the caller's wait with the context, as a task joining a handle is.
template <class T>
struct TimeoutGuard {
    explicit TimeoutGuard(std::shared_ptr<TimeoutState<T>> s) : st(std::move(s)) {}
    TimeoutGuard(TimeoutGuard&& o) noexcept = default;
    TimeoutGuard& operator=(TimeoutGuard&&) = delete;
    ~TimeoutGuard() {
        if (st && !st->done.is_set()) st->done.set_and_drop_waiters();
    }
    std::shared_ptr<TimeoutState<T>> st;
};

template <class T>
Task<void> timeout_body(TimeoutGuard<T> guard, Duration d, Task<T> inner) {
    const std::shared_ptr<TimeoutState<T>>& st = guard.st;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    timer.async_wait([st](std::error_code ec) {
        if (ec || st->inner_done) return;
        st->timed_out = true;
        st->signal.emit(asio::cancellation_type::terminal);
    });
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            st->value.emplace();
        } else {
            st->value.emplace(co_await std::move(inner));
        }
    } catch (...) {
        st->error = std::current_exception();
    }
    st->inner_done = true;
    timer.cancel();
    st->done.set();
}

bool is_operation_aborted(const std::exception_ptr& e);

}  // namespace detail

// Runs `inner` with a time limit. On expiry the inner awaitable is cancelled (its pending await
// ends with operation_aborted), and once it has ended the result is Elapsed. An exception from
// the inner awaitable is rethrown. Cancelling the caller cancels the inner awaitable too; the
// call returns only after the inner awaitable has ended, with operation_aborted, or with the
// inner's value if it had completed before it saw the cancellation. When the context is torn down
// while the inner awaitable ignores cancellation (a blocking call), the waiting caller is dropped
// with the context, as a task joining a handle is.
template <class T>
Task<tl::expected<T, Elapsed>> timeout(Duration d, Task<T> inner) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<detail::TimeoutState<T>>(asio::make_strand(ex));
    asio::co_spawn(st->strand, detail::timeout_body<T>(detail::TimeoutGuard<T>(st), d, std::move(inner)),
                   asio::bind_cancellation_slot(st->signal.slot(), [](std::exception_ptr) {}));
    bool caller_cancelled = false;
    try {
        co_await st->done.wait();
    } catch (const std::system_error&) {
        caller_cancelled = true;
    }
    if (caller_cancelled) {
        asio::post(st->strand, [st] {
            if (!st->inner_done) st->signal.emit(asio::cancellation_type::terminal);
        });
        // Already cancelled: awaiting anything would throw at once unless told not to.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await st->done.wait(/*cancellable=*/false);
        co_await asio::this_coro::throw_if_cancelled(throws);
        // A value the inner awaitable had already produced (an item taken out of a channel, a
        // lock granted) is handed back rather than dropped; the caller's next await throws.
        if (!st->value) throw std::system_error(asio::error::operation_aborted);
    }
    if (st->error) {
        if (st->timed_out && detail::is_operation_aborted(st->error)) co_return tl::unexpected(Elapsed{});
        std::rethrow_exception(st->error);
    }
    if constexpr (std::is_void_v<T>) {
        co_return tl::expected<void, Elapsed>{};
    } else {
        co_return std::move(*st->value);
    }
}

}  // namespace rt

KELU_ERROR_FORMATTER(rt::Elapsed);
