// Races two to four awaitables: the first to end decides the result, the others are cancelled.
//
//   auto r = co_await rt::select(rx.recv(), token.cancelled(), rt::sleep(5s));
//   switch (r.index()) {
//       case 0: handle(std::get<0>(r)); break;   // std::optional<Frame>
//       case 1: co_return;                       // std::monostate (void branch)
//       case 2: report_timeout(); break;
//   }
//
// The result is a std::variant with one alternative per branch, in argument order (a void
// branch gives std::monostate), holding the result of the branch that ended FIRST. If that branch
// ended with an exception, select rethrows it. Every other branch is then cancelled (its pending
// await ends with operation_aborted), and select returns only after all branches have ended, so
// nothing they hold outlives the call. A branch that has not started when the winner is known is
// never started.
//
// The earliest completion wins; the others are discarded: a branch that ended with a value after
// the winner (it had already completed before it saw the cancellation) has that value destroyed
// before select returns. The runtime's own waits (channel receives, joins) lose nothing when their
// branch loses, even when they were woken in the same moment as the winner: they take nothing
// once cancelled, and the item stays for the next receive. A lock granted to a losing branch is
// released with its discarded guard. But a branch that has already taken an item and then awaits
// something else (or ends in the same moment as the winner) loses it with its discarded value. Do
// not race two branches that each take something that must not be lost; race one such branch
// against timers, tokens or other signals.
//
// Cancelling the caller cancels every branch; select still waits for all of them to end. It then
// returns the winner's value if one ended with a value before it saw the cancellation (handed
// back rather than dropped; the caller's next await throws), else it throws operation_aborted.
// When the context is torn down while a branch that ignores cancellation (a blocking call) still
// runs, the waiting caller is dropped with the context, as a task joining a handle is.
//
// The branches run on one strand of their own (on the caller's executor), so they never run in
// parallel with each other, and all cancellation signals are emitted on that strand. This is the
// pattern of rt::timeout. Asio 1.22's experimental `||` operator is not used: its co_spawn-based
// form needs default-constructible results and emits cancellation from whichever thread a branch
// completes on.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt {

namespace detail {

template <class T>
using select_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
struct SelectState {
    static constexpr std::size_t N = sizeof...(Ts);
    using Result = std::variant<select_value_t<Ts>...>;

    explicit SelectState(asio::any_io_executor s) : strand(std::move(s)) {}

    // On the strand: cancels every branch that is running, and keeps the rest from starting.
    void cancel_branches() {
        stop = true;
        for (std::size_t i = 0; i < N; ++i)
            if (started[i] && !ended[i]) signals[i].emit(asio::cancellation_type::terminal);
    }

    // On the strand.
    void branch_ended(std::size_t i) {
        ended[i] = true;
        count_out();
    }

    // A branch whose frame was destroyed before it ended (or before it was started): the context
    // is being torn down, and nothing may be posted to it any more. Once every branch is counted
    // out, the caller's wait is dropped with the context, as a task joining a handle is.
    void branch_dropped() {
        torn_down.store(true, std::memory_order_relaxed);
        count_out();
    }

    void count_out() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        if (torn_down.load(std::memory_order_relaxed))
            done.set_and_drop_waiters();
        else
            done.set();
    }

    // Everything below is touched on the strand only (`done`, `remaining` and `torn_down`
    // excepted), and read by the caller after `done` is set.
    asio::any_io_executor strand;
    std::array<asio::cancellation_signal, N> signals;
    std::array<bool, N> started{};
    std::array<bool, N> ended{};
    std::atomic<std::size_t> remaining{N};
    std::atomic<bool> torn_down{false};
    bool stop = false;     // a winner is known or the caller was cancelled
    bool decided = false;  // a branch has ended first
    std::optional<Result> value;
    std::exception_ptr error;
    Latch done;
};

