#include "platform/rt/blocking.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include "platform/log/log.h"

namespace rt::detail {
namespace {

// Calls waiting on one execution context. Outlives the context (shared with the calls).
struct PendingCalls {
    std::mutex mu;
    bool alive = true;
    std::unordered_set<std::shared_ptr<BlockingJob>> calls;
};

// Drops the waiters of calls still running when its context is destroyed, so the pool never
// touches a context that is gone. Services shut down in reverse order of creation, so this runs
// before the scheduler discards its queue: what is posted here is still destroyed properly.
class BlockingCalls final : public asio::execution_context::service {
public:
    using key_type = BlockingCalls;
    static asio::execution_context::id id;

    explicit BlockingCalls(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), pending(std::make_shared<PendingCalls>()) {}

    void shutdown() override {
        std::unordered_set<std::shared_ptr<BlockingJob>> calls;
        {
            std::lock_guard lk(pending->mu);
            pending->alive = false;
            calls.swap(pending->calls);
        }
        for (auto& job : calls) {
            std::lock_guard lk(job->mu);
            if (job->waiter_gone) continue;
            job->waiter_gone = true;
            job->drop_waiter();
        }
    }

    std::shared_ptr<PendingCalls> pending;
};

asio::execution_context::id BlockingCalls::id;

// Ends a call that has run: resumes its waiter unless the context dropped it, then forgets it.
void finish(const std::shared_ptr<BlockingJob>& job) {
    {
        std::lock_guard lk(job->mu);
        if (!job->waiter_gone) {
            job->waiter_gone = true;
            // Under the lock: the context cannot be torn down before the post is done.
            job->resume();
        }
    }
    auto pending = std::static_pointer_cast<PendingCalls>(job->registry);
    std::lock_guard lk(pending->mu);
    pending->calls.erase(job);
}

// The process-wide pool. Never destroyed: its threads are detached and may still be waiting
// for work (or running a call) when the process exits.
class BlockingPool {
public:
    static BlockingPool& instance() {
        static BlockingPool* pool = new BlockingPool;
        return *pool;
    }

    void submit(std::shared_ptr<BlockingJob> job) {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(job));
        if (queue_.size() <= idle_) {
            cv_.notify_one();
        } else if (threads_ < kMaxBlockingThreads) {
            try {
                std::thread([this] { work(); }).detach();
                ++threads_;
            } catch (const std::system_error& e) {
                // Out of threads: the call waits for a busy pool thread, or for a later call
                // that manages to start one.
                logging::error("rt", "could not start a blocking pool thread: {}", e.what());
            }
        }
        // Otherwise every thread is busy and the call waits for the first one free.
    }

private:
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                const bool woken = cv_.wait_for(lk, kBlockingIdleTimeout, [&] { return !queue_.empty(); });
                --idle_;
                if (!woken) {
                    --threads_;
                    return;
                }
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            job->run();
            finish(job);
            job.reset();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<BlockingJob>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

}  // namespace

void submit_blocking(const asio::any_io_executor& waiter_ex, std::shared_ptr<BlockingJob> job) {
    auto& ctx = asio::query(waiter_ex, asio::execution::context);
    auto pending = asio::use_service<BlockingCalls>(ctx).pending;
    job->registry = pending;
    {
        std::lock_guard lk(pending->mu);
        // A context being torn down runs no coroutine that could get here; should one anyway,
        // its caller cannot be resumed, so fn is not run.
        if (!pending->alive) return;
        pending->calls.insert(job);
    }
    BlockingPool::instance().submit(std::move(job));
}

}  // namespace rt::detail
