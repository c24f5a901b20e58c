// Latest-value cell: senders replace the value, receivers read the current one and wait for the
// next change. Values are replaced, never queued: a slow receiver only sees the latest.
//
//   auto [tx, rx] = rt::watch::channel<Status>(Status::Offline);
//   tx.send(Status::Online);
//   tx.send_modify([](Status& s) { s = Status::Away; });
//   while (co_await rx.changed()) {          // false once every sender is gone
//       Status s = rx.borrow_and_update();   // marks the current value seen
//   }
//   auto ready = co_await rx.wait_for([](const Status& s) { return s == Status::Online; });
//
// Sender and Receiver are both copyable. Copies of a Sender share the cell; the channel counts
// as closed when the last one is gone. Each Receiver copy keeps its own "seen" version (a copy
// starts where its source stands); a receiver from subscribe() has seen the current value.
//
// Every value carries a version; changed() completes when the cell holds a version newer than
// the receiver has seen, even after the senders are gone. Reads return copies taken under the
// cell's lock; send_modify runs its function under that lock (it must not touch the channel).
// A waiting changed() or wait_for() can be aborted at any point; it changes nothing. The ends
// may be used from different threads; each end object itself by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt::watch {

namespace detail {

template <class T>
struct State final : rt::detail::WaitOwner {
    explicit State(T v) : value(std::move(v)) {}

    T value;
    std::uint64_t version = 0;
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
    Receiver(const Receiver& o) : st_(o.st_), seen_(o.seen_) {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->receivers;
    }
    Receiver& operator=(const Receiver& o) {
        if (this != &o) {
            Receiver copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
            seen_ = o.seen_;
        }
        return *this;
    }
    ~Receiver() { release(); }

    // A copy of the current value; marks nothing seen.
    T borrow() const {
        std::lock_guard lk(state().mu);
        return st_->value;
    }

    // A copy of the current value, which now counts as seen.
    T borrow_and_update() {
        std::lock_guard lk(state().mu);
        seen_ = st_->version;
        return st_->value;
    }

    // True once the cell holds a value newer than this receiver has seen (at once if it already
    // does); false when every sender is gone and there is nothing newer. Marks nothing seen.
    Task<bool> changed() {
        auto st = st_;
        if (!st) throw std::logic_error("changed on an empty watch::Receiver");
        for (;;) {
            {
                std::lock_guard lk(st->mu);
                if (st->version != seen_) co_return true;
                if (st->senders == 0) co_return false;
            }
            co_await rt::detail::async_wait(*st, st->waiters, [s = st.get(), seen = seen_] {
                return s->version == seen && s->senders > 0;
            });
        }
    }

    // The first value, the current one or a later one, for which `pred(const T&)` holds; that
    // value's version counts as seen. nullopt once every sender is gone and the last value does
    // not satisfy `pred`. `pred` runs on a copy, outside the cell's lock.
    template <class Pred>
    Task<std::optional<T>> wait_for(Pred pred) {
        auto st = st_;
        if (!st) throw std::logic_error("wait_for on an empty watch::Receiver");
        std::optional<std::uint64_t> checked;  // version already tested and rejected
        for (;;) {
            std::optional<T> v;
            std::uint64_t version = 0;
            bool closed = false;
            {
                std::lock_guard lk(st->mu);
                version = st->version;
                closed = st->senders == 0;
                if (version != checked) v.emplace(st->value);
            }
            if (v) {
                if (pred(static_cast<const T&>(*v))) {
                    seen_ = version;
                    co_return v;
                }
                checked = version;
                continue;  // look again: the value may have changed while `pred` ran
            }
            if (closed) co_return std::nullopt;
            co_await rt::detail::async_wait(*st, st->waiters, [s = st.get(), version] {
                return s->version == version && s->senders > 0;
            });
        }
    }

private:
    friend class Sender<T>;
    Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

    detail::State<T>& state() const {
        if (!st_) throw std::logic_error("use of an empty watch::Receiver");
        return *st_;
    }

    void release() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->mu);
            --st_->receivers;
        }
        st_.reset();
    }

    std::shared_ptr<detail::State<T>> st_;
    std::uint64_t seen_ = 0;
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

    // Replaces the value (also when no receiver is there: a later subscriber sees it) and wakes
    // every waiting receiver.
    void send(T value) {
        state();
        rt::detail::WakeList wake;
        {
            std::lock_guard lk(st_->mu);
            std::swap(st_->value, value);
            ++st_->version;
            st_->waiters.take_all(wake);
        }
        rt::detail::complete_all(wake);
        // The old value is destroyed here, outside the lock.
    }

    // Changes the value in place: `f(T&)` runs under the cell's lock. Counts as a new value.
    template <class F>
    void send_modify(F&& f) {
        state();
        rt::detail::WakeList wake;
        {
            std::lock_guard lk(st_->mu);
            std::forward<F>(f)(st_->value);
            ++st_->version;
            st_->waiters.take_all(wake);
        }
        rt::detail::complete_all(wake);
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lk(state().mu);
        return st_->value;
    }

    // A new receiver that has seen the current value.
    Receiver<T> subscribe() const {
        std::lock_guard lk(state().mu);
        ++st_->receivers;
        return Receiver<T>(st_, st_->version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lk(state().mu);
        return st_->receivers;
    }

private:
    detail::State<T>& state() const {
        if (!st_) throw std::logic_error("use of an empty watch::Sender");
        return *st_;
    }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto st = std::make_shared<detail::State<T>>(std::move(initial));
    Sender<T> tx(st);
    Receiver<T> rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

}  // namespace rt::watch
