// Building blocks shared by the runtime's synchronisation primitives: a FIFO of suspended
// waiters guarded by the owner's std::mutex, and the asynchronous wait operation that parks a
// coroutine in such a list.
//
// Rules every primitive follows:
// - The owner's mutex is only held for short, non-suspending sections; waiters are completed
//   (posted to their executor) after the lock is released.
// - A waiter is completed exactly once: either by the owner (success) after taking it out of the
//   list, or by its cancellation handler (operation_aborted) if it is still in the list.
// - Cancellation handlers run on the waiting coroutine's strand (tasks emit their cancellation
//   there), the same strand on which the completion runs, so the two never overlap.
// - A cancellation can also arrive after the owner has completed a waiter but before that
//   completion ran (it is queued on the same strand). A wait that takes something only once
//   resumed (an item, a result) asks for LateCancel::Abort: it then ends with operation_aborted
//   and takes nothing, so what it was woken for stays for the next wait instead of going to a
//   coroutine that is ending (or to a select branch that has lost). Hand-overs (a lock granted,
//   room given to one sender) keep LateCancel::Resume: the waiter already owns what it got.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace rt::detail {

class Waiter {
public:
    virtual ~Waiter() = default;
    // Schedules the waiting handler with `ec` on its own executor. Consumes the waiter.
    virtual void post_completion(std::unique_ptr<Waiter> self, std::error_code ec) = 0;

    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    bool queued = false;
    int kind = 0;  // owner-specific tag (for example reader or writer)
    // Set on the waiter's strand by a cancellation that came after its success completion was
    // queued; read there by the completion. Only with `abort_if_cancelled_late`.
    bool abort_if_cancelled_late = false;
    bool cancelled_late = false;
};

// What a cancellation that comes after the waiter's success completion was queued does.
enum class LateCancel { Resume, Abort };

inline void complete(std::unique_ptr<Waiter> w, std::error_code ec = {}) {
    if (!w) return;
    Waiter* raw = w.get();
    raw->post_completion(std::move(w), ec);
}

using WakeList = std::vector<std::unique_ptr<Waiter>>;

inline void complete_all(WakeList& list) {
    for (auto& w : list) complete(std::move(w));
    list.clear();
}

// Intrusive FIFO of waiters. Not synchronised: guarded by the owner's mutex.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // Waiters still queued here are destroyed without being resumed.
    ~WaitList() {
        while (pop_front()) {
        }
    }

    bool empty() const { return head_ == nullptr; }
    std::size_t size() const { return size_; }
    Waiter* front() const { return head_; }

    void push_back(std::unique_ptr<Waiter> w) {
        Waiter* raw = w.release();
        raw->prev = tail_;
        raw->next = nullptr;
        raw->queued = true;
        if (tail_) tail_->next = raw; else head_ = raw;
        tail_ = raw;
        ++size_;
    }

    std::unique_ptr<Waiter> pop_front() {
        if (!head_) return nullptr;
        return remove(head_);
    }

    std::unique_ptr<Waiter> remove(Waiter* w) {
        if (w->prev) w->prev->next = w->next; else head_ = w->next;
        if (w->next) w->next->prev = w->prev; else tail_ = w->prev;
        w->prev = w->next = nullptr;
        w->queued = false;
        --size_;
        return std::unique_ptr<Waiter>(w);
    }

    void take_all(WakeList& out) {
        while (auto w = pop_front()) out.push_back(std::move(w));
    }

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
};

// Base of every primitive that parks waiters.
class WaitOwner {
public:
    WaitOwner() = default;
    WaitOwner(const WaitOwner&) = delete;
    WaitOwner& operator=(const WaitOwner&) = delete;

    // Called under `mu` after a waiter left the list through cancellation; may hand waiters that
    // can now proceed to `wake` (completed with success once the lock is released).
    virtual void on_waiter_cancelled(WakeList& wake) { (void)wake; }

    std::mutex mu;

protected:
    ~WaitOwner() = default;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
    // A waiter dropped without completion disarms its cancellation handler.
    ~HandlerWaiter() override { disarm(); }

    void disarm() {
        if (slot_.is_connected()) {
            slot_.clear();
            slot_ = asio::cancellation_slot();
        }
    }

    void post_completion(std::unique_ptr<Waiter> self, std::error_code ec) override {
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, [self = std::move(self), ec]() mutable {
            auto* me = static_cast<HandlerWaiter*>(self.get());
            me->disarm();
            if (!ec && me->cancelled_late) ec = asio::error::operation_aborted;
            Handler h = std::move(me->handler_);
            self.reset();
            std::move(h)(ec);
        });
    }

    Handler handler_;
    asio::cancellation_slot slot_;
};

