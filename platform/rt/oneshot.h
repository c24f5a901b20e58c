// Single-value channel: one sender hands one value to one receiver.
//
//   auto [tx, rx] = rt::oneshot::channel<Reply>();
//   tx.send(reply);                          // false (reply dropped) when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt: the sender went away without sending
//
// Both ends are move-only. send() uses up the sender's one shot: a second send throws
// std::logic_error, while is_closed() and closed() keep working. Dropping an unused sender wakes
// the receiver with nullopt; dropping the receiver makes send() return false, wakes closed(),
// and destroys a value that was sent but never received.
//
// A waiting recv() or closed() can be aborted (or timed out) at any point: the value stays in
// the channel and a later recv() or try_recv() still gets it. Once the value has been taken,
// recv() returns nullopt and try_recv() reports Closed. The ends may be used from different
// threads; each end itself is used by one task at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tl/expected.hpp>

#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt::oneshot {

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct State final : rt::detail::WaitOwner {
    std::optional<T> value;
    bool sender_alive = true;  // may still send
    bool receiver_alive = true;
    rt::detail::WaitList recv_waiters;
    rt::detail::WaitList closed_waiters;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)), sent_(std::exchange(o.sent_, false)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            sent_ = std::exchange(o.sent_, false);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Hands `value` to the receiver. Returns false, dropping the value, when the receiver is gone.
    bool send(T value) {
        if (!st_) throw std::logic_error("send on an empty oneshot::Sender");
        if (sent_) throw std::logic_error("oneshot::Sender used twice");
        sent_ = true;
        rt::detail::WakeList wake;
        {
            std::lock_guard lk(st_->mu);
            st_->sender_alive = false;
            if (!st_->receiver_alive) return false;  // `value` is destroyed on the way out
            st_->value.emplace(std::move(value));
            st_->recv_waiters.take_all(wake);
        }
        rt::detail::complete_all(wake);
        return true;
    }

    // The receiver is gone (a send would fail).
    bool is_closed() const {
        if (!st_) throw std::logic_error("is_closed on an empty oneshot::Sender");
        std::lock_guard lk(st_->mu);
        return !st_->receiver_alive;
    }

    // Completes once the receiver is gone (at once if it already is). Abortable.
    Task<void> closed() const {
        auto st = st_;
        if (!st) throw std::logic_error("closed on an empty oneshot::Sender");
        co_await rt::detail::async_wait(*st, st->closed_waiters, [s = st.get()] { return s->receiver_alive; });
    }

private:
    void release() {
        if (!st_) return;
        if (!sent_) {
            rt::detail::WakeList wake;
            {
                std::lock_guard lk(st_->mu);
                st_->sender_alive = false;
                st_->recv_waiters.take_all(wake);
            }
            rt::detail::complete_all(wake);
        }
        st_.reset();
        sent_ = false;
    }

    std::shared_ptr<detail::State<T>> st_;
    bool sent_ = false;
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

    // The value, waiting for it; nullopt when the sender went away without sending (or the value
    // was already taken).
    Task<std::optional<T>> recv() {
        auto st = st_;
        if (!st) throw std::logic_error("recv on an empty oneshot::Receiver");
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->value) {
                    std::optional<T> v(std::move(st->value));
                    st->value.reset();
                    co_return v;
                }
                if (!st->sender_alive) co_return std::nullopt;
            }
            co_await rt::detail::async_wait(
                *st, st->recv_waiters, [s = st.get()] { return !s->value && s->sender_alive; }, 0, true,
                rt::detail::LateCancel::Abort);
        }
    }

    // The value if it has arrived; Empty while the sender may still send; Closed when it never
    // will (dropped unused, or the value was already taken).
    tl::expected<T, TryRecvError> try_recv() {
        if (!st_) throw std::logic_error("try_recv on an empty oneshot::Receiver");
        std::lock_guard lk(st_->mu);
        if (st_->value) {
            T v(std::move(*st_->value));
            st_->value.reset();
            return v;
        }
        return tl::unexpected(st_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
    }

private:
    void release() {
        if (!st_) return;
        rt::detail::WakeList wake;
        std::optional<T> dropped;
        {
            std::lock_guard lk(st_->mu);
            st_->receiver_alive = false;
            dropped.swap(st_->value);
            st_->closed_waiters.take_all(wake);
        }
        rt::detail::complete_all(wake);
        st_.reset();
    }

    std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace rt::oneshot
