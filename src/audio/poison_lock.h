// A mutex around a value that turns poisoned when an exception escapes while it is held, so that a
// holder that failed half-way never leaves its half-changed value to the next one. The audio path
// treats a poisoned lock as "do nothing": the caller gets no guard and skips its step.
//
//   PoisonLock<State> lock{State{}};
//   if (auto g = lock.lock()) { (*g)->peers.clear(); }   // no guard: poisoned, skip
//
// Threads: any; `lock()` blocks like std::mutex. Poisoning is permanent for the lock's life.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kelu_audio {

template <class T>
class PoisonLock {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lk_(std::move(o.lk_)), uncaught_(o.uncaught_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            // Unwinding past this guard: the holder failed while holding the lock.
            if (owner_ && std::uncaught_exceptions() > uncaught_)
                owner_->poisoned_.store(true, std::memory_order_release);
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonLock;
        Guard(PoisonLock* owner, std::unique_lock<std::mutex> lk)
            : owner_(owner), lk_(std::move(lk)), uncaught_(std::uncaught_exceptions()) {}

        PoisonLock* owner_;
        std::unique_lock<std::mutex> lk_;
        int uncaught_;
    };

    explicit PoisonLock(T value) : value_(std::move(value)) {}
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    // The value locked, or nullopt when the lock is poisoned.
    std::optional<Guard> lock() {
        std::unique_lock lk(mu_);
        if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        return Guard(this, std::move(lk));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace kelu_audio