// Passed to a branch's coroutine by value, so it lives in the frame from its creation: a frame
// destroyed before the branch ended still counts the branch out.
template <class S>
struct SelectBranchGuard {
    explicit SelectBranchGuard(std::shared_ptr<S> s) : st(std::move(s)) {}
    SelectBranchGuard(SelectBranchGuard&& o) noexcept : st(std::move(o.st)), ended(o.ended) {}
    SelectBranchGuard& operator=(SelectBranchGuard&&) = delete;
    ~SelectBranchGuard() {
        if (st && !ended) st->branch_dropped();
    }
    std::shared_ptr<S> st;
    bool ended = false;
};

template <std::size_t I, class S, class T>
Task<void> select_branch(SelectBranchGuard<S> guard, Task<T> task) {
    S* st = guard.st.get();
    {
        std::optional<select_value_t<T>> value;
        std::exception_ptr error;
        try {
            Task<T> body = std::move(task);
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                value.emplace();
            } else {
                value.emplace(co_await std::move(body));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!st->decided) {
            st->decided = true;
            if (error)
                st->error = std::move(error);
            else
                st->value.emplace(std::in_place_index<I>, std::move(*value));
            st->cancel_branches();
        }
        // A later completion's value or exception is destroyed here, before the caller resumes.
    }
    guard.ended = true;
    st->branch_ended(I);
}

template <class S, class Tuple, std::size_t... I>
void select_launch(const std::shared_ptr<S>& st, Tuple& tasks, std::index_sequence<I...>) {
    // A branch that ends without suspending decides the race before the next one is started;
    // the ones not started yet are dropped unrun.
    auto start = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (st->stop) {
            auto unrun = std::move(std::get<J>(tasks));
            st->branch_ended(J);
            return;
        }
        st->started[J] = true;
        asio::co_spawn(st->strand, select_branch<J>(SelectBranchGuard<S>(st), std::move(std::get<J>(tasks))),
                       asio::bind_cancellation_slot(st->signals[J].slot(), [](std::exception_ptr) {}));
    };
    (start(std::integral_constant<std::size_t, I>{}), ...);
}

// Starts the branches on the strand; destroyed without having run (the context torn down first),
// it counts them all out.
template <class S, class Tuple>
struct SelectLaunch {
    SelectLaunch(std::shared_ptr<S> s, Tuple t) : st(std::move(s)), tasks(std::move(t)) {}
    SelectLaunch(SelectLaunch&& o) noexcept = default;
    SelectLaunch& operator=(SelectLaunch&&) = delete;
    ~SelectLaunch() {
        if (st)
            for (std::size_t i = 0; i < S::N; ++i) st->branch_dropped();
    }
    void operator()() {
        auto s = std::move(st);
        select_launch(s, tasks, std::make_index_sequence<S::N>{});
    }

    std::shared_ptr<S> st;  // empty once run (or moved from)
    Tuple tasks;
};

}  // namespace detail

template <class... Ts>
    requires(sizeof...(Ts) >= 2 && sizeof...(Ts) <= 4)
Task<std::variant<detail::select_value_t<Ts>...>> select(Task<Ts>... tasks) {
    using State = detail::SelectState<Ts...>;
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<State>(asio::make_strand(ex));
    // Launched from the strand, so the branches' cancellation slots are only touched there.
    asio::post(st->strand, detail::SelectLaunch(st, std::make_tuple(std::move(tasks)...)));
    bool caller_cancelled = false;
    try {
        co_await st->done.wait();
    } catch (const std::system_error&) {
        caller_cancelled = true;
    }
    if (caller_cancelled) {
        asio::post(st->strand, [st] { st->cancel_branches(); });
        // Already cancelled: awaiting anything would throw at once unless told not to.
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await st->done.wait(/*cancellable=*/false);
        co_await asio::this_coro::throw_if_cancelled(throws);
        if (!st->value) throw std::system_error(asio::error::operation_aborted);
    }
    if (st->error) std::rethrow_exception(st->error);
    co_return std::move(*st->value);
}

}  // namespace rt
