// Asynchronous locks. A waiting coroutine is suspended, never blocks its thread, and can be
// aborted while it waits. Both locks grant in arrival order: an unlock hands the lock straight to
// the first waiter, so a stream of newcomers cannot starve anyone (readers arriving after a
// queued writer wait behind it).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "platform/rt/task.h"
#include "platform/rt/wait.h"

namespace rt {

// Keeps each lock's state and its queue of suspended coroutines under one mutex, `mu`, inherited
// from `WaitOwner`. An acquire first tries without suspending, then goes through `async_wait`,
// which tests the state again and queues the coroutine if the lock is still taken. A release
// updates the state on behalf of the next waiters while `mu` is held and completes them after
// letting go of it, so a woken coroutine already owns the lock and just wraps it in a guard.
// Guards hold a plain pointer, so a lock must outlive its guards.
class Mutex;

class MutexGuard {
public:
    MutexGuard() = default;
    // Adopts a lock that is already held; nothing is acquired here.
    explicit MutexGuard(Mutex* m) : m_(m) {}
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    MutexGuard& operator=(MutexGuard&& o) noexcept {
        if (this != &o) {
            // The lock held so far is released before the other one is taken over, or it would
            // stay locked for good.
            unlock();
            m_ = std::exchange(o.m_, nullptr);
        }
        return *this;
    }
    ~MutexGuard() { unlock(); }

    bool owns_lock() const { return m_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    inline void unlock();

private:
    Mutex* m_ = nullptr;
};

class Mutex final : private detail::WaitOwner {
public:
    using Guard = MutexGuard;

    Mutex() = default;

    Task<MutexGuard> lock() {
        if (auto g = try_lock()) co_return std::move(*g);
        co_await detail::async_wait(*this, waiters_, [this] {
            // Tested again because the holder may have unlocked since `try_lock` failed; queuing
            // behind a free lock would leave nobody to wake this coroutine. Returning false means
            // the lock was taken here and no wait is needed.
            if (!locked_) {
                locked_ = true;
                return false;
            }
            return true;
        });
        // Woken by unlock(), which handed the lock over without releasing it.
        co_return MutexGuard(this);
    }

    std::optional<MutexGuard> try_lock() {
        std::lock_guard lk(mu);
        if (locked_) return std::nullopt;
        locked_ = true;
        return std::optional<MutexGuard>(std::in_place, this);
    }

    bool is_locked() const {
        // The inherited `mu` is not mutable, hence the cast. The answer can be out of date as soon
        // as it is returned.
        std::lock_guard lk(const_cast<std::mutex&>(mu));
        return locked_;
    }

private:
    friend class MutexGuard;

    void unlock() {
        std::unique_ptr<detail::Waiter> next;
        {
            std::lock_guard lk(mu);
            next = waiters_.pop_front();
            // With a waiter taken off the queue, `locked_` stays true, so a `try_lock` in between
            // cannot slip in ahead of it.
            if (!next) locked_ = false;
        }
        detail::complete(std::move(next));
    }

    bool locked_ = false;
    detail::WaitList waiters_;
};

inline void MutexGuard::unlock() {
    // The pointer is cleared first, so a later `unlock` or the destructor does nothing.
    if (m_) std::exchange(m_, nullptr)->unlock();
}

class RwLock;

class ReadGuard {
public:
    ReadGuard() = default;
    // Adopts a share already counted in `readers_`; without one, the release would wrap that
    // unsigned count at zero.
    explicit ReadGuard(RwLock* l) : l_(l) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
        }
        return *this;
    }
    ~ReadGuard() { unlock(); }
    bool owns_lock() const { return l_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    inline void unlock();

private:
    RwLock* l_ = nullptr;
};

class WriteGuard {
public:
    WriteGuard() = default;
    explicit WriteGuard(RwLock* l) : l_(l) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            l_ = std::exchange(o.l_, nullptr);
        }
        return *this;
    }
    ~WriteGuard() { unlock(); }
    bool owns_lock() const { return l_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    inline void unlock();

private:
    RwLock* l_ = nullptr;
};

class RwLock final : private detail::WaitOwner {
public:
    RwLock() = default;

    Task<ReadGuard> read() {
        if (auto g = try_read()) co_return std::move(*g);
        // The acquire result is negated because true tells `async_wait` to queue. `kRead` travels
        // with the waiter so that `grant` knows what to hand it.
        co_await detail::async_wait(*this, waiters_, [this] { return !acquire_read_now(); }, kRead);
        co_return ReadGuard(this);
    }

    Task<WriteGuard> write() {
        if (auto g = try_write()) co_return std::move(*g);
        co_await detail::async_wait(*this, waiters_, [this] { return !acquire_write_now(); }, kWrite);
        co_return WriteGuard(this);
    }

    std::optional<ReadGuard> try_read() {
        std::lock_guard lk(mu);
        if (!acquire_read_now()) return std::nullopt;
        return std::optional<ReadGuard>(std::in_place, this);
    }

    std::optional<WriteGuard> try_write() {
        std::lock_guard lk(mu);
        if (!acquire_write_now()) return std::nullopt;
        return std::optional<WriteGuard>(std::in_place, this);
    }

private:
    friend class ReadGuard;
    friend class WriteGuard;
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    // Under mu. Newcomers only get in when nobody is queued.
    bool acquire_read_now() {
        if (writer_ || !waiters_.empty()) return false;
        ++readers_;
        return true;
    }
    bool acquire_write_now() {
        if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
        writer_ = true;
        return true;
    }

    // Under mu: hands the lock to the waiters at the head of the queue that can have it now.
    void grant(detail::WakeList& wake) {
        // With the lock free and read, read, write, read queued, the first two readers are granted
        // and the writer stops the loop at `readers_` 2. The last reader stays behind it.
        while (detail::Waiter* w = waiters_.front()) {
            if (w->kind == kWrite) {
                if (writer_ || readers_ > 0) break;
                writer_ = true;
                wake.push_back(waiters_.pop_front());
                break;
            }
            if (writer_) break;
            ++readers_;
            wake.push_back(waiters_.pop_front());
        }
    }

    // A cancelled waiter may have been holding others back: with a reader active and write, read
    // queued, cancelling the writer lets the queued reader in at once.
    void on_waiter_cancelled(detail::WakeList& wake) override { grant(wake); }

    void unlock_read() {
        detail::WakeList wake;
        {
            std::lock_guard lk(mu);
            --readers_;
            grant(wake);
        }
        detail::complete_all(wake);
    }

    void unlock_write() {
        detail::WakeList wake;
        {
            std::lock_guard lk(mu);
            writer_ = false;
            grant(wake);
        }
        detail::complete_all(wake);
    }

    // Counts granted readers, including those not yet resumed; above zero only while `writer_` is
    // false.
    std::size_t readers_ = 0;
    bool writer_ = false;
    detail::WaitList waiters_;
};

inline void ReadGuard::unlock() {
    if (l_) std::exchange(l_, nullptr)->unlock_read();
}
inline void WriteGuard::unlock() {
    if (l_) std::exchange(l_, nullptr)->unlock_write();
}

}  // namespace rt