struct WaitCancelHandler {
    WaitOwner* owner;
    WaitList* list;
    Waiter* waiter;

    void operator()(asio::cancellation_type_t type) const {
        if (!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                      asio::cancellation_type::total)))
            return;
        std::unique_ptr<Waiter> mine;
        WakeList others;
        {
            std::lock_guard lk(owner->mu);
            if (!waiter->queued) {
                // Already handed a success completion, which has not run yet (it would have
                // disconnected this handler).
                if (waiter->abort_if_cancelled_late) waiter->cancelled_late = true;
                return;
            }
            mine = list->remove(waiter);
            owner->on_waiter_cancelled(others);
        }
        complete(std::move(mine), asio::error::operation_aborted);
        complete_all(others);
    }
};

// Awaitable that parks the calling coroutine in `list` when `must_wait()` (evaluated under the
// owner's lock) returns true, until the owner completes it. With `cancellable`, the coroutine's
// cancellation ends the wait with operation_aborted (with LateCancel::Abort, also when it comes
// after the owner's completion was queued). When `must_wait()` returns false the wait completes
// at once.
template <class MustWait>
asio::awaitable<void> async_wait(WaitOwner& owner, WaitList& list, MustWait must_wait, int kind = 0,
                                 bool cancellable = true, LateCancel late = LateCancel::Resume) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [owner_p = &owner, list_p = &list, kind, cancellable, late](auto handler, MustWait pred) {
            using H = decltype(handler);
            auto w = std::make_unique<HandlerWaiter<H>>(std::move(handler));
            w->kind = kind;
            w->abort_if_cancelled_late = late == LateCancel::Abort;
            Waiter* raw = w.get();
            // The slot is armed before the waiter becomes visible to other threads.
            auto slot = asio::get_associated_cancellation_slot(w->handler_);
            if (cancellable && slot.is_connected()) {
                w->slot_ = slot;
                slot.template emplace<WaitCancelHandler>(WaitCancelHandler{owner_p, list_p, raw});
            }
            {
                std::unique_lock lk(owner_p->mu);
                if (pred()) {
                    list_p->push_back(std::move(w));
                    return;
                }
            }
            w->disarm();
            complete(std::move(w));
        },
        asio::use_awaitable, std::move(must_wait));
}

// A handle on a primitive's shared state whose live copies are counted in `State::*Count`
// (under the state's mutex; the state starts with the count of the first handle). When the last
// copy goes, the waiters in `State::*WakeOnLast` are woken to see the count at zero (for example
// receivers of a channel whose senders are all gone). A moved-from handle is empty.
template <class State, std::size_t State::*Count, WaitList State::*WakeOnLast>
class CountedHandle {
public:
    CountedHandle() = default;
    explicit CountedHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
    CountedHandle(const CountedHandle& o) : st_(o.st_) {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++((*st_).*Count);
    }
    CountedHandle& operator=(const CountedHandle& o) {
        if (this != &o) {
            CountedHandle copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    CountedHandle(CountedHandle&& o) noexcept = default;
    CountedHandle& operator=(CountedHandle&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~CountedHandle() { release(); }

protected:
    std::shared_ptr<State> st_;

private:
    void release() {
        if (!st_) return;
        WakeList wake;
        {
            std::lock_guard lk(st_->mu);
            if (--((*st_).*Count) == 0) ((*st_).*WakeOnLast).take_all(wake);
        }
        complete_all(wake);
        st_.reset();
    }
};

// One-shot event: once set, stays set; every waiter (present and future) proceeds.
class Latch final : public WaitOwner {
public:
    Latch() = default;

    // Returns false when it was already set.
    bool set() {
        WakeList wake;
        {
            std::lock_guard lk(mu);
            if (set_) return false;
            set_ = true;
            flag_.store(true, std::memory_order_release);
            waiters_.take_all(wake);
        }
        complete_all(wake);
        return true;
    }

    // Sets the latch and destroys the current waiters without resuming them (used while the
    // execution context that owns them is being torn down).
    void set_and_drop_waiters() {
        WakeList drop;
        {
            std::lock_guard lk(mu);
            set_ = true;
            flag_.store(true, std::memory_order_release);
            waiters_.take_all(drop);
        }
        drop.clear();
    }

    bool is_set() const { return flag_.load(std::memory_order_acquire); }

    asio::awaitable<void> wait(bool cancellable = true, LateCancel late = LateCancel::Resume) {
        return async_wait(
            *this, waiters_, [this] { return !set_; }, 0, cancellable, late);
    }

private:
    bool set_ = false;
    std::atomic<bool> flag_{false};
    WaitList waiters_;
};

}  // namespace rt::detail
