// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = rt::mpsc::channel<Frame>(50);
//   co_await tx.send(frame);                 // waits while full; false once the receiver is gone
//   if (tx.try_send(frame) == rt::mpsc::TrySendResult::Full) { /* dropped */ }
//   while (auto f = co_await rx.recv()) { ... }   // nullopt: all senders gone and buffer drained
//
// A waiting send or recv can be aborted (or timed out) at any point without losing or
// duplicating an item and without changing the channel's capacity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tl/expected.hpp>

#include "platform/rt/runtime.h"
#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt::mpsc {

enum class TrySendResult { Ok, Full, Closed };
enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct State final : rt::detail::WaitOwner {
    explicit State(std::size_t cap) : capacity(cap) {}

    // Under mu, after every change of `buffer`.
    void note_size() { queued.store(buffer.size(), std::memory_order_relaxed); }

    const std::size_t capacity;
    std::deque<T> buffer;
    // buffer.size() as of the last change, readable without the lock (a hint only).
    std::atomic<std::size_t> queued{0};
    std::size_t senders = 1;
    bool receiver_alive = true;
    rt::detail::WaitList recv_waiters;
    rt::detail::WaitList send_waiters;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender
    : public rt::detail::CountedHandle<detail::State<T>, &detail::State<T>::senders,
                                       &detail::State<T>::recv_waiters> {
    using Base = rt::detail::CountedHandle<detail::State<T>, &detail::State<T>::senders,
                                           &detail::State<T>::recv_waiters>;
    using Base::st_;

public:
    using Base::Base;

    // Waits for room, then queues `value`. Returns false (dropping the value) when the receiver
    // is gone.
    Task<bool> send(T value) {
        auto st = st_;
        if (!st) throw std::logic_error("send on an empty mpsc::Sender");
        for (;;) {
            bool pushed = false;
            std::unique_ptr<rt::detail::Waiter> wake;
            {
                std::lock_guard lk(st->mu);
                if (!st->receiver_alive) co_return false;
                if (st->buffer.size() < st->capacity) {
                    st->buffer.push_back(std::move(value));
                    st->note_size();
                    pushed = true;
                    wake = st->recv_waiters.pop_front();
                }
            }
            if (pushed) {
                rt::detail::complete(std::move(wake));
                co_return true;
            }
            co_await rt::detail::async_wait(*st, st->send_waiters, [s = st.get()] {
                return s->receiver_alive && s->buffer.size() >= s->capacity;
            });
        }
    }

    // Queues `value` if there is room. The value is moved from only on Ok; on Full or Closed the
    // caller still holds it.
    TrySendResult try_send(T&& value) { return try_send_impl(std::move(value)); }
    TrySendResult try_send(const T& value) { return try_send_impl(value); }

    bool is_closed() const {
        std::lock_guard lk(st_->mu);
        return !st_->receiver_alive;
    }
    std::size_t capacity() const { return st_->capacity; }

private:
    template <class U>
    TrySendResult try_send_impl(U&& value) {
        std::unique_ptr<rt::detail::Waiter> wake;
        {
            std::lock_guard lk(st_->mu);
            if (!st_->receiver_alive) return TrySendResult::Closed;
            if (st_->buffer.size() >= st_->capacity) return TrySendResult::Full;
            st_->buffer.push_back(std::forward<U>(value));
            st_->note_size();
            wake = st_->recv_waiters.pop_front();
        }
        rt::detail::complete(std::move(wake));
        return TrySendResult::Ok;
    }
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next item, waiting for one; nullopt once every sender is gone and the buffer is empty.
    Task<std::optional<T>> recv() {
        auto st = st_;
        if (!st) throw std::logic_error("recv on an empty mpsc::Receiver");
        bool spun = false;
        for (;;) {
            std::optional<T> item;
            std::unique_ptr<rt::detail::Waiter> wake;
            {
                std::lock_guard lk(st->mu);
                if (!st->buffer.empty()) {
                    item.emplace(std::move(st->buffer.front()));
                    st->buffer.pop_front();
                    st->note_size();
                    wake = st->send_waiters.pop_front();
                } else if (st->senders == 0) {
                    co_return std::nullopt;
                }
            }
            if (item) {
                rt::detail::complete(std::move(wake));
                co_return item;
            }
            if (!spun) {
                spun = true;
                if (spin_for_item(*st)) continue;
            }
            co_await rt::detail::async_wait(
                *st, st->recv_waiters, [s = st.get()] { return s->buffer.empty() && s->senders > 0; }, 0, true,
                rt::detail::LateCancel::Abort);
        }
    }

    tl::expected<T, TryRecvError> try_recv() {
        std::unique_ptr<rt::detail::Waiter> wake;
        std::optional<T> item;
        {
            std::lock_guard lk(st_->mu);
            if (st_->buffer.empty())
                return tl::unexpected(st_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
            item.emplace(std::move(st_->buffer.front()));
            st_->buffer.pop_front();
            st_->note_size();
            wake = st_->send_waiters.pop_front();
        }
        rt::detail::complete(std::move(wake));
        return std::move(*item);
    }

    // Items waiting in the buffer.
    std::size_t len() const {
        std::lock_guard lk(st_->mu);
        return st_->buffer.size();
    }

private:
    // Parking costs a sender that finds us waiting a wake-up of an idle worker (a futex call on
    // its thread) for every item it sends while we keep catching up. A sender running on another
    // worker usually has the next item ready within microseconds, so before parking on an empty
    // buffer, watch it briefly. Only on a runtime with more than one worker (with one, nobody
    // else could fill it meanwhile). True when an item showed up.
    static bool spin_for_item(const detail::State<T>& st) {
        const Runtime* r = Runtime::current();
        if (!r || r->thread_count() < 2) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
        do {
            for (int i = 0; i < 16; ++i) {
                if (st.queued.load(std::memory_order_relaxed) != 0) return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    void release() {
        if (!st_) return;
        rt::detail::WakeList wake;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st_->mu);
            st_->receiver_alive = false;
            dropped.swap(st_->buffer);
            st_->note_size();
            st_->send_waiters.take_all(wake);
        }
        rt::detail::complete_all(wake);
        st_.reset();
    }

    std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be at least 1");
    auto st = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace rt::mpsc
