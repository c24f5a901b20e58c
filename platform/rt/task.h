// Tasks: coroutines spawned onto the runtime, each on its own strand, with a handle to join or
// abort them.
//
//   auto h = rt::spawn(runtime, fetch(url));            // dropping `h` detaches the task
//   rt::JoinResult<int> r = co_await h.join();          // value, panic text or cancellation
//   h.abort();                                          // pending await ends with operation_aborted
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/rt/wait.h"

namespace rt {

template <class T = void>
using Task = asio::awaitable<T>;

enum class AbortOnDrop { No, Yes };

// Lets other work on the same executor run before continuing.
inline Task<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

enum class JoinStatus { Ok, Panicked, Cancelled };

// How a task ended: with its value, by an exception that escaped it ("panicked", with the
// exception's what() text), or by cancellation.
template <class T>
class JoinResult {
public:
    using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static JoinResult ok(value_type v) { return JoinResult(JoinStatus::Ok, std::move(v), {}); }
    static JoinResult ok() requires std::is_void_v<T> { return JoinResult(JoinStatus::Ok, std::monostate{}, {}); }
    static JoinResult panicked(std::string message) {
        return JoinResult(JoinStatus::Panicked, std::nullopt, std::move(message));
    }
    static JoinResult cancelled() { return JoinResult(JoinStatus::Cancelled, std::nullopt, {}); }

    JoinStatus status() const { return status_; }
    bool is_ok() const { return status_ == JoinStatus::Ok; }
    bool is_panic() const { return status_ == JoinStatus::Panicked; }
    bool is_cancelled() const { return status_ == JoinStatus::Cancelled; }
    explicit operator bool() const { return is_ok(); }

    // The task's value; only after a normal end.
    value_type& value() & {
        if (!value_) throw std::logic_error("JoinResult has no value: " + description());
        return *value_;
    }
    value_type&& value() && { return std::move(value()); }
    const value_type& value() const& {
        if (!value_) throw std::logic_error("JoinResult has no value: " + description());
        return *value_;
    }

    // The escaped exception's text (empty when it carried none).
    const std::string& panic_message() const { return panic_message_; }

    // "task completed", "task panicked: boom", "task panicked", "task was cancelled".
    std::string description() const {
        switch (status_) {
            case JoinStatus::Ok: return "task completed";
            case JoinStatus::Panicked:
                return panic_message_.empty() ? std::string("task panicked") : "task panicked: " + panic_message_;
            case JoinStatus::Cancelled: return "task was cancelled";
        }
        return "task ended";
    }

private:
    JoinResult(JoinStatus s, std::optional<value_type> v, std::string m)
        : status_(s), value_(std::move(v)), panic_message_(std::move(m)) {}

    JoinStatus status_;
    std::optional<value_type> value_;
    std::string panic_message_;
};

namespace detail {

struct ContextLife;

// The type-independent part of a spawned task, shared by the task's coroutine and its handle.
class TaskBase : public std::enable_shared_from_this<TaskBase> {
public:
    explicit TaskBase(asio::any_io_executor strand) : strand_(std::move(strand)) {}
    virtual ~TaskBase();

    // Asks the task to stop: its pending (or next) await ends with operation_aborted.
    void request_abort();
    bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
    bool is_finished() const { return done_.is_set(); }

    asio::cancellation_signal& signal() { return signal_; }
    // Valid until the task finishes (spawn only).
    const asio::any_io_executor& strand() const { return strand_; }
    Latch& done() { return done_; }

    // Registration with the execution context (for shutdown); called once by spawn.
    void attach(const asio::any_io_executor& ex);
    // Called by spawn once the coroutine has been handed to its strand. Until then its first
    // steps may still run on the spawning thread, so an abort only raises the flag (which the
    // task checks when it starts) and the cancellation signal is emitted from here.
    void mark_launched();
    // Marks the end (on the strand, or during teardown) and wakes joiners.
    void mark_finished(bool teardown);
    // Called once when the task has ended, after its result is stored and joiners are woken;
    // the argument is true when the task ended while its context was being torn down (nothing
    // may be posted to that context then). Set before launch (spawn only).
    void set_on_finished(std::function<void(bool teardown)> f) { on_finished_ = std::move(f); }
    bool finished_flag() const { return finished_.load(std::memory_order_acquire); }

private:
    void emit_on_strand_locked();

