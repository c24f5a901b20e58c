// The store's own thread: every use of a Backend (SQLite, files, hashing of added values) runs
// here, one job at a time, never on the runtime's workers. Coroutines hand a job over and wait
// for its result without blocking their thread:
//
//   auto t = StoreThread::start([] { return storage::memory(); });     // builds the backend there
//   auto op = (*t)->call<std::uint64_t>([](storage::Backend& b) -> Result<std::uint64_t> { ... });
//   auto r = co_await std::move(op);          // Closed when the thread stopped before running it
//
// stop() refuses new jobs and drops the queued ones (their callers get Closed); the job that runs
// finishes. The backend is destroyed on the thread when it ends. Jobs must not own the StoreThread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blobs/storage.h"
#include "platform/rt/oneshot.h"
#include "platform/rt/task.h"

namespace blobs::detail {

class StoreThread {
public:
    using Factory = std::function<Result<std::unique_ptr<storage::Backend>>()>;

    // Starts the thread and builds the backend on it; waits for that and returns its error.
    static Result<std::unique_ptr<StoreThread>> start(Factory make);
    ~StoreThread();
    StoreThread(const StoreThread&) = delete;
    StoreThread& operator=(const StoreThread&) = delete;

    // Runs `fn` on the thread and waits for its result.
    template <class T, class F>
    rt::Task<Result<T>> call(F fn) {
        auto ch = rt::oneshot::channel<Result<T>>();
        auto tx = std::move(ch.first);
        auto rx = std::move(ch.second);
        const bool queued = submit(std::make_unique<FnJob<F, T>>(std::move(fn), std::move(tx)));
        if (!queued) co_return storage::fail(ErrorKind::Closed);
        auto r = co_await rx.recv();
        if (!r) co_return storage::fail(ErrorKind::Closed);
        co_return std::move(*r);
    }

    // Runs `fn` (void(Backend&)) on the thread without waiting for it; nothing when stopped.
    template <class F>
    void post(F fn) {
        submit(std::make_unique<PostJob<F>>(std::move(fn)));
    }

    // Refuses new jobs and drops the queued ones.
    void stop();
    // Waits (without blocking the calling thread) until the thread has ended, then joins it.
    rt::Task<void> join();

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run(storage::Backend& b) = 0;
    };
    template <class F, class T>
    struct FnJob final : Job {
        FnJob(F f, rt::oneshot::Sender<Result<T>> t) : fn(std::move(f)), tx(std::move(t)) {}
        void run(storage::Backend& b) override {
            Result<T> r = storage::fail(ErrorKind::Io, "no result");
            try {
                r = fn(b);
            } catch (const std::exception& e) {  // out of memory, mostly
                r = storage::fail(ErrorKind::Io, e.what());
            }
            tx.send(std::move(r));
        }
        F fn;
        rt::oneshot::Sender<Result<T>> tx;
    };

    template <class F>
    struct PostJob final : Job {
        explicit PostJob(F f) : fn(std::move(f)) {}
        void run(storage::Backend& b) override {
            try {
                fn(b);
            } catch (const std::exception&) {  // nobody waits for it
            }
        }
        F fn;
    };

    StoreThread() = default;
    bool submit(std::unique_ptr<Job> job);
    void main(Factory make, std::function<void(Result<void>)> started);

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool stopping_ = false;
    bool ended_ = false;
    // Told when the thread ends (one per waiting join).
    std::vector<rt::oneshot::Sender<bool>> on_end_;
    std::thread thread_;
    std::mutex join_mu_;
};

}  // namespace blobs::detail
