// Bounded broadcast channel: every receiver sees every value sent after it subscribed.
//
//   auto [tx, rx] = rt::broadcast::channel<RoomEvent>(2048);
//   tx.send(ev);                       // never waits; returns the number of receivers (0: dropped)
//   auto r = co_await rx.recv();       // a value, Lagged{n} (n values were overwritten unread;
//                                      // the next recv gives the oldest one still held) or Closed
//
// The ring holds the last `capacity` values; a send into a full ring overwrites the oldest. A
// value is released as soon as every receiver that was subscribed when it was sent has read it
// (or skipped past it). Each receiver gets its own copy; the last reader takes the value by move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt::broadcast {

// The receiver fell behind: `n` values were overwritten before it read them.
struct Lagged {
    std::uint64_t n = 0;
    bool operator==(const Lagged&) const = default;
};
// Every sender is gone and this receiver has read everything that was held for it.
struct Closed {
    bool operator==(const Closed&) const = default;
};

template <class T>
class RecvResult : public std::variant<T, Lagged, Closed> {
public:
    using std::variant<T, Lagged, Closed>::variant;

    bool is_value() const { return this->index() == 0; }
    bool is_lagged() const { return this->index() == 1; }
    bool is_closed() const { return this->index() == 2; }
    T& value() & { return std::get<0>(*this); }
    const T& value() const& { return std::get<0>(*this); }
    T&& value() && { return std::get<0>(std::move(*this)); }
    // The number of missed values of a Lagged result.
    std::uint64_t lagged() const { return std::get<1>(*this).n; }
};

namespace detail {

template <class T>
struct State final : rt::detail::WaitOwner {
    struct Slot {
        std::shared_ptr<T> value;
        std::size_t remaining = 0;  // receivers that have yet to read this slot
    };

    explicit State(std::size_t cap) : capacity(cap), ring(cap) {}

    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
    Slot& slot(std::uint64_t seq) { return ring[seq % capacity]; }

    // Under mu: one receiver at `next` will never read the held values from `next` on.
    void forget(std::uint64_t next, std::vector<std::shared_ptr<T>>& release) {
        for (std::uint64_t s = std::max(next, oldest()); s < tail; ++s) {
            Slot& sl = slot(s);
            if (sl.remaining > 0 && --sl.remaining == 0) release.push_back(std::move(sl.value));
        }
    }

    const std::size_t capacity;
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
    rt::detail::WaitList waiters;
};

}  // namespace detail

template <class T>
class Sender;

template <class T>
class Receiver {
public:
    Receiver() = default;
    // A copy is an independent receiver at the same position.
    Receiver(const Receiver& o) : st_(o.st_), next_(o.next_) {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
        for (std::uint64_t s = std::max(next_, st_->oldest()); s < st_->tail; ++s) ++st_->slot(s).remaining;
    }
    Receiver& operator=(const Receiver& o) {
        if (this != &o) {
            Receiver copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            next_ = o.next_;
        }
        return *this;
    }
    ~Receiver() { release(); }

    Task<RecvResult<T>> recv() {
        auto st = st_;
        if (!st) throw std::logic_error("recv on an empty broadcast::Receiver");
        for (;;) {
            if (auto r = take(*st)) co_return std::move(*r);
            co_await rt::detail::async_wait(
                *st, st->waiters, [s = st.get(), next = next_] { return next >= s->tail && s->senders > 0; }, 0, true,
                rt::detail::LateCancel::Abort);
        }
    }

    // A value, Lagged or Closed if one is ready; nullopt when nothing is there yet.
    std::optional<RecvResult<T>> try_recv() { return take(*st_); }

    // Values held for this receiver that it has not read yet.
    std::size_t len() const {
        std::lock_guard lk(st_->mu);
        return static_cast<std::size_t>(st_->tail - std::max(next_, st_->oldest()));
    }

    // A new receiver that sees only values sent from now on.
    Receiver resubscribe() const {
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
        return Receiver(st_, st_->tail);
    }

private:
    friend class Sender<T>;
    Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t next) : st_(std::move(st)), next_(next) {}

    std::optional<RecvResult<T>> take(detail::State<T>& st) {
        std::shared_ptr<T> value;
        bool last_reader = false;
        {
            std::lock_guard lk(st.mu);
            if (next_ >= st.tail) {
                if (st.senders == 0) return RecvResult<T>(Closed{});
                return std::nullopt;
            }
            const std::uint64_t oldest = st.oldest();
            if (next_ < oldest) {
                const std::uint64_t missed = oldest - next_;
                next_ = oldest;
                return RecvResult<T>(Lagged{missed});
            }
            auto& sl = st.slot(next_);
            ++next_;
            if (--sl.remaining == 0) {
                value = std::move(sl.value);
                last_reader = true;
            } else {
                value = sl.value;
            }
        }
        // Nobody else can reach a value taken out of its slot once our reference is the only one.
        if (last_reader && value.use_count() == 1)
            return RecvResult<T>(std::in_place_index<0>, std::move(*value));
        return RecvResult<T>(std::in_place_index<0>, *value);
    }

    void release() {
        if (!st_) return;
        std::vector<std::shared_ptr<T>> dropped;
        {
            std::lock_guard lk(st_->mu);
            --st_->receivers;
            st_->forget(next_, dropped);
        }
        st_.reset();
    }

    std::shared_ptr<detail::State<T>> st_;
    std::uint64_t next_ = 0;
};

template <class T>
class Sender
    : public rt::detail::CountedHandle<detail::State<T>, &detail::State<T>::senders,
                                       &detail::State<T>::waiters> {
    using Base = rt::detail::CountedHandle<detail::State<T>, &detail::State<T>::senders,
                                           &detail::State<T>::waiters>;
    using Base::st_;

public:
    using Base::Base;

    // Never waits. Returns how many receivers will see `value`; 0 means there were none and the
    // value was dropped.
    std::size_t send(T value) {
        auto boxed = std::make_shared<T>(std::move(value));
        std::shared_ptr<T> overwritten;
        rt::detail::WakeList wake;
        std::size_t n = 0;
        {
            std::lock_guard lk(st_->mu);
            n = st_->receivers;
            if (n == 0) return 0;
            auto& sl = st_->slot(st_->tail);
            overwritten = std::move(sl.value);
            sl.value = std::move(boxed);
            sl.remaining = n;
            ++st_->tail;
            st_->waiters.take_all(wake);
        }
        rt::detail::complete_all(wake);
        return n;
    }

    Receiver<T> subscribe() const {
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
        return Receiver<T>(st_, st_->tail);
    }

    std::size_t receiver_count() const {
        std::lock_guard lk(st_->mu);
        return st_->receivers;
    }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
    auto st = std::make_shared<detail::State<T>>(capacity);
    Sender<T> tx(st);
    Receiver<T> rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace rt::broadcast