    asio::any_io_executor strand_;      // released when the task finishes; guarded by life_->mu
    bool launched_ = false;             // guarded by life_->mu
    asio::cancellation_signal signal_;  // emitted on the strand only
    std::atomic<bool> abort_requested_{false};
    std::atomic<bool> finished_{false};
    Latch done_;
    std::function<void(bool)> on_finished_;
    std::shared_ptr<ContextLife> life_;
};

template <class T>
class TaskState final : public TaskBase {
public:
    using TaskBase::TaskBase;
    std::optional<JoinResult<T>> result;
};

// A strand of its own for a new task, on the underlying context of `ex` (never nested in the
// caller's strand).
asio::any_io_executor task_strand(const asio::any_io_executor& ex);

// Whether the context behind `ex` is shutting down or gone.
bool context_tearing_down(const asio::any_io_executor& ex);

std::string exception_text(const std::exception_ptr& e);
bool is_operation_aborted(const std::exception_ptr& e);

// Passed to the task's coroutine by value, so it lives in the frame from its creation: a frame
// destroyed without having finished (the runtime dropped it, possibly before it ever started)
// still ends the task as cancelled and lets go of its strand while the context is there.
template <class T>
struct FinishGuard {
    explicit FinishGuard(std::shared_ptr<TaskState<T>> s) : st(std::move(s)) {}
    FinishGuard(FinishGuard&& o) noexcept = default;
    FinishGuard& operator=(FinishGuard&&) = delete;
    ~FinishGuard() {
        if (st && !st->finished_flag()) {
            st->result = JoinResult<T>::cancelled();
            st->mark_finished(true);
        }
    }
    std::shared_ptr<TaskState<T>> st;
};

template <class T>
Task<void> run_task(FinishGuard<T> guard, Task<T> body) {
    TaskState<T>* st = guard.st.get();
    std::exception_ptr error;
    if (st->abort_requested()) {
        st->result = JoinResult<T>::cancelled();
    } else {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(body);
                st->result = JoinResult<T>::ok();
            } else {
                st->result = JoinResult<T>::ok(co_await std::move(body));
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        if (st->abort_requested() && is_operation_aborted(error))
            st->result = JoinResult<T>::cancelled();
        else
            st->result = JoinResult<T>::panicked(exception_text(error));
    }
    st->mark_finished(false);
}

}  // namespace detail

// Handle of a spawned task. Move-only. Dropping it detaches the task unless abort-on-drop is set.
template <class T = void>
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(std::shared_ptr<detail::TaskState<T>> st, AbortOnDrop aod)
        : st_(std::move(st)), abort_on_drop_(aod == AbortOnDrop::Yes) {}
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    JoinHandle(JoinHandle&& o) noexcept
        : st_(std::move(o.st_)), abort_on_drop_(std::exchange(o.abort_on_drop_, false)) {}
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            abort_on_drop_ = std::exchange(o.abort_on_drop_, false);
        }
        return *this;
    }
    ~JoinHandle() { release(); }

    bool valid() const { return st_ != nullptr; }

    // Waits for the task to end. The result is moved out: join once. Aborting the joining task
    // ends the wait (operation_aborted) and leaves the joined task running and its result in the
    // handle, also when the task ended just before the abort came.
    Task<JoinResult<T>> join() {
        auto st = st_;
        if (!st) throw std::logic_error("join on an empty JoinHandle");
        if (!st->done().is_set()) co_await st->done().wait(true, detail::LateCancel::Abort);
        co_return std::move(*st->result);
    }

    void abort() {
        if (st_) st_->request_abort();
    }
    bool is_finished() const { return st_ && st_->is_finished(); }

    // From now on dropping the handle aborts the task.
    JoinHandle& abort_on_drop(bool on = true) {
        abort_on_drop_ = on;
        return *this;
    }
    // Lets go of the task without aborting it, whatever the abort-on-drop setting.
    void detach() {
        st_.reset();
        abort_on_drop_ = false;
    }

private:
    void release() {
        if (st_ && abort_on_drop_) st_->request_abort();
        st_.reset();
    }

    std::shared_ptr<detail::TaskState<T>> st_;
    bool abort_on_drop_ = false;
};

namespace detail {

// Starts `task` on a strand of its own on the context behind `ex`; `on_finished` (if any) is
// called when it ends (see TaskBase::set_on_finished).
template <class T>
std::shared_ptr<TaskState<T>> launch(const asio::any_io_executor& ex, Task<T> task,
                                     std::function<void(bool)> on_finished = {}) {
    auto st = std::make_shared<TaskState<T>>(task_strand(ex));
    if (on_finished) st->set_on_finished(std::move(on_finished));
    st->attach(ex);
    asio::co_spawn(st->strand(), run_task<T>(FinishGuard<T>(st), std::move(task)),
                   asio::bind_cancellation_slot(st->signal().slot(), [](std::exception_ptr) {}));
    st->mark_launched();
    return st;
}

}  // namespace detail

// Starts `task` as a task of its own on the context behind `ex`.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, Task<T> task, AbortOnDrop aod = AbortOnDrop::No) {
    return JoinHandle<T>(detail::launch(ex, std::move(task)), aod);
}

}  // namespace rt
